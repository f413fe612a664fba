#include "xdr/xdr.h"

#include <cstring>

#include "util/format.h"

namespace qm::xdr {

Error ElementSizeExceeded(std::string_view field, int64_t size, int64_t limit) {
  return Errorf("%s exceeds size limit; %d > %d", field, size, limit);
}

bool Marshaller::Room(size_t n) {
  if (Error) return false;
  if (Data.size() - offset_ < n) {
    Error = ErrShortBuffer;
    return false;
  }
  return true;
}

void Marshaller::Put32(uint32_t v) {
  Data[offset_++] = static_cast<uint8_t>(v >> 24);
  Data[offset_++] = static_cast<uint8_t>(v >> 16);
  Data[offset_++] = static_cast<uint8_t>(v >> 8);
  Data[offset_++] = static_cast<uint8_t>(v);
}

void Marshaller::MarshalRaw(std::span<const uint8_t> bytes) {
  if (!Room(bytes.size())) return;
  if (!bytes.empty()) std::memcpy(Data.data() + offset_, bytes.data(), bytes.size());
  offset_ += bytes.size();
}

void Marshaller::MarshalString(std::string_view s) {
  MarshalBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void Marshaller::MarshalBytes(std::span<const uint8_t> bytes) {
  const size_t pad = Padding(bytes.size());
  if (bytes.size() > UINT32_MAX || !Room(4 + bytes.size() + pad)) {
    if (!Error) Error = ErrShortBuffer;
    return;
  }
  Put32(static_cast<uint32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(Data.data() + offset_, bytes.data(), bytes.size());
  offset_ += bytes.size();
  std::memset(Data.data() + offset_, 0, pad);
  offset_ += pad;
}

void Marshaller::MarshalBool(bool v) { MarshalUint32(v ? 1 : 0); }
void Marshaller::MarshalUint8(uint8_t v) { MarshalUint32(v); }
void Marshaller::MarshalUint16(uint16_t v) { MarshalUint32(v); }

void Marshaller::MarshalUint32(uint32_t v) {
  if (Room(4)) Put32(v);
}

void Marshaller::MarshalUint64(uint64_t v) {
  if (!Room(8)) return;
  Put32(static_cast<uint32_t>(v >> 32));
  Put32(static_cast<uint32_t>(v));
}

std::span<const uint8_t> Unmarshaller::Take(size_t n) {
  if (Error) return {};
  if (Data.size() < n) {
    Error = ErrUnexpectedEOF;
    return {};
  }
  auto out = Data.first(n);
  Data = Data.subspan(n);
  return out;
}

std::span<const uint8_t> Unmarshaller::UnmarshalRaw(size_t n) { return Take(n); }

std::span<const uint8_t> Unmarshaller::UnmarshalBytesMax(int max) {
  if (Error) return {};
  if (Data.size() < 4) {
    Error = ErrUnexpectedEOF;
    return {};
  }
  const uint32_t n = static_cast<uint32_t>(Data[0]) << 24 | static_cast<uint32_t>(Data[1]) << 16 |
                     static_cast<uint32_t>(Data[2]) << 8 | Data[3];
  if (n == 0) {
    Data = Data.subspan(4);
    return {};
  }
  if (n >= (uint32_t{1} << 31) || (max > 0 && n > static_cast<uint32_t>(max))) {
    Error = ElementSizeExceeded("bytes field", static_cast<int32_t>(n), max);
    return {};
  }
  const size_t total = 4 + static_cast<size_t>(n) + Padding(n);
  if (Data.size() < total) {
    Error = ErrUnexpectedEOF;
    return {};
  }
  auto out = Data.subspan(4, n);
  Data = Data.subspan(total);
  return out;
}

std::string Unmarshaller::UnmarshalStringMax(int max) {
  auto bytes = UnmarshalBytesMax(max);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool Unmarshaller::UnmarshalBool() {
  auto b = Take(4);
  return !b.empty() && b[3] != 0;
}

uint8_t Unmarshaller::UnmarshalUint8() {
  auto b = Take(4);
  return b.empty() ? 0 : b[3];
}

uint16_t Unmarshaller::UnmarshalUint16() {
  auto b = Take(4);
  return b.empty() ? 0 : static_cast<uint16_t>(b[2] << 8 | b[3]);
}

uint32_t Unmarshaller::UnmarshalUint32() {
  auto b = Take(4);
  if (b.empty()) return 0;
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

uint64_t Unmarshaller::UnmarshalUint64() {
  auto b = Take(8);
  if (b.empty()) return 0;
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

}  // namespace qm::xdr
