// A small NAT-PMP client: one request to the gateway over UDP, one checked answer.
//
// A request is sent once and answered within the time-out, which is the whole budget of the
// call; only a datagram from another source makes it send again. Answers are checked for size,
// version, opcode and result code, in that order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dialer/addr.h"
#include "util/error.h"

namespace qm::natpmp {

inline constexpr int kPort = 5351;

struct GetExternalAddressResult {
  uint32_t SecondsSinceStartOfEpoc = 0;
  std::array<uint8_t, 4> ExternalIPAddress{};
};

struct AddPortMappingResult {
  uint32_t SecondsSinceStartOfEpoc = 0;
  uint16_t InternalPort = 0;
  uint16_t MappedExternalPort = 0;
  uint32_t PortMappingLifetimeInSeconds = 0;
};

class Client {
 public:
  // gateway is an IPv4 address; port is the gateway's NAT-PMP port.
  Client(dialer::IP gateway, std::chrono::nanoseconds timeout, int port = kPort);

  Result<GetExternalAddressResult> GetExternalAddress();
  // protocol "udp" or "tcp"; anything else fails with "unknown protocol %v", sending nothing.
  Result<AddPortMappingResult> AddPortMapping(std::string_view protocol, int internal_port,
                                              int requested_external_port, int lifetime_s);

 private:
  Result<std::vector<uint8_t>> rpc(std::span<const uint8_t> msg, size_t result_size);

  dialer::IP gateway_;
  std::chrono::nanoseconds timeout_;
  int port_;
};

}  // namespace qm::natpmp
