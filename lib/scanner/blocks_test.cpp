/*
 * Checks block cutting, file hashing and the list helpers against results computed separately with
 * OpenSSL. Patterned content is fed through readers that limit each read and record how far they
 * got, so the tests see both the list and how much input was consumed. For files, a counter's
 * callback changes the file on disk while it is being hashed, which makes the change land at a
 * known point without a second thread. The list helpers are tested on tiny hand-made blocks whose
 * offsets and sizes need not fit their content.
 */
#include "scanner/blocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "testing/files.h"
#include "testing/tempdir.h"
#include "util/format.h"

namespace qm::scanner {
namespace {

constexpr int kBS = protocol::kBlockSize;

// Uses OpenSSL directly instead of the project's sha256, so a mistake there cannot hide in the
// expected values.
std::vector<uint8_t> Sha(std::string_view data) {
  std::vector<uint8_t> d(32);
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d.data());
  return d;
}

// The i / 1000 term shifts the pattern every 1000 bytes: byte 1000 is 7001 % 251 = 224, where 7 *
// i alone would give 223. Data read from the wrong place therefore tends to change the hash.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 1000) % 251);
  return s;
}

// The block list computed independently of the code under test.
std::vector<BlockInfo> Expected(const std::string& data) {
  std::vector<BlockInfo> out;
  for (size_t off = 0; off < data.size(); off += kBS) {
    size_t n = std::min<size_t>(kBS, data.size() - off);
    out.push_back({static_cast<int64_t>(off), static_cast<int32_t>(n), Sha(data.substr(off, n))});
  }
  // Empty data never enters the loop, yet the list must still hold one block of size 0.
  if (out.empty()) out.push_back({0, 0, Sha("")});
  return out;
}

void ExpectSameBlocks(const std::vector<BlockInfo>& got, const std::vector<BlockInfo>& want,
                      const std::string& what) {
  // The sizes are asserted first because the loop indexes want by got's length. A failure here
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Offset, want[i].Offset) << what << " block " << i;
    EXPECT_EQ(got[i].Size, want[i].Size) << what << " block " << i;
    EXPECT_EQ(HexEncode(got[i].Hash), HexEncode(want[i].Hash)) << what << " block " << i;
  }
}

// The totals are atomic because the Counter contract allows calls from several hashers at once.
// The on_update hook runs inside the hashing call, between two blocks, which lets a test act in
// the middle of a file.
struct SumCounter : Counter {
  std::atomic<int64_t> total{0};
  std::atomic<int> calls{0};
  std::function<void()> on_update;
  void Update(int64_t bytes) override {
    total += bytes;
    calls++;
    if (on_update) on_update();
  }
};

