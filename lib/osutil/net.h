// Free space, local networks and the TCP latency probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "dialer/addr.h"
#include "util/error.h"

namespace qm::osutil {

// The bytes the calling user may still use on the volume holding path.
Result<int64_t> DiskFreeBytes(std::string_view path);
// Those bytes as a percentage of the volume's size (not finite for a volume of size 0).
Result<double> DiskFreePercentage(std::string_view path);

// The address-with-network of every interface address of this host, in the system's order.
Result<std::vector<dialer::IPNet>> GetLans();

// The time a TCP connection attempt to address ("host:port") takes, made with a 1-second
// DialTimeout; a connection made is closed at once. The elapsed time comes back also with
// the dial error.
std::pair<std::chrono::nanoseconds, Error> TCPPing(std::string_view address);
// TCPPing of the host part (host and port as written) of a URL; a parse error comes with a
// zero duration.
std::pair<std::chrono::nanoseconds, Error> GetLatencyForURL(std::string_view url);

}  // namespace qm::osutil
