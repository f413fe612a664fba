// Beacons move opaque datagrams between the devices of a local network: Broadcast over IPv4 UDP
// broadcast on a port, Multicast over an IPv6 multicast group. Each is a supervisor of a
// reader and a writer service, so a broken socket is reopened by restarting its service; the
// services' last errors are the beacon's Error.
//
//   auto b = beacon::NewBroadcast(21027);
//   sup.Add(b);                      // starts the reader and the writer
//   b->Send(packet);                 // hands the bytes to the writer
//   auto got = b->Recv();            // the next datagram and its sender
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialer/addr.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/supervisor.h"

namespace qm::beacon {

// The package's log facility, "beacon".
const logger::Logger& l();

// A UDP address: IP (4 or 16 bytes), port and, for IPv6, the zone (interface name).
struct UDPAddr {
  dialer::IP IP;
  int Port = 0;
  std::string Zone;

  // "192.0.2.1:21027", "[fe80::1%eth0]:21027"
  std::string String() const;
  friend bool operator==(const UDPAddr&, const UDPAddr&) = default;
};

// One received datagram: a copy of exactly its bytes, and its sender.
struct recv {
  std::vector<uint8_t> data;
  UDPAddr src;
};

class Interface : public Service {
 public:
  // The reader's error if it has one, else the writer's; no error while both are healthy.
  virtual qm::Error Error() = 0;
  // Waits for the next received datagram; nullopt once Close was called.
  virtual std::optional<recv> Recv() = 0;
  // Hands data to the writer and waits until the writer took it (not until it is sent);
  // returns at once after Close.
  virtual void Send(std::vector<uint8_t> data) = 0;
  // Ends every waiting and later Send and Recv, for the owner's teardown. Serve and Stop are
  // unaffected.
  virtual void Close() = 0;
};

// An address of a network interface with its mask, as the broadcast writer sees it.
struct InterfaceAddr {
  dialer::IP IP;
  dialer::IP Mask;
};

// A network interface as the multicast services see it.
struct NetInterface {
  std::string Name;
  int Index = 0;
};

// Where the beacons learn about the host; the defaults ask the system. Tests replace them.
struct Options {
  // Every interface address (getifaddrs).
  std::function<Result<std::vector<InterfaceAddr>>()> interface_addrs;
  // Every network interface (if_nameindex).
  std::function<Result<std::vector<NetInterface>>()> interfaces;
  // When set, the broadcast destinations instead of those found from interface_addrs.
  std::function<std::vector<dialer::IP>()> destinations;
};

std::shared_ptr<Interface> NewBroadcast(int port, Options options = {});
// addr is the group and port, "[ff12::8384]:21027".
std::shared_ptr<Interface> NewMulticast(std::string addr, Options options = {});

// The broadcast address of an interface address: every bit that is 0 in the mask set to 1. A
// mask shorter than the address applies to its last bytes.
dialer::IP bcast(const dialer::IP& ip, const dialer::IP& mask);
// Not loopback, link-local, multicast, unspecified or the limited broadcast address.
bool isGlobalUnicast(const dialer::IP& ip);
// The broadcast destinations of the given interface addresses: the broadcast address of every
// global unicast IPv4 one, in order; 255.255.255.255 alone when there is none.
std::vector<dialer::IP> broadcastDestinations(const std::vector<InterfaceAddr>& addrs);

}  // namespace qm::beacon