// A reader that hands out at most chunk bytes per call.
Reader ChunkReader(const std::string& data, size_t chunk, size_t* pos) {
  // The reader keeps a reference to data and the caller's pos, so both must outlive it. Afterwards
  // pos tells the test how many bytes were taken.
  return [&data, chunk, pos](std::span<uint8_t> buf) -> qm::Result<size_t> {
    size_t n = std::min({buf.size(), chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

TEST(Blocks, CutsAtTheBlockBoundaries) {
  EXPECT_EQ(HexEncode(SHA256OfNothing), HexEncode(Sha("")));
  // The sizes sit on, just below and just above block boundaries, where a missing or extra last
  // block would show.
  for (size_t n : {size_t{0}, size_t{1}, size_t{kBS - 1}, size_t{kBS}, size_t{kBS + 1},
                   size_t{2 * kBS}, size_t{2 * kBS + 1}, size_t{5 * kBS + 4321}}) {
    std::string data = Content(n);
    // Short reads of the source (7 bytes at a time) must not make short blocks.
    for (size_t chunk : {size_t{7}, size_t{1} << 20}) {
      size_t pos = 0;
      SumCounter c;
      auto got = Blocks(ChunkReader(data, chunk, &pos), kBS, -1, &c);
      ASSERT_TRUE(got.has_value());
      ExpectSameBlocks(*got, Expected(data), Sprintf("size %d chunk %d", n, chunk));
      EXPECT_EQ(c.total.load(), static_cast<int64_t>(n));
      // The division rounds up: 131073 bytes give 262144 / 131072 = 2 calls. Zero bytes give 0
      // calls, although the list still has one block.
      EXPECT_EQ(c.calls.load(), static_cast<int>((n + kBS - 1) / kBS));
    }
  }
  // The string form must agree: 262145 bytes make two full blocks and a third of one byte at
  // offset 262144.
  auto three = Blocks(Content(2 * kBS + 1), kBS, nullptr);
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[2].Offset, 262144);
  EXPECT_EQ((*three)[2].Size, 1);
}

TEST(Blocks, SizeHintLimitsTheRead) {
  std::string data = Content(kBS + 100);
  size_t pos = 0;
  auto got = Blocks(ChunkReader(data, 1 << 20, &pos), kBS, 50, nullptr);
  ASSERT_TRUE(got.has_value());
  ExpectSameBlocks(*got, Expected(data.substr(0, 50)), "hint 50");
  // The reader would have given more in one call, so stopping at 50 shows that the request itself
  // was cut to the hint.
  EXPECT_EQ(pos, 50u);

  pos = 0;
  // Here the limit runs out exactly as the block fills, and no empty second block may follow.
  got = Blocks(ChunkReader(data, 1 << 20, &pos), kBS, kBS, nullptr);
  ASSERT_TRUE(got.has_value());
  ExpectSameBlocks(*got, Expected(data.substr(0, kBS)), "hint one block");

  pos = 0;
  // A hint of 0 is a real limit and not "unknown": the data is there but is not read, and the
  // result is the list for empty input.
  got = Blocks(ChunkReader(data, 1 << 20, &pos), kBS, 0, nullptr);
  ASSERT_TRUE(got.has_value());
  ExpectSameBlocks(*got, Expected(""), "hint 0");
}

TEST(Blocks, ReadErrorGivesNoList) {
  int calls = 0;
  Error boom("device on fire");
  // Each request is one whole block, since the copy buffer and the block are both 128 KiB. Five
  // blocks are thus complete when the sixth read fails, and they must be dropped in favour of the
  // error.
  Reader r = [&](std::span<uint8_t> buf) -> qm::Result<size_t> {
    if (++calls > 5) return Unexpected(boom);
    std::fill(buf.begin(), buf.end(), 1);
    return buf.size();
  };
  auto got = Blocks(r, kBS, -1, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(boom));
}

TEST(Blocks, ZeroBlockIsRecognised) {
  auto zeros = Blocks(std::string(kBS, '\0'), kBS, nullptr);
  ASSERT_TRUE(zeros.has_value());
  ASSERT_EQ(zeros->size(), 1u);
  EXPECT_EQ(HexEncode((*zeros)[0].Hash),
            "fa43239bcee7b97ca62f007cc68487560a39e19f74f3dde7486db3f98df8e471");
  EXPECT_TRUE((*zeros)[0].IsEmpty());
  // One zero byte fewer gives a different hash, so only a full block of zeros counts as empty.
  auto short_zeros = Blocks(std::string(kBS - 1, '\0'), kBS, nullptr);
  ASSERT_TRUE(short_zeros.has_value());
  EXPECT_FALSE((*short_zeros)[0].IsEmpty());
  auto ones = Blocks(std::string(kBS, '\1'), kBS, nullptr);
  ASSERT_TRUE(ones.has_value());
  EXPECT_FALSE((*ones)[0].IsEmpty());
}

// The root is optional because it can only be opened in SetUp. It is declared after dir_ and so is
// destroyed before it.
class HashFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = fs::OpenRoot(dir_.path());
    ASSERT_TRUE(r.has_value());
    root_.emplace(*r);
  }
  qm::testing::TempDir dir_;
  std::optional<fs::Root> root_;
};

TEST_F(HashFileTest, HashesFilesOnDisk) {
  // Three full blocks and a 17-byte remainder, so both the path form and the rooted form have to
  // produce a short last block.
  std::string data = Content(3 * kBS + 17);
  qm::testing::WriteFile(dir_.Join("f"), data);
  auto by_path = HashFile(dir_.Join("f"), kBS, nullptr);
  ASSERT_TRUE(by_path.has_value());
  ExpectSameBlocks(*by_path, Expected(data), "path");
  SumCounter c;
  auto rooted = HashFile(*root_, "f", kBS, &c);
  ASSERT_TRUE(rooted.has_value());
  ExpectSameBlocks(*rooted, Expected(data), "rooted");
  EXPECT_EQ(c.total.load(), static_cast<int64_t>(data.size()));

  qm::testing::WriteFile(dir_.Join("empty"), "");
  auto empty = HashFile(*root_, "empty", kBS, nullptr);
  ASSERT_TRUE(empty.has_value());
  ExpectSameBlocks(*empty, Expected(""), "empty");
}

TEST_F(HashFileTest, RefusesMissingFilesAndLinks) {
  auto missing = HashFile(*root_, "nothing", kBS, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(HashFile(dir_.Join("nothing"), kBS, nullptr).has_value());

  // The targets exist and are readable, so a refusal comes from the link and not from a missing
  // file. One link is the last part of the name, the other a directory on the way.
  qm::testing::TempDir outside;
  qm::testing::WriteFile(outside.Join("secret"), "secret");
  ASSERT_EQ(symlink(outside.Join("secret").c_str(), dir_.Join("link").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), dir_.Join("dirlink").c_str()), 0);
  EXPECT_FALSE(HashFile(*root_, "link", kBS, nullptr).has_value());
  EXPECT_FALSE(HashFile(*root_, "dirlink/secret", kBS, nullptr).has_value());
}

// The file starts with 262149 bytes and is changed after its first block is hashed. Growing is not
// seen by the read, which stops at the old size; shrinking to 10 bytes looks like a normal end of
// input. Neither gives a read error, so only the second Stat can catch them.
TEST_F(HashFileTest, ChangeDuringHashingIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"grows", [](const std::string& p) { qm::testing::WriteFile(p, Content(4 * kBS)); }},
      {"shrinks", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 10), 0); }},
      {"touched",
       [](const std::string& p) {
         // UTIME_OMIT leaves the access time alone and only the modification time is set, so size
         // and content stay the same.
         struct timespec ts[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    std::string p = dir_.Join(c.what);
    qm::testing::WriteFile(p, Content(2 * kBS + 5));
    SumCounter counter;
    // The update fires for each block, but the file must change just once.
    bool changed = false;
    counter.on_update = [&] {
      if (!changed) c.change(p);
      changed = true;
    };
    auto got = HashFile(*root_, c.what, kBS, &counter);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), "file changed during hashing") << c.what;
    EXPECT_TRUE(got.error().Is(ErrChangedDuringHashing)) << c.what;
  }
}

