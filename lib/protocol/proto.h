// The protocol-buffer wire primitives shared by every message, and the declarations each
// message carries. Each message lists its fields once, in field-number order, in a static
// Fields(m, v) template; the encoder, the size function, the decoder and the text form are
// visitors over that list (protocol/proto_codec.h), expanded at compile time into
// straight-line code per field.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/errors.h"

namespace qm::protocol {

inline const Error ErrInvalidLengthBep{"proto: negative length found during unmarshaling"};
inline const Error ErrIntOverflowBep{"proto: integer overflow"};
// An input that ends inside a key, a varint or a field fails with qm::ErrUnexpectedEOF.
// Decoding stopped because the records it built would take more memory than the input can
// justify (see DecodeBudget).
inline const Error ErrDecodeBudget{"proto: decoded message exceeds its memory budget"};

// The memory one decoding of a top-level message may build: every list element costs the size
// of its in-memory record, and the total may not pass 8 times the encoded bytes plus 16 MiB,
// nor 1 GiB. A few bytes of input (an empty record) would otherwise become a record of a
// hundred bytes or more, and a compressed frame a thousand times that.
inline constexpr int64_t kDecodeBudgetFactor = 8;
inline constexpr int64_t kDecodeBudgetBase = int64_t{16} << 20;
inline constexpr int64_t kDecodeBudgetMax = int64_t{1} << 30;
constexpr int64_t DecodeBudget(size_t encoded_len) {
  const auto len = static_cast<int64_t>(
      encoded_len > static_cast<size_t>(kDecodeBudgetMax) ? kDecodeBudgetMax : encoded_len);
  const int64_t budget = kDecodeBudgetFactor * len + kDecodeBudgetBase;
  return budget < kDecodeBudgetMax ? budget : kDecodeBudgetMax;
}

// What one decoding may still build. Charges come from what is left; a charge that goes past it
// asks Refill, which a decoding that draws on a larger, shared allowance overrides. Plain, it
// is a fixed amount.
class DecodeAllowance {
 public:
  explicit DecodeAllowance(int64_t left) : left_(left) {}
  virtual ~DecodeAllowance() = default;
  DecodeAllowance(const DecodeAllowance&) = delete;
  DecodeAllowance& operator=(const DecodeAllowance&) = delete;
  // False when n bytes are more than is left and no refill covers them.
  [[gnu::always_inline]] bool Charge(int64_t n) {
    left_ -= n;
    return left_ >= 0 || Refill();
  }

 protected:
  // Called with left_ below zero: true once it is back at zero or above.
  virtual bool Refill() { return false; }
  int64_t left_;
};

// Writes v as a varint at buf[offset]; returns the offset after it. buf must have room.
size_t encodeVarintBep(std::span<uint8_t> buf, size_t offset, uint64_t v);
// The length of v's varint: 1 to 10 bytes, ceil(bits / 7), which (bits * 9 + 64) / 64 gives
// without a division for every bit width from 1 to 64.
constexpr size_t sovBep(uint64_t v) {
  return (static_cast<size_t>(std::bit_width(v | 1)) * 9 + 64) >> 6;
}
// The length of the field that starts at data[0], key included.
Result<size_t> skipBep(std::span<const uint8_t> data);

}  // namespace qm::protocol

// Declares the encoding operations, Reset, the text form and equality of a message type.
#define QM_PROTO_MESSAGE(Type)                                                                   \
  static constexpr std::string_view kSchemaName = #Type;                                         \
  /* The exact number of bytes MarshalTo writes. */                                              \
  size_t ProtoSize() const;                                                                      \
  /* Writes the encoding at the start of buf; never past its end. */                             \
  ::qm::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;                                  \
  ::qm::Result<std::vector<uint8_t>> Marshal() const;                                            \
  /* Decodes into this record without clearing it first: decode into a fresh                     \
     record. On error the record is partly filled and must be dropped. The                       \
     records built may take DecodeBudget(data.size()) bytes of memory. */                        \
  ::qm::Error Unmarshal(std::span<const uint8_t> data);                                          \
  /* The same, charging the records built to budget. */                                          \
  ::qm::Error Unmarshal(std::span<const uint8_t> data, ::qm::protocol::DecodeAllowance& budget); \
  void Reset() { *this = Type{}; }                                                               \
  std::string String() const;                                                                    \
  friend bool operator==(const Type&, const Type&) = default;
