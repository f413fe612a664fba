// Test hooks of the dialer; not for other packages.
#pragma once

namespace qm::dialer::internal {

// Reads all_proxy, no_proxy and ALL_PROXY_NO_FALLBACK again, as at start.
void ReloadFromEnvironment();

}  // namespace qm::dialer::internal

#include <string_view>

namespace qm::dialer::internal {

// True when host is among the destinations of a no_proxy list (IPs, CIDR networks, "*.zone"
// and host names).
bool BypassesProxy(std::string_view no_proxy, std::string_view host);

}  // namespace qm::dialer::internal
