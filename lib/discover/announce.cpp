/*
 * Encodes and decodes the announcement by hand in the Protocol Buffers wire format. AppendTo is
 * the single encoder: it reserves the size ProtoSize computes and writes the fields in number
 * order, and both Marshal and AnnouncementPacket build on it. Unmarshal walks the input with one
 * position that the read helpers advance, and takes fields in any order. It expects the message
 * alone, so the four magic bytes of a packet must be removed first.
 */
#include "discover/announce.h"

#include "protocol/proto.h"
#include "util/errors.h"
#include "util/format.h"

namespace qm::discover {
namespace {

constexpr int kVarint = 0;
constexpr int kLengthDelimited = 2;
constexpr int kEndGroup = 4;

size_t varintSize(uint64_t v) { return protocol::sovBep(v); }

// Seven bits per byte, lowest group first, with the top bit set while more follow: 300 becomes AC
// 02.
void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

Error readVarint(std::span<const uint8_t> data, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Shift 63 is the last one allowed, so ten bytes are the limit and an eleventh is an overflow.
    if (shift >= 64) return protocol::ErrIntOverflowBep;
    if (pos >= data.size()) return ErrUnexpectedEOF;
    const uint8_t b = data[pos++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  out = v;
  return {};
}

// The value of a length-delimited field whose key was just read.
Error readBytes(std::span<const uint8_t> data, size_t& pos, std::span<const uint8_t>& out) {
  uint64_t n = 0;
  if (Error err = readVarint(data, pos, n)) return err;
  if (static_cast<int64_t>(n) < 0) return protocol::ErrInvalidLengthBep;
  // Compared with the bytes left; pos + n could wrap around for a huge n.
  if (n > data.size() - pos) return ErrUnexpectedEOF;
  out = data.subspan(pos, static_cast<size_t>(n));
  pos += static_cast<size_t>(n);
  return {};
}

}  // namespace

size_t Announce::ProtoSize() const {
  size_t n = 1 + 1 + protocol::DeviceID::kLength;
  for (const auto& a : Addresses) n += 1 + varintSize(a.size()) + a.size();
  // Zero is the default and is left out. A negative value turns into a large unsigned one and
  // takes ten bytes.
  if (InstanceID != 0) n += 1 + varintSize(static_cast<uint64_t>(InstanceID));
  return n;
}

void Announce::AppendTo(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + ProtoSize());
  // The ID is always written, all zeros included.
  out.push_back(0x0A);
  out.push_back(protocol::DeviceID::kLength);
  out.insert(out.end(), ID.bytes().begin(), ID.bytes().end());
  for (const auto& a : Addresses) {
    // A key is field number << 3 | wire type: 2 << 3 | 2 = 0x12, and 3 << 3 | 0 = 0x18 below.
    out.push_back(0x12);
    putVarint(out, a.size());
    out.insert(out.end(), a.begin(), a.end());
  }
  if (InstanceID != 0) {
    out.push_back(0x18);
    putVarint(out, static_cast<uint64_t>(InstanceID));
  }
}

std::vector<uint8_t> Announce::Marshal() const {
  std::vector<uint8_t> out;
  AppendTo(out);
  return out;
}

Error Announce::Unmarshal(std::span<const uint8_t> data) {
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t field_start = pos;
    uint64_t key = 0;
    if (Error err = readVarint(data, pos, key)) return err;
    const int wire_type = static_cast<int>(key & 7);
    const auto field = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (wire_type == kEndGroup) return Error("proto: Announce: wiretype end group for non-group");
    if (field <= 0) {
      return Errorf("proto: Announce: illegal tag %d (wire type %d)", field, wire_type);
    }
    switch (field) {
      case 1: {
        if (wire_type != kLengthDelimited) {
          return Errorf("proto: wrong wireType = %d for field ID", wire_type);
        }
        std::span<const uint8_t> v;
        if (Error err = readBytes(data, pos, v)) return err;
        if (Error err = ID.Unmarshal(v)) return err;
        break;
      }
      case 2: {
        if (wire_type != kLengthDelimited) {
          return Errorf("proto: wrong wireType = %d for field Addresses", wire_type);
        }
        std::span<const uint8_t> v;
        if (Error err = readBytes(data, pos, v)) return err;
        // Each occurrence adds an entry, whereas a repeated InstanceID overwrites the earlier
        // value.
        Addresses.emplace_back(reinterpret_cast<const char*>(v.data()), v.size());
        break;
      }
      case 3: {
        if (wire_type != kVarint) {
          return Errorf("proto: wrong wireType = %d for field InstanceID", wire_type);
        }
        uint64_t v = 0;
        if (Error err = readVarint(data, pos, v)) return err;
        InstanceID = static_cast<int64_t>(v);
        break;
      }
      default: {
        // Unknown fields are skipped so that messages with additional fields still decode. The
        // span starts at the key, already read above, so the skipped length is added to
        // field_start and not to pos.
        auto skipped = protocol::skipBep(data.subspan(field_start));
        if (!skipped) return skipped.error();
        pos = field_start + *skipped;
      }
    }
  }
  return {};
}

std::string Announce::String() const {
  std::string out = "id:" + Quote(std::string_view(
                                reinterpret_cast<const char*>(ID.bytes().data()), ID.bytes().size()));
  for (const auto& a : Addresses) out += " addresses:" + Quote(a);
  if (InstanceID != 0) out += " instance_id:" + std::to_string(InstanceID);
  return out;
}

std::vector<uint8_t> AnnouncementPacket(const Announce& ann) {
  // Magic goes out with its highest byte first: 2E A7 D9 0B.
  std::vector<uint8_t> out = {static_cast<uint8_t>(Magic >> 24), static_cast<uint8_t>(Magic >> 16),
                              static_cast<uint8_t>(Magic >> 8), static_cast<uint8_t>(Magic)};
  ann.AppendTo(out);
  return out;
}

}  // namespace qm::discover
