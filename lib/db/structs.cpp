/*
 * Encodes version and file records to protobuf wire bytes, decodes them again, and renders them as
 * text. Encoding goes forward in two passes: ProtoSize computes the exact length, MarshalWith
 * allocates it, and MarshalTo fills it through the Put helpers, so the two must agree field by
 * field. Decoding runs through DecodeFields, which owns the read position and hands it by
 * reference to a lambda in each Unmarshal; fields the lambda declines are skipped. FileIntf
 * forwards calls to whichever record its variant holds. The end of the code publishes the schemas
 * and a name-based table of decoding functions built on the same methods.
 */
#include "db/structs.h"

#include <ctime>

#include "db/internal/util.h"
#include "protocol/proto.h"
#include "util/errors.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using protocol::encodeVarintBep;
using protocol::sovBep;

constexpr uint8_t kWireVarint = 0;
constexpr uint8_t kWireBytes = 2;

// Reads a varint at data[pos], moving pos past it.
Error ReadVarint(std::span<const uint8_t> data, size_t& pos, uint64_t& out) {
  out = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Shifts run 0, 7, up to 63, so ten bytes are the most accepted. An eleventh would need a
    // shift of 70, which is undefined for a 64-bit value.
    if (shift >= 64) return ErrIntOverflow;
    if (pos >= data.size()) return ErrUnexpectedEOF;
    uint8_t b = data[pos++];
    out |= uint64_t(b & 0x7F) << shift;
    if (b < 0x80) return {};
  }
}

// Reads the length of a length-delimited field and checks that its bytes are there; the
// field's bytes are data[pos, end).
Error ReadLength(std::span<const uint8_t> data, size_t& pos, size_t& end) {
  uint64_t len = 0;
  if (Error err = ReadVarint(data, pos, len)) return err;
  // The lengths are 32-bit signed numbers in the stored format: 2^31 and above are negative.
  if (len >= (uint64_t(1) << 31)) return ErrInvalidLength;
  // ReadVarint never leaves pos beyond data.size(), so the subtraction can't wrap. Comparing this
  // way round also avoids overflow in pos + len.
  if (len > data.size() - pos) return ErrUnexpectedEOF;
  end = pos + size_t(len);
  return {};
}

// The length of the field that begins at data[0], key included.
Error Skip(std::span<const uint8_t> data, size_t& n) {
  size_t pos = 0;
  uint64_t wire = 0;
  if (Error err = ReadVarint(data, pos, wire)) return err;
  int wire_type = int(wire & 7);
  switch (wire_type) {
    case 0: {
      uint64_t v;
      if (Error err = ReadVarint(data, pos, v)) return err;
      break;
    }
    case 1:
      if (data.size() - pos < 8) return ErrUnexpectedEOF;
      pos += 8;
      break;
    case 2: {
      size_t end = 0;
      if (Error err = ReadLength(data, pos, end)) return err;
      pos = end;
      break;
    }
    // A group has no length prefix, so its end is found by walking the nested fields, each skipped
    // by a recursive call that also handles groups inside groups.
    case 3:
      for (;;) {
        // The next key is read through a copy of the position. If it isn't an end-group key, pos
        // must still point at that key, because the recursive Skip reads it again.
        size_t inner_pos = pos;
        uint64_t inner = 0;
        if (Error err = ReadVarint(data, inner_pos, inner)) return err;
        if ((inner & 7) == 4) {
          pos = inner_pos;
          break;
        }
        size_t m = 0;
        if (Error err = Skip(data.subspan(pos), m)) return err;
        pos += m;
      }
      break;
    case 4:
      break;
    case 5:
      if (data.size() - pos < 4) return ErrUnexpectedEOF;
      pos += 4;
      break;
    default:
      return Errorf("proto: illegal wireType %d", wire_type);
  }
  n = pos;
  return {};
}

