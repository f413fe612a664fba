// XDR (RFC 4506) items for the few fixed-layout messages: the old hello and the relay
// packets. Both sides keep a sticky error: an encoder or decoder calls the item operations
// in turn and looks at Error once at the end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/errors.h"

namespace qm::xdr {

// The output buffer was sized too small for the message.
inline const Error ErrShortBuffer{"short buffer"};
// An input that ends inside an item fails with qm::ErrUnexpectedEOF.

// "<field> exceeds size limit; <size> > <limit>".
Error ElementSizeExceeded(std::string_view field, int64_t size, int64_t limit);

// Writes items into Data, whose size the caller fixed to the message's exact encoded size.
// Every operation does nothing once Error is set.
class Marshaller {
 public:
  explicit Marshaller(std::span<uint8_t> data) : Data(data) {}

  void MarshalRaw(std::span<const uint8_t> bytes);
  void MarshalString(std::string_view s);
  void MarshalBytes(std::span<const uint8_t> bytes);
  void MarshalBool(bool v);
  void MarshalUint8(uint8_t v);    // a whole 4-byte unit
  void MarshalUint16(uint16_t v);  // a whole 4-byte unit
  void MarshalUint32(uint32_t v);
  void MarshalUint64(uint64_t v);

  std::span<uint8_t> Data;
  qm::Error Error;

 private:
  // Room for n more bytes, setting the short-buffer error when there is none.
  bool Room(size_t n);
  void Put32(uint32_t v);

  size_t offset_ = 0;
};

// Consumes items from the front of Data. Every operation returns the zero value and consumes
// nothing once Error is set. Byte results are views into the input, which must outlive them.
class Unmarshaller {
 public:
  explicit Unmarshaller(std::span<const uint8_t> data) : Data(data) {}

  std::span<const uint8_t> UnmarshalRaw(size_t n);
  // A bytes item; max 0 or less means no limit.
  std::span<const uint8_t> UnmarshalBytesMax(int max);
  std::span<const uint8_t> UnmarshalBytes() { return UnmarshalBytesMax(0); }
  std::string UnmarshalStringMax(int max);
  std::string UnmarshalString() { return UnmarshalStringMax(0); }
  bool UnmarshalBool();
  uint8_t UnmarshalUint8();
  uint16_t UnmarshalUint16();
  uint32_t UnmarshalUint32();
  uint64_t UnmarshalUint64();

  qm::Error Error;
  std::span<const uint8_t> Data;

 private:
  // The next n bytes, consumed; empty with the end-of-input error when fewer are left.
  std::span<const uint8_t> Take(size_t n);
};

// The zero fill that brings n up to a multiple of 4.
constexpr size_t Padding(size_t n) { return (4 - n % 4) % 4; }

}  // namespace qm::xdr
