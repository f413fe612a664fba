/*
 * Holds the out-of-line half of the protocol messages: enumeration texts, the index ID's byte
 * form, the block and file record rules, and the codec definition of each message. Enumeration
 * lookups go through tables built on first use and kept for the life of the program. The file
 * record's conflict rule, debug text and clock conversion share one normalised form of the
 * modification time, so they agree on what a seconds and nanoseconds pair means.
 */
#include "protocol/messages.h"

#include <compare>
#include <cstdint>

#include "protocol/proto_codec.h"
#include "rand/rand.h"
#include "sha256/sha256.h"
#include "util/format.h"

namespace qm::protocol {

namespace {

// The keys are views into the texts of the source map, so those texts must outlive the result;
// here they are string literals. If two values shared a text, emplace would keep the lower value,
// because the map is walked in ascending order.
template <typename Map>
std::map<std::string_view, int32_t> Invert(const Map& names) {
  std::map<std::string_view, int32_t> out;
  for (const auto& [value, name] : names) out.emplace(name, value);
  return out;
}

std::string EnumText(const std::map<int32_t, std::string_view>& names, int32_t v) {
  auto it = names.find(v);
  return it == names.end() ? std::to_string(v) : std::string(it->second);
}

}  // namespace

// Defines the two table functions and String for one enumeration. Function-local statics are built
// on the first call, and the reverse table gets its source by calling the name function, so
// neither depends on the initialisation order of globals. The commas inside the braced pairs split
// them into several macro arguments, which __VA_ARGS__ joins again.
#define QM_ENUM_TABLES(Enum, ...)                                                    \
  const std::map<int32_t, std::string_view>& Enum##_name() {                         \
    static const std::map<int32_t, std::string_view> names{__VA_ARGS__};             \
    return names;                                                                    \
  }                                                                                  \
  const std::map<std::string_view, int32_t>& Enum##_value() {                        \
    static const std::map<std::string_view, int32_t> values = Invert(Enum##_name()); \
    return values;                                                                   \
  }                                                                                  \
  std::string String(Enum v) { return EnumText(Enum##_name(), static_cast<int32_t>(v)); }

// The numbers repeat those of the enumerators in the header, and nothing ties the two together. A
// new enumerator needs its pair here too, or String prints its number.
QM_ENUM_TABLES(MessageType, {0, "CLUSTER_CONFIG"}, {1, "INDEX"}, {2, "INDEX_UPDATE"},
               {3, "REQUEST"}, {4, "RESPONSE"}, {5, "DOWNLOAD_PROGRESS"}, {6, "PING"}, {7, "CLOSE"})
QM_ENUM_TABLES(MessageCompression, {0, "NONE"}, {1, "LZ4"})
QM_ENUM_TABLES(Compression, {0, "METADATA"}, {1, "NEVER"}, {2, "ALWAYS"})
QM_ENUM_TABLES(FileInfoType, {0, "FILE"}, {1, "DIRECTORY"}, {2, "SYMLINK_FILE"},
               {3, "SYMLINK_DIRECTORY"}, {4, "SYMLINK_UNKNOWN"})
QM_ENUM_TABLES(ErrorCode, {0, "NO_ERROR"}, {1, "GENERIC"}, {2, "NO_SUCH_FILE"}, {3, "INVALID_FILE"})
QM_ENUM_TABLES(FileDownloadProgressUpdateType, {0, "APPEND"}, {1, "FORGET"})

#undef QM_ENUM_TABLES

// Compression text forms

namespace {

const std::map<Compression, std::string_view>& compressionMarshal() {
  static const std::map<Compression, std::string_view> m{
      {CompressMetadata, "metadata"}, {CompressNever, "never"}, {CompressAlways, "always"}};
  return m;
}

// Accepts more words than compressionMarshal writes: "true" and "false" are read as aliases, so
// "true" comes back out as "metadata" and "false" as "never".
const std::map<std::string_view, Compression>& compressionUnmarshal() {
  static const std::map<std::string_view, Compression> m{{"metadata", CompressMetadata},
                                                         {"true", CompressMetadata},
                                                         {"never", CompressNever},
                                                         {"false", CompressNever},
                                                         {"always", CompressAlways}};
  return m;
}

}  // namespace

std::string MarshalText(Compression c) {
  // A value outside the table gives the empty text, which UnmarshalText reads back as
  // CompressMetadata, so such a value does not survive a round trip.
  auto it = compressionMarshal().find(c);
  return it == compressionMarshal().end() ? std::string() : std::string(it->second);
}

Error UnmarshalText(std::string_view text, Compression* c) {
  auto it = compressionUnmarshal().find(text);
  *c = it == compressionUnmarshal().end() ? CompressMetadata : it->second;
  return Error();
}

std::string GoString(Compression c) { return Sprintf("%q", String(c)); }

// IndexID

std::string IndexID::String() const { return Sprintf("0x%016X", value); }

std::vector<uint8_t> IndexID::Marshal() const {
  std::vector<uint8_t> out(8);
  // The shift runs from 56 down to 0, so the top byte comes first: a value of 0x0102 ends in the
  // bytes 01 02 after six zeros.
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return out;
}

Error IndexID::Unmarshal(std::span<const uint8_t> bytes) {
  if (bytes.size() != 8) return Error("incorrect IndexID length");
  uint64_t v = 0;
  // Collected in a local and stored once complete; each step moves the earlier bytes up by eight
  // bits, undoing Marshal.
  for (uint8_t b : bytes) v = v << 8 | b;
  value = v;
  return Error();
}

// The cast to unsigned keeps the bit pattern, so a negative random number becomes an ID with its
// top bit set.
IndexID NewIndexID() { return IndexID(static_cast<uint64_t>(rand::Int64())); }

// Folder

std::string Folder::Description() const { return Sprintf("%q (%s)", Label, ID); }

// BlockInfo

const std::vector<uint8_t>& EmptyBlockHash() {
  // The lambda runs once, on the first call, so a block's worth of zeros is hashed a single time
  // and later calls return the same vector.
  static const std::vector<uint8_t> hash = [] {
    std::vector<uint8_t> zeros(kBlockSize);
    auto digest = sha256::Sum256(zeros);
    return std::vector<uint8_t>(digest.begin(), digest.end());
  }();
  return hash;
}

// The size is compared first, so a block of another length never reaches the hash comparison. A
// shorter block of zeros, such as a file's tail, is not empty in this sense.
bool BlockInfo::IsEmpty() const { return Size == kBlockSize && Hash == EmptyBlockHash(); }

std::string BlockInfo::String() const {
  return Sprintf("Block{%d/%d/%s}", Offset, Size, HexEncode(Hash));
}

// FileInfo

int64_t FileInfo::FileSize() const {
  // Tested before the type, so a deleted directory counts 0 and not 128.
  if (Deleted) return 0;
  if (IsDirectory()) return 128;
  return Size;
}

bool FileInfo::IsSymlink() const {
  return Type == FileInfoTypeSymlinkFile || Type == FileInfoTypeSymlinkDirectory ||
         Type == FileInfoTypeSymlinkUnknown;
}

namespace {

// ModifiedS and ModifiedNs with whole seconds carried out of the nanoseconds, so that
// 0 <= nanos < 1e9. No step can overflow.
struct Instant {
  int64_t secs;
  int64_t nanos;
  // Compares secs, then nanos, which is time order only for normalised values.
  auto operator<=>(const Instant&) const = default;
};

// Division truncates toward zero, so a negative remainder borrows one more second: s = 10 and ns =
// -1 give carry 0 and nanos -1, then {9, 999999999}. With ns = 1500000000 the result is {11,
// 500000000}. Over the whole int32_t range carry stays between -3 and 2.
Instant Normalized(int64_t s, int32_t ns) {
  int64_t carry = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    carry--;
    nanos += 1000000000;
  }
  // Saturate rather than wrap for seconds at the very ends of the range.
  int64_t secs;
  if (__builtin_add_overflow(s, carry, &secs)) {
    // The sum can only leave the range in the direction of carry, so its sign picks the end to
    // saturate at.
    return carry < 0 ? Instant{INT64_MIN, 0} : Instant{INT64_MAX, 999999999};
  }
  return {secs, nanos};
}

}  // namespace

std::chrono::system_clock::time_point FileInfo::ModTime() const {
  return ModTimeOf(ModifiedS, ModifiedNs);
}

std::chrono::system_clock::time_point ModTimeOf(int64_t secs, int32_t nanos) {
  using std::chrono::system_clock;
  const Instant t = Normalized(secs, nanos);
  // The clock counts nanoseconds in 64 bits (about 292 years either side of the epoch); a
  // peer may send any number of seconds, so times beyond that range are clamped to its ends.
  int64_t ns;
  if (__builtin_mul_overflow(t.secs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, t.nanos, &ns)) {
    return t.secs < 0 ? system_clock::time_point::min() : system_clock::time_point::max();
  }
  // The clock's tick varies between standard libraries, and a conversion to a coarser one has to
  // be explicit.
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Two live or two deleted entries go on to the time comparison. Normalising first makes 10 s + 0
// ns equal to 9 s + 1000000000 ns, so such a pair is settled by version. There, any result but
// OrderingConcurrentGreater gives false, so false does not by itself mean that other wins.
bool FileInfo::WinsConflict(const FileInfo& other) const {
  if (!Deleted && other.Deleted) return true;
  if (Deleted && !other.Deleted) return false;
  // Compared as seconds, then nanoseconds, over the whole range a peer can send.
  const Instant mine = Normalized(ModifiedS, ModifiedNs);
  const Instant theirs = Normalized(other.ModifiedS, other.ModifiedNs);
  if (mine > theirs) return true;
  if (mine < theirs) return false;
  return Version.Compare(other.Version) == OrderingConcurrentGreater;
}

std::string FileInfo::String() const {
  std::vector<std::string> blocks;
  blocks.reserve(Blocks.size());
  for (const auto& b : Blocks) blocks.push_back(b.String());
  const Instant mod = Normalized(ModifiedS, ModifiedNs);
  // Length shows the stored Size, not FileSize, so a deleted entry still prints what it carries.
  // The nanoseconds are padded to nine digits: 5 s and 5 ns print as 5.000000005. The qualified
  // protocol::String is needed because the member String hides the free functions.
  return Sprintf(
      "File{Name:%q, Type:%v, Sequence:%d, Permissions:0%o, ModTime:%v, Version:%v, Length:%d, "
      "Deleted:%v, Invalid:%v, NoPermissions:%v, Blocks:%v}",
      Name, protocol::String(Type), Sequence, Permissions,
      fmt::format("{}.{:09d}", mod.secs, mod.nanos), "{" + Version.String() + "}", Size, Deleted,
      Invalid, NoPermissions, FormatList(blocks));
}

// Encoding of every message.

QM_PROTO_DEFINE_CODEC(Hello)
QM_PROTO_DEFINE_CODEC(Header)
QM_PROTO_DEFINE_CODEC(ClusterConfig)
QM_PROTO_DEFINE_CODEC(Folder)
QM_PROTO_DEFINE_CODEC(Device)
QM_PROTO_DEFINE_CODEC(Index)
QM_PROTO_DEFINE_CODEC(IndexUpdate)
QM_PROTO_DEFINE_CODEC(FileInfo)
QM_PROTO_DEFINE_CODEC(BlockInfo)
QM_PROTO_DEFINE_CODEC(Request)
QM_PROTO_DEFINE_CODEC(Response)
QM_PROTO_DEFINE_CODEC(DownloadProgress)
QM_PROTO_DEFINE_CODEC(FileDownloadProgressUpdate)
QM_PROTO_DEFINE_CODEC(Ping)
QM_PROTO_DEFINE_CODEC(Close)

std::string Hello::String() const { return codec::Text(*this); }
// BlockInfo and FileInfo have their own String bodies above, so a line for either here would
// define the member twice.
std::string Header::String() const { return codec::Text(*this); }
std::string ClusterConfig::String() const { return codec::Text(*this); }
std::string Folder::String() const { return codec::Text(*this); }
std::string Device::String() const { return codec::Text(*this); }
std::string Index::String() const { return codec::Text(*this); }
std::string IndexUpdate::String() const { return codec::Text(*this); }
std::string Request::String() const { return codec::Text(*this); }
std::string Response::String() const { return codec::Text(*this); }
std::string DownloadProgress::String() const { return codec::Text(*this); }
std::string FileDownloadProgressUpdate::String() const { return codec::Text(*this); }
std::string Ping::String() const { return codec::Text(*this); }
std::string Close::String() const { return codec::Text(*this); }

}  // namespace qm::protocol
