// Any text given to the device-ID parser must fail cleanly or give an ID whose own text parses
// back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/base32.h"
#include "protocol/deviceid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = DeviceIDFromString(text);
  if (id) {
    auto again = DeviceIDFromString(id->String());
    if (!again || *again != *id) std::abort();
  }
  auto decoded = Base32Decode(text);
  if (decoded && Base32Decode(Base32Encode(*decoded)).value() != *decoded) std::abort();
  return 0;
}