// The size is taken as given and not derived from content, so tests can vary it while the hash
// stays the same.
BlockInfo B(int64_t off, int32_t size, std::string_view content) {
  return {off, size, Sha(content)};
}

TEST(BlockDiff, SplitsTargetIntoHaveAndNeed) {
  // Four hex digits of each hash are enough to tell the contents used here apart, and they keep
  // failure messages short.
  auto names = [](const std::vector<BlockInfo>& bs) {
    std::string s;
    for (const auto& b : bs) s += HexEncode(b.Hash).substr(0, 4) + " ";
    return s;
  };
  std::vector<BlockInfo> a = {B(0, 1, "a"), B(1, 1, "b"), B(2, 1, "c")};
  std::vector<BlockInfo> ab = {B(0, 1, "a"), B(1, 1, "b")};
  std::vector<BlockInfo> axc = {B(0, 9, "a"), B(9, 9, "x"), B(18, 9, "c")};
  std::vector<BlockInfo> ba = {B(0, 1, "b"), B(1, 1, "a")};
  struct Case {
    const char* what;
    std::vector<BlockInfo> src, tgt, have, need;
  } cases[] = {
      {"empty source", {}, a, {}, a},
      {"empty target", a, {}, {}, {}},
      {"both empty", {}, {}, {}, {}},
      {"equal", a, a, a, {}},
      {"shorter source", ab, a, ab, {a[2]}},
      {"longer source", a, ab, ab, {}},
      // Hashes decide; offsets and sizes do not.
      {"one changed", a, axc, {axc[0], axc[2]}, {axc[1]}},
      // The same hash at another index is not had.
      {"swapped", ab, ba, {}, ba},
  };
  for (const auto& c : cases) {
    BlockDiffResult r = BlockDiff(c.src, c.tgt);
    EXPECT_EQ(names(r.have), names(c.have)) << c.what;
    EXPECT_EQ(names(r.need), names(c.need)) << c.what;
    // The names cover only hashes. In "one changed" the source block has size 1 and the target
    // block size 9, so this shows that have is filled from the target.
    if (!r.have.empty()) {
      EXPECT_EQ(r.have[0].Size, c.have[0].Size) << c.what;
    }
  }
}