// Walks the fields of one message: field(number, wire type, data, pos) decodes a recognised
// field and returns true, or returns false to have it skipped.
template <typename Field>
Error DecodeFields(std::string_view type, std::span<const uint8_t> data, Field field) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    uint64_t wire = 0;
    if (Error err = ReadVarint(data, pos, wire)) return err;
    // The key holds the field number above three bits of wire type: 0x12 is 18, giving field 2 and
    // wire type 2. Numbers of 2^31 and above turn negative here and are rejected below together
    // with 0.
    auto field_num = int32_t(uint32_t(wire >> 3));
    int wire_type = int(wire & 7);
    if (wire_type == 4) return Errorf("proto: %s: wiretype end group for non-group", type);
    if (field_num <= 0) {
      return Errorf("proto: %s: illegal tag %d (wire type %d)", type, field_num, wire_type);
    }
    Error err;
    bool known = field(field_num, wire_type, pos, err);
    if (err) return err;
    if (!known) {
      size_t n = 0;
      // Skipping restarts at the key, since Skip measures the whole field with its key. This is
      // how records written with additional fields remain readable.
      if (Error skip_err = Skip(data.subspan(start), n)) return skip_err;
      pos = start + n;
    }
  }
  return {};
}

Error WrongWireType(int wire_type, std::string_view field) {
  return Errorf("proto: wrong wireType = %d for field %s", wire_type, field);
}

// Field 9 with wire type 2 gives 9 * 8 + 2 = 74, a single byte. Keys stay below 128 only up to
// field 15; the size helpers count one byte for the key, so a higher field number would need them
// changed.
size_t PutTag(std::span<uint8_t> buf, size_t i, int field, int wire_type) {
  return encodeVarintBep(buf, i, uint64_t(field) << 3 | unsigned(wire_type));
}

// Unlike the other size helpers this has no zero case: an empty vector still takes a key and a
// zero length, matching PutVector, which always writes the field.
size_t VectorSize(const protocol::Vector& v) {
  size_t n = v.ProtoSize();
  return 1 + sovBep(n) + n;
}

size_t PutVector(std::span<uint8_t> buf, size_t i, int field, const protocol::Vector& v) {
  i = PutTag(buf, i, field, kWireBytes);
  size_t n = v.ProtoSize();
  i = encodeVarintBep(buf, i, n);
  // The vector gets a window of exactly n bytes, the length already written in front of it. A
  // failure here means that size and encoder disagree, which is a programming error and not bad
  // input, hence the panic.
  auto written = v.MarshalTo(buf.subspan(i, n));
  if (!written) Panic("bug: encoding version vector: " + written.error().message());
  return i + n;
}

size_t BytesFieldSize(size_t n) { return n == 0 ? 0 : 1 + sovBep(n) + n; }

// Empty strings are left out entirely, and BytesFieldSize returns 0 for them. The two conditions
// must change together or MarshalWith panics.
size_t PutBytes(std::span<uint8_t> buf, size_t i, int field, std::string_view s) {
  if (s.empty()) return i;
  i = PutTag(buf, i, field, kWireBytes);
  i = encodeVarintBep(buf, i, s.size());
  std::copy(s.begin(), s.end(), buf.begin() + i);
  return i + s.size();
}

size_t VarintFieldSize(uint64_t v) { return v == 0 ? 0 : 1 + sovBep(v); }

// Zero is left out, so a decoder sees no difference between an absent field and a zero one.
// VarintFieldSize applies the same rule.
size_t PutVarint(std::span<uint8_t> buf, size_t i, int field, uint64_t v) {
  if (v == 0) return i;
  i = PutTag(buf, i, field, kWireVarint);
  return encodeVarintBep(buf, i, v);
}

// The buffer is sized before encoding and the written count is compared afterwards, which catches
// a field added to MarshalTo but not to ProtoSize, or the reverse.
template <typename T>
std::string MarshalWith(const T& rec) {
  std::string out(rec.ProtoSize(), '\0');
  std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(out.data()), out.size());
  size_t n = rec.MarshalTo(buf);
  if (n != out.size()) Panic("bug: encoded size differs from ProtoSize");
  return out;
}

