// The input drives a sequence of item reads from itself: no read may leave the input, and
// the sticky error must hold once set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "xdr/xdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qm::xdr::Unmarshaller u(std::span<const uint8_t>(data + 1, size - 1));
  uint8_t ops = data[0];
  for (int i = 0; i < 16; i++) {
    const size_t before = u.Data.size();
    const bool had_error = static_cast<bool>(u.Error);
    switch ((ops + i) % 8) {
      case 0:
        (void)u.UnmarshalBool();
        break;
      case 1:
        (void)u.UnmarshalUint8();
        break;
      case 2:
        (void)u.UnmarshalUint16();
        break;
      case 3:
        (void)u.UnmarshalUint32();
        break;
      case 4:
        (void)u.UnmarshalUint64();
        break;
      case 5:
        (void)u.UnmarshalBytesMax(ops % 64);
        break;
      case 6:
        (void)u.UnmarshalString();
        break;
      case 7:
        (void)u.UnmarshalRaw(ops % 9);
        break;
    }
    if (u.Data.size() > before) std::abort();
    if (had_error && (u.Data.size() != before || !u.Error)) std::abort();
  }
  return 0;
}
