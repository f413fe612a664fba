// The local-discovery announcement decoder on arbitrary bytes: whatever decodes must encode
// back to a message that decodes to the same record, and its addresses go through the same
// completion the receive task applies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "discover/announce.h"
#include "discover/local.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::discover::Announce ann;
  if (ann.Unmarshal(std::span<const uint8_t>(data, size))) return 0;
  std::vector<uint8_t> again = ann.Marshal();
  if (again.size() != ann.ProtoSize()) std::abort();
  qm::discover::Announce back;
  if (back.Unmarshal(again) || !(back == ann)) std::abort();
  const qm::beacon::UDPAddr sender{{192, 0, 2, 7}, 21027, ""};
  auto accepted = qm::discover::acceptedAddresses(ann.Addresses, sender);
  if (accepted.size() > qm::discover::kMaxAnnouncedAddresses) std::abort();
  return 0;
}
