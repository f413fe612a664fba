// Proxy URLs, no_proxy lists and addresses come from the environment and from peers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dialer/addr.h"
#include "util/url.h"
#include "dialer/dialer_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = qm::util::ParseURL(in)) {
    (void)u->Hostname();
    (void)u->Port();
    (void)u->Query();
    // What String writes reads back as the same URL.
    auto again = qm::util::ParseURL(u->String());
    if (!again || again->String() != u->String()) __builtin_trap();
  }
  (void)qm::dialer::SplitHostPort(in);
  if (auto net = qm::dialer::ParseCIDR(in)) (void)net->String();
  auto sep = in.find('\n');
  (void)qm::dialer::internal::BypassesProxy(
      in.substr(0, sep), sep == std::string_view::npos ? "" : in.substr(sep + 1));
  return 0;
}
