/*
 * Writes varints and measures encoded fields without decoding their values. The message decoder
 * calls skipBep on a field that no visitor matched, passing the bytes from its key onward, and
 * moves past it by the returned length. Neither function keeps state between calls.
 */
#include "protocol/proto.h"

#include "protocol/proto_codec.h"

namespace qm::protocol {

size_t encodeVarintBep(std::span<uint8_t> buf, size_t offset, uint64_t v) {
  while (v >= 0x80) {
    // Low seven bits go first, the top bit marking that more follow: 300 is written as 0xAC 0x02.
    buf[offset++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  buf[offset++] = static_cast<uint8_t>(v);
  return offset;
}

Result<size_t> skipBep(std::span<const uint8_t> data) {
  const uint8_t* d = data.data();
  const size_t len = data.size();
  size_t pos = 0;
  // Groups nest without limit in the input, so they are counted rather than recursed into.
  size_t depth = 0;
  while (pos < len) {
    uint64_t key = 0;
    if (Error err = codec::ReadVarint(d, len, pos, key)) return Unexpected(err);
    const int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case codec::kVarint: {
        uint64_t ignored = 0;
        if (Error err = codec::ReadVarint(d, len, pos, ignored)) return Unexpected(err);
        break;
      }
      case codec::kFixed64:
        if (len - pos < 8) return Unexpected(ErrUnexpectedEOF);
        pos += 8;
        break;
      case codec::kLengthDelimited: {
        uint64_t n = 0;
        if (Error err = codec::ReadVarint(d, len, pos, n)) return Unexpected(err);
        if (n >= (uint64_t{1} << 31)) return Unexpected(ErrInvalidLengthBep);
        // pos never exceeds len, so this subtraction cannot wrap.
        if (n > len - pos) return Unexpected(ErrUnexpectedEOF);
        pos += static_cast<size_t>(n);
        break;
      }
      case codec::kStartGroup:
        depth++;
        break;
      case codec::kEndGroup:
        // The end key's field number is not compared with the group's.
        if (depth > 0) depth--;
        break;
      case codec::kFixed32:
        if (len - pos < 4) return Unexpected(ErrUnexpectedEOF);
        pos += 4;
        break;
      default:
        return Unexpected(Errorf("proto: illegal wireType %d", wire_type));
    }
    // A plain field ends after one pass, a group once depth is back to zero: 0x0B 0x08 0x05 0x0C
    // gives 4.
    if (depth == 0) return pos;
  }
  return Unexpected(ErrUnexpectedEOF);
}

}  // namespace qm::protocol
