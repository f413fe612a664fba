/*
 * Finds the default IPv4 gateway and offers it to the port-mapping service as a nat::Device if it
 * does not stay silent. Discover takes the gateway from the test override or else from the
 * kernel's routing table, probes it with a request for the external address, and puts the client
 * into a Wrapper, which turns the service's calls into NAT-PMP requests. The override is shared
 * between threads and guarded by override_mu. Discover is registered during static initialization,
 * before main runs.
 */
#include "pmp/pmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "logger/logger.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qm::pmp {

namespace {

// A function-local static is built on first use, so the logger is ready even when another static
// initializer asks for it first.
const logger::Logger& l() {
  static const logger::Logger fl =
      logger::NewPackageFacility("pmp", "NAT-PMP discovery and port mapping");
  return fl;
}
// Registered when the program starts, so the facility is listed from the beginning.
[[maybe_unused]] const logger::Logger& registered = l();

std::mutex override_mu;
// Empty means that Discover reads the routing table.
std::optional<GatewayOverride> gateway_override;

// Leases are asked in whole seconds and never as 0, which would delete the mapping.
constexpr uint32_t kFallbackLifetimeS = 3600;

// One gateway behind the nat::Device interface. Its own fields do not change after construction,
// so it needs no lock for them.
class Wrapper : public nat::Device {
 public:
  Wrapper(std::chrono::nanoseconds renewal, nat::IP local_ip, nat::IP gateway_ip,
          std::shared_ptr<natpmp::Client> client)
      : renewal_(renewal),
        local_ip_(std::move(local_ip)),
        gateway_ip_(std::move(gateway_ip)),
        client_(std::move(client)) {}

  // The unnamed description is dropped, since a NAT-PMP mapping request has no field for it. The
  // result is the port the gateway granted, which may differ from the one asked for.
  Result<int> AddPortMapping(const nat::Protocol& protocol, int internal_port, int external_port,
                             const std::string&, std::chrono::nanoseconds lease) override {
    if (lease <= std::chrono::nanoseconds::zero()) lease = renewal_;
    // The cast truncates: a lease of 500 ms becomes 0 and takes the fallback of 3600 s, as does a
    // zero lease with a zero renewal.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
    // A 64-bit nanosecond count can reach about 9.2 billion seconds, more than uint32_t holds, so
    // it is capped before the cast. The call below caps it again because the client takes an int.
    uint32_t lifetime = secs <= 0 ? kFallbackLifetimeS
                                  : static_cast<uint32_t>(std::min<int64_t>(secs, UINT32_MAX));
    auto r = client_->AddPortMapping(ToLower(protocol), internal_port, external_port,
                                     static_cast<int>(std::min<uint32_t>(lifetime, INT32_MAX)));
    if (!r) return Unexpected(r.error());
    return r->MappedExternalPort;
  }
  Result<nat::IP> GetExternalIPAddress() override {
    auto r = client_->GetExternalAddress();
    if (!r) return Unexpected(r.error());
    return nat::IP(r->ExternalIPAddress.begin(), r->ExternalIPAddress.end());
  }
  // Empty when localAddressToward could not find the address.
  nat::IP GetLocalIPAddress() override { return local_ip_; }
  // Built from the gateway's address alone, so repeated discoveries of the same gateway give the
  // same ID.
  std::string ID() const override { return "NAT-PMP@" + dialer::IPString(gateway_ip_); }

 private:
  const std::chrono::nanoseconds renewal_;
  const nat::IP local_ip_;
  const nat::IP gateway_ip_;
  const std::shared_ptr<natpmp::Client> client_;
};

// This host's address toward the gateway: the local end of a UDP socket connected to it.
nat::IP localAddressToward(const nat::IP& gateway, int port) {
  if (gateway.size() != 4) return {};
  // Connecting a UDP socket sends no packet; it makes the kernel pick a route and with it the
  // source address read back below.
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // The address bytes are already in network order and are copied unswapped, unlike the port.
  std::memcpy(&to.sin_addr, gateway.data(), 4);
  nat::IP out;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      const auto* b = reinterpret_cast<const uint8_t*>(&local.sin_addr);
      out.assign(b, b + 4);
    } else {
      l().Debugln("Failed to lookup local IP", Error::FromErrno(errno, "getsockname"));
    }
  }
  return out;
}

}  // namespace