// "{[{5 2} {7 1}]}": the counters of a version vector.
std::string VectorText(const protocol::Vector& v) {
  std::string out = "{[";
  for (size_t i = 0; i < v.Counters.size(); i++) {
    if (i > 0) out += ' ';
    out += Sprintf("{%d %d}", v.Counters[i].ID.value, v.Counters[i].Value);
  }
  return out + "]}";
}

// Unmarshal accepts device bytes of any length, so a value that isn't the length of a device ID is
// shown as hex instead of being converted.
std::string DeviceText(const std::string& device) {
  if (device.size() != protocol::DeviceID::kLength) {
    return HexEncode(std::span(reinterpret_cast<const uint8_t*>(device.data()), device.size()));
  }
  return protocol::DeviceIDFromBytes(
             std::span(reinterpret_cast<const uint8_t*>(device.data()), device.size()))
      .String();
}

}  // namespace

std::string vectorForm::String() const { return VectorText(v); }

// FileVersion

size_t FileVersion::ProtoSize() const {
  // With a 4-byte encoded vector and a 32-byte device this is (1 + 1 + 4) + (1 + 1 + 32) = 40
  // bytes.
  return VectorSize(Version) + BytesFieldSize(Device.size());
}

size_t FileVersion::MarshalTo(std::span<uint8_t> buf) const {
  size_t i = PutVector(buf, 0, 1, Version);
  return PutBytes(buf, i, 2, Device);
}

std::string FileVersion::Marshal() const { return MarshalWith(*this); }

