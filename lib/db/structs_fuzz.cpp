// Stored records decode from any bytes without crashing, and what decodes as a registered
// record type encodes back to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "db/structs.h"
#include "util/panic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (const auto& type : qm::db::RegisteredRecords()) {
    auto once = type.reencode(in);
    if (!once) continue;
    auto span = std::span(reinterpret_cast<const uint8_t*>(once->data()), once->size());
    auto twice = type.reencode(span);
    if (!twice || *twice != *once) {
      qm::Panic(std::string(type.schema->name) + " does not survive its own encoding");
    }
    if (!type.text(in)) qm::Panic(std::string(type.schema->name) + " decodes once only");
  }
  return 0;
}
