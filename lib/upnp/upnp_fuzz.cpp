// Search answers and device descriptions come from any host on the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // No answering host: an answer is checked but its Location is never fetched.
  (void)qm::upnp::ParseResponse("urn:schemas-upnp-org:device:InternetGatewayDevice:1", in, {});
  (void)qm::upnp::ParseDescription("http://192.168.1.1:5000/rootDesc.xml", in);
  if (auto loc = qm::upnp::ParseURL("http://192.168.1.1:5000/rootDesc.xml")) {
    (void)qm::upnp::ReplaceRawPath(*loc, in);
  }
  return 0;
}
