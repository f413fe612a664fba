// Any byte string as a format text must format without crashing or reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qm::Sprintf(text, 42, "operand", -7, 2.5);
  (void)qm::Quote(text);
  return 0;
}