// Returns the first row that qualifies, whatever its metric. The first line is dropped unread, so
// the table must come with its header.
Result<dialer::IP> ParseDefaultGateway(std::string_view table) {
  constexpr unsigned kRouteUp = 0x1, kRouteGateway = 0x2;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags;
    if (!(fields >> iface >> dest >> gw >> flags)) continue;
    if (dest != "00000000") continue;
    unsigned long f = 0, g = 0;
    // stoul throws on text that is not a number or is too large; such a row is skipped and the
    // search goes on.
    try {
      f = std::stoul(flags, nullptr, 16);
      g = std::stoul(gw, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    // Both flags are needed: 0003 passes, while 0001 (up, but no gateway) and 0002 (gateway, but
    // down) do not.
    if ((f & kRouteUp) == 0 || (f & kRouteGateway) == 0) continue;
    // The kernel prints the address in host (little-endian) byte order.
    return dialer::IP{static_cast<uint8_t>(g), static_cast<uint8_t>(g >> 8),
                      static_cast<uint8_t>(g >> 16), static_cast<uint8_t>(g >> 24)};
  }
  return Unexpected(Error("no default route"));
}

Result<dialer::IP> DefaultGateway() {
  // The calling thread's own network namespace, which /proc/net (the process's) may not be.
  std::ifstream in("/proc/thread-self/net/route");
  // A successful open also clears the failure left by the first attempt, so the next check sees
  // the result of this one.
  if (!in) in.open("/proc/net/route");
  if (!in) return Unexpected(Error::FromErrno(errno, "open /proc/net/route"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseDefaultGateway(ss.str());
}

void SetGatewayForTesting(std::optional<GatewayOverride> gateway) {
  std::lock_guard lock(override_mu);
  gateway_override = std::move(gateway);
}

std::vector<std::shared_ptr<nat::Device>> Discover(std::chrono::nanoseconds renewal,
                                                   std::chrono::nanoseconds timeout) {
  std::optional<GatewayOverride> gw;
  {
    // The override is copied and the lock released at once, so that it is not held during the
    // probe, which can last for the whole timeout.
    std::lock_guard lock(override_mu);
    gw = gateway_override;
  }
  if (!gw) {
    auto ip = DefaultGateway();
    if (!ip) {
      l().Debugln("Failed to discover gateway", ip.error());
      return {};
    }
    gw = GatewayOverride{*ip};
  }
  if (gw->ip.empty() || nat::IPUnspecified(gw->ip)) return {};
  l().Debugln("Discovered gateway at", dialer::IPString(gw->ip));

  auto client = std::make_shared<natpmp::Client>(gw->ip, timeout, gw->port);
  // Only a timeout rules the gateway out; after another error, such as a refusal code, the device
  // is still offered. The timeout is recognised by its text, so this check depends on the wording
  // of the client's message.
  if (auto r = client->GetExternalAddress();
      !r && r.error().message().find("Timed out") != std::string::npos) {
    l().Debugln("Timeout trying to get external address, assume no NAT-PMP available");
    return {};
  }
  return {std::make_shared<Wrapper>(renewal, localAddressToward(gw->ip, gw->port), gw->ip,
                                    client)};
}

}  // namespace qm::pmp

// Named by the linker option of the package so that this file, and the registration with
// it, is part of every program that links the package.
extern "C" {
// The initializer exists for its side effect, and the value 1 merely gives the variable something
// to hold. C linkage keeps the name unmangled, so a linker option can spell it.
[[maybe_unused]] int qm_pmp_provider = [] {
  qm::nat::RegisterProvider(qm::pmp::Discover);
  return 1;
}();
}