TEST(BlocksEqual, ComparesHashesOnly) {
  std::vector<BlockInfo> a = {B(0, 1, "a"), B(1, 1, "b")};
  std::vector<BlockInfo> moved = {B(100, 7, "a"), B(107, 7, "b")};
  // Compared in both orders below, so a check that walked only the shorter list would fail.
  std::vector<BlockInfo> prefix = {B(0, 1, "a")};
  std::vector<BlockInfo> other = {B(0, 1, "a"), B(1, 1, "c")};
  EXPECT_TRUE(BlocksEqual(a, moved));
  EXPECT_FALSE(BlocksEqual(a, prefix));
  EXPECT_FALSE(BlocksEqual(prefix, a));
  EXPECT_FALSE(BlocksEqual(a, other));
  EXPECT_TRUE(BlocksEqual({}, {}));
}

TEST(PopulateOffsets, SumsThePrecedingSizes) {
  // The starting offsets are deliberately wrong and must be overwritten, not added to. The last
  // size, 5, plays no part in the results 0, 10 and 30.
  std::vector<BlockInfo> bs = {B(99, 10, "a"), B(99, 20, "b"), B(99, 5, "c")};
  PopulateOffsets(bs);
  EXPECT_EQ(bs[0].Offset, 0);
  EXPECT_EQ(bs[1].Offset, 10);
  EXPECT_EQ(bs[2].Offset, 30);
}

TEST(VerifyBuffer, ChecksLengthThenHash) {
  std::string data = Content(kBS);
  BlockInfo block{0, kBS, Sha(data)};
  auto span = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };

  VerifyResult ok = VerifyBuffer(span(data), block);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.hash, block.Hash);

  // One byte short: the length check must answer before anything is hashed, hence the empty hash.
  std::string short_data = data.substr(0, kBS - 1);
  VerifyResult short_r = VerifyBuffer(span(short_data), block);
  EXPECT_EQ(short_r.err.message(), "length mismatch 131071 != 131072");
  EXPECT_TRUE(short_r.hash.empty());

  std::string wrong = data;
  // Flipping one bit keeps the length, so this gets past the length check and fails on the hash,
  // and the computed hash is still returned.
  wrong[5] ^= 1;
  VerifyResult bad = VerifyBuffer(span(wrong), block);
  EXPECT_EQ(bad.err.message(),
            "hash mismatch " + HexEncode(Sha(wrong)) + " != " + HexEncode(block.Hash));
  EXPECT_EQ(bad.hash, Sha(wrong));
}

}  // namespace
}  // namespace qm::scanner
