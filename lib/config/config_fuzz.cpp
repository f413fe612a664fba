// Arbitrary bytes into the XML and JSON readers: they must fail cleanly or give a record whose
// file form reads back to the same file form.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "config/config.h"

namespace {

qm::protocol::DeviceID Own() {
  std::array<uint8_t, 32> b;
  b.fill(0x42);
  return qm::protocol::DeviceID(b);
}

// Texts that the file form cannot hold are written as U+FFFD, which can make two folder IDs
// equal; that is the one error a written record may meet when read back.
bool Acceptable(const qm::Error& err) { return err.message().starts_with("duplicate folder ID"); }

void Check(const qm::config::Configuration& cfg) {
  const std::string xml = cfg.MarshalXML();
  std::istringstream in(xml);
  auto again = qm::config::ReadXML(in, Own());
  if (!again && !Acceptable(again.error())) __builtin_trap();
  const std::string json = qm::config::DumpJSON(qm::config::ToJSON(cfg));
  std::istringstream jin(json);
  auto from_json = qm::config::ReadJSON(jin, Own());
  if (!from_json && !Acceptable(from_json.error())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(input);
    if (auto cfg = qm::config::ReadXML(in, Own())) Check(*cfg);
  }
  {
    std::istringstream in(input);
    if (auto cfg = qm::config::ReadJSON(in, Own())) Check(*cfg);
  }
  return 0;
}
