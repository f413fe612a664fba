// The NAT-PMP gateway provider of the port-mapping service: the default IPv4 gateway, when it
// answers NAT-PMP. Registered with the service at program start.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nat/nat.h"
#include "natpmp/natpmp.h"

namespace qm::pmp {

// At most one gateway: the default gateway, unless it stays silent.
std::vector<std::shared_ptr<nat::Device>> Discover(std::chrono::nanoseconds renewal,
                                                   std::chrono::nanoseconds timeout);

// The gateway of the IPv4 default route from a routing table in the /proc/net/route form.
Result<dialer::IP> ParseDefaultGateway(std::string_view table);
// The same from /proc/net/route.
Result<dialer::IP> DefaultGateway();

// Tests point discovery at a gateway of their own (address and NAT-PMP port); nullopt
// restores the default route.
struct GatewayOverride {
  dialer::IP ip;
  int port = natpmp::kPort;
};
void SetGatewayForTesting(std::optional<GatewayOverride> gateway);

}  // namespace qm::pmp
