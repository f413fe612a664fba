/*
 * Builds protocol messages in place and compares what their methods return. The FileInfo tests
 * cover kind, size, time, conflict order and text; the others cover blocks, index IDs, folders,
 * enum names and Reset. No test leaves state behind for another, and the helper V only builds
 * version vectors. Expected strings are literals, so a change in the output format fails here.
 */
#include <gtest/gtest.h>

#include <set>

#include "protocol/messages.h"
#include "sha256/sha256.h"

namespace qm::protocol {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Appends the counters as given, without sorting or merging, so the callers here list each id once
// and in ascending order.
Vector V(std::initializer_list<std::pair<uint64_t, uint64_t>> counters) {
  Vector v;
  for (auto [id, value] : counters) v.Counters.push_back({ShortID(id), value});
  return v;
}

TEST(FileInfo, KindsAndSizes) {
  // size is the value stored in the record and file_size the one FileSize() must report: a live
  // directory stored with 4096 still reports 128, and a deleted entry reports 0 whatever its
  // stored size.
  struct Case {
    FileInfoType type;
    bool deleted;
    int64_t size;
    bool dir, link;
    int64_t file_size;
  };
  const Case cases[] = {
      {FileInfoTypeFile, false, 1000, false, false, 1000},
      {FileInfoTypeFile, true, 1000, false, false, 0},
      {FileInfoTypeDirectory, false, 4096, true, false, 128},
      {FileInfoTypeDirectory, true, 4096, true, false, 0},
      {FileInfoTypeSymlinkFile, false, 11, false, true, 11},
      {FileInfoTypeSymlinkDirectory, false, 11, false, true, 11},
      {FileInfoTypeSymlinkUnknown, false, 11, false, true, 11},
      {FileInfoTypeSymlinkUnknown, true, 11, false, true, 0},
  };
  for (const auto& c : cases) {
    FileInfo f{.Name = "x", .Type = c.type, .Size = c.size, .Deleted = c.deleted};
    EXPECT_EQ(f.IsDirectory(), c.dir) << String(c.type);
    EXPECT_EQ(f.IsSymlink(), c.link) << String(c.type);
    EXPECT_EQ(f.FileSize(), c.file_size) << String(c.type) << " deleted " << c.deleted;
    EXPECT_EQ(f.IsDeleted(), c.deleted);
  }
  FileInfo f{.Name = "n", .Invalid = true, .NoPermissions = true};
  EXPECT_TRUE(f.IsInvalid());
  EXPECT_FALSE(f.HasPermissionBits());
  EXPECT_EQ(f.FileName(), "n");
  EXPECT_TRUE(FileInfo{}.HasPermissionBits());
}

TEST(FileInfo, ModTimeCarriesNanoseconds) {
  // Both parts are added as signed amounts, so the nanoseconds may exceed one second or be
  // negative: 10 s plus 1500000000 ns is 11.5 s, and 10 s minus 1 ns is 9.999999999 s.
  auto at = [](int64_t s, int32_t ns) {
    return FileInfo{.ModifiedS = s, .ModifiedNs = ns}.ModTime().time_since_epoch();
  };
  EXPECT_EQ(at(10, 1500000000), nanoseconds(11500000000));
  EXPECT_EQ(at(10, -1), nanoseconds(9999999999));
  EXPECT_EQ(at(10, 0), nanoseconds(10000000000));
  EXPECT_EQ(at(-5, -1500000000), nanoseconds(-6500000000));

  // A peer may send any seconds: the clock's range ends the scale instead of overflowing.
  const FileInfo latest{.ModifiedS = INT64_MAX, .ModifiedNs = INT32_MAX};
  const FileInfo earliest{.ModifiedS = INT64_MIN, .ModifiedNs = INT32_MIN};
  // 9300000000 s is 9.3e18 ns, just above the 9.22e18 that a signed 64-bit nanosecond count holds,
  // so clamping is needed well before the extremes of int64.
  const FileInfo beyond{.ModifiedS = 9300000000};
  EXPECT_EQ(latest.ModTime(), system_clock::time_point::max());
  EXPECT_EQ(earliest.ModTime(), system_clock::time_point::min());
  EXPECT_EQ(beyond.ModTime(), system_clock::time_point::max());
}

TEST(FileInfo, WinsConflict) {
  // The live file wins although the deletion is 100 s later, so the deleted flag must be looked at
  // before the times.
  FileInfo live{.ModifiedS = 100};
  FileInfo deleted_newer{.ModifiedS = 200, .Deleted = true};
  EXPECT_TRUE(live.WinsConflict(deleted_newer));
  EXPECT_FALSE(deleted_newer.WinsConflict(live));

  FileInfo older{.ModifiedS = 100, .ModifiedNs = 1};
  FileInfo newer{.ModifiedS = 100, .ModifiedNs = 2};
  EXPECT_TRUE(newer.WinsConflict(older));
  EXPECT_FALSE(older.WinsConflict(newer));
  FileInfo deleted_a{.ModifiedS = 300, .Deleted = true};
  EXPECT_TRUE(deleted_a.WinsConflict(deleted_newer));  // both deleted: the later time

  // Each version is ahead in one counter (2 to 1 for id 1, 1 to 2 for id 2), so they are
  // concurrent, and the times are equal. Exactly one side must still win, or two devices could
  // settle on different files.
  FileInfo first{.ModifiedS = 5, .Version = V({{1, 2}, {2, 1}})};
  FileInfo second{.ModifiedS = 5, .Version = V({{1, 1}, {2, 2}})};
  EXPECT_TRUE(first.WinsConflict(second));
  EXPECT_FALSE(second.WinsConflict(first));
  EXPECT_FALSE(first.WinsConflict(first));

  // Beyond the clock's range the seconds still decide.
  FileInfo far{.ModifiedS = INT64_MAX};
  // Both times clamp to the same ModTime(), so comparing through it would give a tie; the raw
  // seconds, one apart, must outweigh the nanoseconds.
  FileInfo less_far{.ModifiedS = INT64_MAX - 1, .ModifiedNs = 999999999};
  EXPECT_TRUE(far.WinsConflict(less_far));
  EXPECT_FALSE(less_far.WinsConflict(far));
  FileInfo past{.ModifiedS = INT64_MIN, .ModifiedNs = 1};
  FileInfo further_past{.ModifiedS = INT64_MIN};
  EXPECT_TRUE(past.WinsConflict(further_past));

  // A non-concurrent ordering at equal times is no win either.
  FileInfo greater{.ModifiedS = 5, .Version = V({{1, 3}, {2, 2}})};
  // Counters 3 and 2 are nowhere below 1 and 2, so this version is simply newer and the tie-break
  // for concurrent versions must not apply.
  EXPECT_FALSE(greater.WinsConflict(second));
}

TEST(FileInfo, StringForm) {
  FileInfo f{.Name = "dir/a\"b",
             .Type = FileInfoTypeSymlinkFile,
             .Size = 42,
             .Permissions = 0755,
             .ModifiedS = 1,
             .ModifiedNs = 5,
             .Deleted = true,
             .Version = V({{1, 2}}),
             .Sequence = 7,
             .Blocks = {BlockInfo{.Offset = 0, .Size = 3, .Hash = {0xab, 0x01}}}};
  std::string s = f.String();
  // Only the start and the end of the text are compared, which leaves the formatted time open. The
  // quote in the name must come out escaped and the permissions in octal.
  EXPECT_TRUE(
      s.starts_with("File{Name:\"dir/a\\\"b\", Type:SYMLINK_FILE, Sequence:7, "
                    "Permissions:0755, ModTime:"))
      << s;
  EXPECT_NE(s.find(", Length:42, Deleted:true, Invalid:false, NoPermissions:false, "
                   "Blocks:[Block{0/3/ab01}]}"),
            std::string::npos)
      << s;
}

TEST(BlockInfo, StringAndEmpty) {
  BlockInfo b{.Offset = 131072, .Size = 100, .Hash = {0x00, 0xff, 0x10}};
  EXPECT_EQ(b.String(), "Block{131072/100/00ff10}");
  EXPECT_EQ(b.String(), BlockInfo(b).String());

  std::vector<uint8_t> zeros(kBlockSize);
  auto digest = sha256::Sum256(zeros);
  std::vector<uint8_t> zero_hash(digest.begin(), digest.end());
  EXPECT_EQ(EmptyBlockHash(), zero_hash);
  EXPECT_TRUE((BlockInfo{.Offset = 0, .Size = kBlockSize, .Hash = zero_hash}).IsEmpty());

  // This block is all zeros too, but shorter: IsEmpty() needs both the size and the hash of a full
  // zero block. Taking first(65536) requires kBlockSize to be at least that.
  auto half = sha256::Sum256(std::span(zeros).first(65536));
  EXPECT_FALSE((BlockInfo{.Size = 65536, .Hash = {half.begin(), half.end()}}).IsEmpty());
  EXPECT_FALSE((BlockInfo{.Size = 65536, .Hash = zero_hash}).IsEmpty());
  // One flipped bit in the last of the 32 digest bytes must be enough to fail the match.
  zero_hash[31] ^= 1;
  EXPECT_FALSE((BlockInfo{.Size = kBlockSize, .Hash = zero_hash}).IsEmpty());
}

TEST(IndexID, Forms) {
  IndexID id(0x1234);
  EXPECT_EQ(id.String(), "0x0000000000001234");
  EXPECT_EQ(IndexID(0xFEDCBA9876543210).String(), "0xFEDCBA9876543210");
  EXPECT_EQ(id.Marshal(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x12, 0x34}));

