// Addresses and IP networks as the dialer and the probes need them. URLs are util::URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qm::dialer {

// Splits "host:port" or "[v6]:port"; errors as "address %s: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// "host:port", with brackets around a host that contains ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address: 4 bytes (IPv4) or 16 bytes (IPv6). IPv4-mapped IPv6 addresses parse as 4.
using IP = std::vector<uint8_t>;
std::optional<IP> ParseIP(std::string_view text);
std::string IPString(const IP& ip);

// An address with its network mask, as an interface carries it.
struct IPNet {
  IP ip;
  IP mask;  // same length as ip
  // True when ip lies in this network.
  bool Contains(const IP& other) const;
  // "192.168.1.5/24".
  std::string String() const;
};
// "10.0.0.0/8", "fd00::/8"; the error "invalid CIDR address: %s".
Result<IPNet> ParseCIDR(std::string_view text);

}  // namespace qm::dialer