Error FileVersion::Unmarshal(std::span<const uint8_t> data) {
  // Nothing is reset first, so a field missing from the input keeps the value the record already
  // had. Decode into a fresh record, as TextOf and Reencode do.
  return DecodeFields("FileVersion", data, [&](int num, int wt, size_t& pos, Error& err) {
    switch (num) {
      case 1:
      case 2: {
        if (wt != kWireBytes) {
          err = WrongWireType(wt, num == 1 ? "Version" : "Device");
          return true;
        }
        size_t end = 0;
        if ((err = ReadLength(data, pos, end))) return true;
        auto bytes = data.subspan(pos, end - pos);
        if (num == 1) {
          err = Version.Unmarshal(bytes);
        } else {
          Device.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        pos = end;
        return true;
      }
      default:
        return false;
    }
  });
}

std::string FileVersion::String() const {
  std::string out = "version:<";
  for (const auto& c : Version.Counters) {
    out += Sprintf("counters:<id:%d value:%d > ", c.ID.value, c.Value);
  }
  out += "> ";
  if (!Device.empty()) out += "device:" + Quote(Device) + " ";
  return out;
}

// VersionList

size_t VersionList::ProtoSize() const {
  size_t n = 0;
  for (const auto& v : Versions) {
    size_t m = v.ProtoSize();
    n += 1 + sovBep(m) + m;
  }
  return n;
}

// Entries are written in list order, each as its own field 1, and decoding appends them in the
// same order, so the order survives a round trip.
size_t VersionList::MarshalTo(std::span<uint8_t> buf) const {
  size_t i = 0;
  for (const auto& v : Versions) {
    i = PutTag(buf, i, 1, kWireBytes);
    size_t m = v.ProtoSize();
    i = encodeVarintBep(buf, i, m);
    i += v.MarshalTo(buf.subspan(i, m));
  }
  return i;
}

std::string VersionList::Marshal() const { return MarshalWith(*this); }

Error VersionList::Unmarshal(std::span<const uint8_t> data) {
  return DecodeFields("VersionList", data, [&](int num, int wt, size_t& pos, Error& err) {
    if (num != 1) return false;
    if (wt != kWireBytes) {
      err = WrongWireType(wt, "Versions");
      return true;
    }
    size_t end = 0;
    if ((err = ReadLength(data, pos, end))) return true;
    // The entry is appended before it is decoded, so existing entries are kept and a failed decode
    // leaves a partly filled last entry behind. The list should not be used after an error.
    Versions.emplace_back();
    err = Versions.back().Unmarshal(data.subspan(pos, end - pos));
    pos = end;
    return true;
  });
}

std::string VersionList::String() const {
  std::string out = "{";
  for (size_t i = 0; i < Versions.size(); i++) {
    if (i > 0) out += ", ";
    out += '{';
    out += VectorText(Versions[i].Version);
    out += ", ";
    out += DeviceText(Versions[i].Device);
    out += '}';
  }
  return out + "}";
}

// FileInfoTruncated

int64_t FileInfoTruncated::FileSize() const {
  // Deletion is tested first, so a deleted directory counts as 0 and not 128.
  if (Deleted) return 0;
  if (IsDirectory()) return 128;
  return Size;
}

bool FileInfoTruncated::IsSymlink() const {
  return Type == protocol::FileInfoTypeSymlinkFile ||
         Type == protocol::FileInfoTypeSymlinkDirectory ||
         Type == protocol::FileInfoTypeSymlinkUnknown;
}

std::chrono::system_clock::time_point FileInfoTruncated::ModTime() const {
  return protocol::ModTimeOf(ModifiedS, ModifiedNs);
}

size_t FileInfoTruncated::ProtoSize() const {
  // Each term mirrors one line of MarshalTo. A bool that is true costs 2 bytes, one for the key
  // and one for the value 1; a false one is omitted.
  return BytesFieldSize(Name.size()) + VarintFieldSize(uint64_t(int64_t(Type))) +
         VarintFieldSize(uint64_t(Size)) + VarintFieldSize(Permissions) +
         VarintFieldSize(uint64_t(ModifiedS)) + (Deleted ? 2 : 0) + (Invalid ? 2 : 0) +
         (NoPermissions ? 2 : 0) + VectorSize(Version) + VarintFieldSize(uint64_t(Sequence)) +
         VarintFieldSize(uint64_t(int64_t(ModifiedNs)));
}

size_t FileInfoTruncated::MarshalTo(std::span<uint8_t> buf) const {
  size_t i = PutBytes(buf, 0, 1, Name);
  i = PutVarint(buf, i, 2, uint64_t(int64_t(Type)));
  i = PutVarint(buf, i, 3, uint64_t(Size));
  i = PutVarint(buf, i, 4, Permissions);
  i = PutVarint(buf, i, 5, uint64_t(ModifiedS));
  i = PutVarint(buf, i, 6, Deleted ? 1 : 0);
  i = PutVarint(buf, i, 7, Invalid ? 1 : 0);
  i = PutVarint(buf, i, 8, NoPermissions ? 1 : 0);
  i = PutVector(buf, i, 9, Version);
  i = PutVarint(buf, i, 10, uint64_t(Sequence));
  // Signed 32-bit values are widened to 64 bits with their sign before encoding, so -1 becomes a
  // ten-byte varint. ProtoSize makes the same conversion, and Unmarshal gets -1 back by keeping
  // the low 32 bits.
  return PutVarint(buf, i, 11, uint64_t(int64_t(ModifiedNs)));
}

std::string FileInfoTruncated::Marshal() const { return MarshalWith(*this); }

Error FileInfoTruncated::Unmarshal(std::span<const uint8_t> data) {
  // Indexed by field number, with an unused entry at 0. The range check in the lambda must come
  // before any lookup here.
  static constexpr std::string_view kNames[] = {
      "",        "Name",    "Type",          "Size",    "Permissions", "ModifiedS",
      "Deleted", "Invalid", "NoPermissions", "Version", "Sequence",    "ModifiedNs"};
  return DecodeFields("FileInfoTruncated", data, [&](int num, int wt, size_t& pos, Error& err) {
    // Higher field numbers are skipped, not rejected. Field 16, which UnmarshalBlocks reads, is
    // therefore passed over when the same bytes are decoded into this record.
    if (num < 1 || num > 11) return false;
    // Name and Version are length-delimited and the other nine fields are varints, so one test
    // covers the wire type of all eleven.
    int want = (num == 1 || num == 9) ? kWireBytes : kWireVarint;
    if (wt != want) {
      err = WrongWireType(wt, kNames[num]);
      return true;
    }
    if (want == kWireBytes) {
      size_t end = 0;
      if ((err = ReadLength(data, pos, end))) return true;
      auto bytes = data.subspan(pos, end - pos);
      if (num == 1) {
        Name.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        err = Version.Unmarshal(bytes);
      }
      pos = end;
      return true;
    }
    uint64_t v = 0;
    if ((err = ReadVarint(data, pos, v))) return true;
    switch (num) {
      case 2:
        Type = protocol::FileInfoType(int32_t(v));
        break;
      case 3:
        Size = int64_t(v);
        break;
      case 4:
        Permissions = uint32_t(v);
        break;
      case 5:
        ModifiedS = int64_t(v);
        break;
      case 6:
        Deleted = uint32_t(v) != 0;
        break;
      case 7:
        Invalid = uint32_t(v) != 0;
        break;
      case 8:
        NoPermissions = uint32_t(v) != 0;
        break;
      case 10:
        Sequence = int64_t(v);
        break;
      case 11:
        ModifiedNs = int32_t(v);
        break;
    }
    return true;
  });
}

// Extracts just field 16 and skips the rest of the record. Entries already in blocks are
// overwritten in place and the vector grows only when they run out, so a caller can pass the same
// vector repeatedly.
Error UnmarshalBlocks(std::span<const uint8_t> data, std::vector<protocol::BlockInfo>& blocks) {
  size_t n = 0;
  Error err = DecodeFields("FileInfo", data, [&](int num, int wt, size_t& pos, Error& e) {
    if (num != 16) return false;
    if (wt != kWireBytes) {
      e = WrongWireType(wt, "Blocks");
      return true;
    }
    size_t end = 0;
    if ((e = ReadLength(data, pos, end))) return true;
    if (n == blocks.size()) blocks.emplace_back();
    protocol::BlockInfo& b = blocks[n++];
    // A reused entry still holds its previous block, so it is cleared before decoding.
    b.Offset = 0;
    b.Size = 0;
    b.Hash.clear();
    e = b.Unmarshal(data.subspan(pos, end - pos));
    pos = end;
    return true;
  });
  // Drops leftovers from a longer earlier list: 5 old entries and 3 decoded ones leave 3. This
  // also runs on error, when the last entry kept may be the one that failed.
  blocks.resize(n);
  return err;
}

std::string FileInfoTruncated::String() const {
  std::time_t secs = ModifiedS;
  std::tm tm{};
  // The timestamp is rendered in the local time zone of the process, so the same record can print
  // differently on two machines.
  localtime_r(&secs, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string modified = Sprintf("%s.%09d", stamp, ModifiedNs);
  return Sprintf(
      "File{Name:%q, Permissions:0%o, Modified:%v, Version:%v, Length:%d, Deleted:%v, "
      "Invalid:%v, NoPermissions:%v}",
      Name, Permissions, modified, VectorText(Version), Size, Deleted, Invalid, NoPermissions);
}

// FileIntf

const std::string& FileIntf::FileName() const {
  // The explicit return type keeps the lambda from returning a copy, which would leave the caller
  // with a dangling reference. The result refers into the held record and is valid only as long as
  // that record is.
  return std::visit([](const auto& f) -> const std::string& { return f.Name; }, rec_);
}
int64_t FileIntf::FileSize() const {
  return std::visit([](const auto& f) { return f.FileSize(); }, rec_);
}
bool FileIntf::HasPermissionBits() const {
  return std::visit([](const auto& f) { return f.HasPermissionBits(); }, rec_);
}
bool FileIntf::IsDeleted() const {
  return std::visit([](const auto& f) { return f.IsDeleted(); }, rec_);
}
bool FileIntf::IsDirectory() const {
  return std::visit([](const auto& f) { return f.IsDirectory(); }, rec_);
}
bool FileIntf::IsInvalid() const {
  return std::visit([](const auto& f) { return f.IsInvalid(); }, rec_);
}
bool FileIntf::IsSymlink() const {
  return std::visit([](const auto& f) { return f.IsSymlink(); }, rec_);
}

// Registration

namespace {

constexpr FieldSchema kFileVersionFields[] = {
    {1, "version", "protocol.Vector"},
    {2, "device", "bytes"},
};
constexpr FieldSchema kVersionListFields[] = {
    {1, "versions", "db.FileVersion", true},
};
// A description only: MarshalTo and Unmarshal carry their own field numbers, so a change to a
// field has to be made in all three places. The rows don't follow numeric order, as 11 stands
// after 5.
constexpr FieldSchema kFileInfoTruncatedFields[] = {
    {1, "name", "string"},         {2, "type", "protocol.FileInfoType"},
    {3, "size", "int64"},          {4, "permissions", "uint32"},
    {5, "modified_s", "int64"},    {11, "modified_ns", "int32"},
    {6, "deleted", "bool"},        {7, "invalid", "bool"},
    {8, "no_permissions", "bool"}, {9, "version", "protocol.Vector"},
    {10, "sequence", "int64"},
};

constexpr RecordSchema kFileVersionSchema{"db.FileVersion", 0, kFileVersionFields};
constexpr RecordSchema kVersionListSchema{"db.VersionList", 1, kVersionListFields};
constexpr RecordSchema kFileInfoTruncatedSchema{"db.FileInfoTruncated", 2,
                                                kFileInfoTruncatedFields};

template <typename R>
Result<std::string> TextOf(std::span<const uint8_t> bytes) {
  R r;
  if (Error err = r.Unmarshal(bytes)) return Unexpected(err);
  return r.String();
}

// The result can differ from the input even when decoding succeeds: unrecognised fields are
// dropped, explicit zeros disappear, and fields come out in MarshalTo's order.
template <typename R>
Result<std::string> Reencode(std::span<const uint8_t> bytes) {
  R r;
  if (Error err = r.Unmarshal(bytes)) return Unexpected(err);
  return r.Marshal();
}

// R needs a static Schema() returning a reference to an object that outlives the table, since its
// address is stored, plus Unmarshal, String and Marshal.
template <typename R>
RecordType Entry() {
  return RecordType{&R::Schema(), &TextOf<R>, &Reencode<R>};
}

// A function-local static is built on first use, so a call from another file's static initialiser
// still finds the table complete. A new record type must be added here to be found by
// LookupRecord.
const std::vector<RecordType>& Registry() {
  static const std::vector<RecordType> types = {Entry<FileVersion>(), Entry<VersionList>(),
                                                Entry<FileInfoTruncated>()};
  return types;
}

// Builds the table during static initialisation instead of at the first lookup.
[[maybe_unused]] const bool kRegistered = (Registry(), true);

}  // namespace

const RecordSchema& FileVersion::Schema() { return kFileVersionSchema; }
const RecordSchema& VersionList::Schema() { return kVersionListSchema; }
const RecordSchema& FileInfoTruncated::Schema() { return kFileInfoTruncatedSchema; }

std::span<const RecordType> RegisteredRecords() { return Registry(); }

// Matches the full schema name, such as "db.FileVersion", and returns nullptr for an unknown one.
// The pointer refers into the table, which isn't changed after it is built, so callers may keep it
// but don't own it.
const RecordType* LookupRecord(std::string_view name) {
  for (const auto& t : Registry()) {
    if (t.schema->name == name) return &t;
  }
  return nullptr;
}

}  // namespace qm::db