  IndexID back;
  EXPECT_FALSE(back.Unmarshal(id.Marshal()));
  EXPECT_EQ(back, id);
  // A wrong length must leave the old value untouched. The bytes are 1 and not 0, so a partial
  // write would show against 0x1234.
  for (size_t n : {0, 7, 9}) {
    std::vector<uint8_t> bytes(n, 1);
    EXPECT_EQ(back.Unmarshal(bytes).message(), "incorrect IndexID length") << n;
    EXPECT_EQ(back, id);
  }

  // Random, and the top bit is as likely as any other.
  std::set<uint64_t> seen;
  bool top = false;
  // With fair random bits, 64 draws miss the top bit with a chance of 2^-64, and a repeated value
  // is nearly as unlikely, so a failure points at the generator.
  for (int i = 0; i < 64; i++) {
    uint64_t v = NewIndexID();
    seen.insert(v);
    top |= (v >> 63) != 0;
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(top);
}

TEST(Folder, Description) {
  Folder f{.ID = "abcd-1234", .Label = "Photos"};
  EXPECT_EQ(f.Description(), "\"Photos\" (abcd-1234)");
}

TEST(Enums, Text) {
  EXPECT_EQ(String(messageTypeClose), "CLOSE");
  // A value without a name is printed as its decimal number, negative ones included.
  EXPECT_EQ(String(static_cast<MessageType>(9)), "9");
  EXPECT_EQ(String(CompressAlways), "ALWAYS");
  EXPECT_EQ(String(MessageCompressionLZ4), "LZ4");
  EXPECT_EQ(String(FileInfoTypeSymlinkUnknown), "SYMLINK_UNKNOWN");
  EXPECT_EQ(String(ErrorCodeNoSuchFile), "NO_SUCH_FILE");
  EXPECT_EQ(String(UpdateTypeForget), "FORGET");
  EXPECT_EQ(String(static_cast<ErrorCode>(-1)), "-1");
  EXPECT_EQ(MessageType_value().at("DOWNLOAD_PROGRESS"), 5);
  EXPECT_EQ(FileInfoType_name().size(), 5u);
  EXPECT_EQ(Compression_value().at("NEVER"), 1);
}

TEST(Messages, Reset) {
  FileInfo f{.Name = "a",
             .Type = FileInfoTypeDirectory,
             .Version = V({{1, 1}}),
             .Blocks = {BlockInfo{.Size = 1}}};
  f.Reset();
  EXPECT_EQ(f.Name, "");
  EXPECT_EQ(f.Type, FileInfoTypeFile);
  EXPECT_TRUE(f.Blocks.empty());
  EXPECT_TRUE(f.Version.Counters.empty());

  Device d{.ID = LocalDeviceID, .Name = "x", .Addresses = {"a"}};
  d.Reset();
  // Comparing with a fresh Device also catches a field that Reset() forgot.
  EXPECT_EQ(d, Device{});
  EXPECT_EQ(d.ID, EmptyDeviceID);
}

}  // namespace
}  // namespace qm::protocol
