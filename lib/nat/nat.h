// Port mapping on NAT gateways.
//
// Every TCP listener registers its local address with NewMapping; while Serve runs, the service
// finds the gateways of the network (through the providers that UPnP and NAT-PMP register),
// asks each to forward an external port to that address, renews the leases before they run out
// and drops gateways that vanish. A mapping's subscribers hear of every external address that
// is added or removed.
//
// Lock order: the service's lock before a mapping's lock. RemoveMapping and the end of Serve
// call subscribers with the service's lock held, so a subscriber may read ExternalAddresses but
// must never call NewMapping or RemoveMapping. Once RemoveMapping has returned, no subscriber
// of that mapping runs any more, so a registrant may go right after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/wrapper.h"
#include "dialer/addr.h"
#include "protocol/deviceid.h"
#include "sync/annotations.h"
#include "sync/sync.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/supervisor.h"

namespace qm::nat {

// The transport of a mapping; "TCP" is the only one used.
using Protocol = std::string;
inline const Protocol TCP = "TCP";

// An IP address of 4 or 16 bytes; empty means absent.
using IP = dialer::IP;

// True when a and b are one address (a 4-byte and a 16-byte form of one IPv4 address are).
bool IPEqual(const IP& a, const IP& b);
// True for an absent address, 0.0.0.0 and ::.
bool IPUnspecified(const IP& ip);

struct Address {
  IP ip;  // empty when the gateway did not report its external address
  int port = 0;

  bool Equal(const Address& other) const { return port == other.port && IPEqual(ip, other.ip); }
  // "1.2.3.4:80", "[::1]:80"; an absent IP is written 0.0.0.0.
  std::string String() const;
};

// One NAT gateway.
class Device {
 public:
  virtual ~Device() = default;
  // Forwards external_port to internal_port on this host for lease; the port the gateway
  // actually mapped.
  virtual Result<int> AddPortMapping(const Protocol& protocol, int internal_port, int external_port,
                                     const std::string& description,
                                     std::chrono::nanoseconds lease) = 0;
  virtual Result<IP> GetExternalIPAddress() = 0;
  // This host's address toward the gateway; empty when unknown.
  virtual IP GetLocalIPAddress() = 0;
  // Stable across discoveries and unique among gateways.
  virtual std::string ID() const = 0;
};

// Finds gateways, bounded by timeout. renewal is the renewal interval of the mappings.
using DiscoverFunc = std::function<std::vector<std::shared_ptr<Device>>(
    std::chrono::nanoseconds renewal, std::chrono::nanoseconds timeout)>;

// Adds a provider to the process-wide list; providers register once, at program start.
void RegisterProvider(DiscoverFunc discover);
std::vector<DiscoverFunc> Providers();

class Mapping;
using MappingChangeSubscriber = std::function<void(
    Mapping& mapping, const std::vector<Address>& added, const std::vector<Address>& removed)>;

// One registered local address and the external addresses it has on each gateway.
class Mapping {
 public:
  Mapping(nat::Protocol protocol, nat::Address address);
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Subscribers are called in the order they subscribed and cannot be removed.
  void OnChanged(MappingChangeSubscriber subscriber);
  // A copy of the current external addresses, one per gateway, in no defined order.
  std::vector<nat::Address> ExternalAddresses() const;
  const nat::Protocol& Protocol() const { return protocol_; }
  const nat::Address& Address() const { return address_; }
  // "TCP 0.0.0.0:22000".
  std::string String() const;

 private:
  friend class Service;
  using TimePoint = Clock::TimePoint;

  std::map<std::string, nat::Address> addressMap() const;
  void setAddress(const std::string& id, const nat::Address& address);
  void removeAddress(const std::string& id);
  void clearAddresses();
  void notify(const std::vector<nat::Address>& added, const std::vector<nat::Address>& removed);
  // Ends the subscriptions: no subscriber is called after this returns, and one that runs on
  // another task (a renewal) has ended.
  void unsubscribeAll();
  bool validGateway(const IP& gateway_local_ip) const;
  TimePoint expires() const;
  void setExpires(TimePoint t);

  const nat::Protocol protocol_;
  const nat::Address address_;
  std::unique_ptr<sync::RWMutex> mut_;
  std::map<std::string, nat::Address> ext_addresses_ GUARDED_BY(*mut_);  // by gateway ID
  TimePoint expires_ GUARDED_BY(*mut_){};  // the zero time: due at once
  std::vector<MappingChangeSubscriber> subscribers_ GUARDED_BY(*mut_);

  // The subscriber calls in progress, and whether the mapping was removed. A plain mutex: it is
  // never held while a subscriber runs.
  std::mutex calls_mu_;
  std::condition_variable calls_done_;
  int calls_ = 0;
  bool unsubscribed_ = false;
};

struct ServiceOptions {
  Clock* clock = nullptr;  // SystemClock() when null
  // The gateway providers; the registered ones when not given.
  std::optional<std::vector<DiscoverFunc>> providers;
  // Called after every cycle with its result: the gateways found, or -1 when nothing was due.
  std::function<void(int)> on_cycle;
};

class Service : public qm::Service {
 public:
  Service(const protocol::DeviceID& id, std::shared_ptr<config::Wrapper> cfg,
          ServiceOptions options = {});
  ~Service() override;

  void Serve() override;
  // Ends the running Serve. A Stop that comes before Serve has begun (a supervisor removing
  // the service as it starts it) makes that Serve return at once.
  void Stop() override;
  std::string String() const override { return "nat.Service"; }

  // Registers a local address; it is mapped about a second later while Serve runs.
  std::shared_ptr<Mapping> NewMapping(const Protocol& protocol, const IP& ip, int port);
  // Forgets the mapping, telling its subscribers that all its addresses are gone. A mapping
  // that is not registered is ignored.
  void RemoveMapping(const std::shared_ptr<Mapping>& mapping);

 private:
  using Duration = Clock::Duration;
  using Devices = std::map<std::string, std::shared_ptr<Device>>;

  int process();
  Devices discoverAll(Duration renewal, Duration timeout);
  void updateMapping(Mapping& mapping, const Devices& devices, bool renew,
                     const config::OptionsConfiguration& opts);
  void verifyExistingMappings(Mapping& mapping, const std::map<std::string, Address>& existing,
                              const Devices& devices, bool renew, Duration lease,
                              std::vector<Address>& added, std::vector<Address>& removed);
  void acquireNewMappings(Mapping& mapping, const std::map<std::string, Address>& existing,
                          const Devices& devices, Duration lease, std::vector<Address>& added);
  Result<Address> tryNATDevice(Device& device, int internal_port, int previous_port,
                               Duration lease);
  void resetTimer(Duration d);
  void stopTimer();

  const protocol::DeviceID id_;
  const std::shared_ptr<config::Wrapper> cfg_;
  Clock& clock_;
  const std::vector<DiscoverFunc> providers_;
  const std::function<void(int)> on_cycle_;

  // Held by Serve for its whole run, so that a start waits for the end of the last run (one
  // that a Stop did not end within its supervisor's time-out).
  std::mutex run_mu_;
  std::unique_ptr<sync::RWMutex> mut_;  // guards mappings_, stop_ and the timer's rescheduling
  std::vector<std::shared_ptr<Mapping>> mappings_ GUARDED_BY(*mut_);
  std::optional<Chan<std::monostate>> stop_ GUARDED_BY(*mut_);
  std::atomic<bool> stopped_{false};       // stop_ was closed
  std::atomic<bool> stop_pending_{false};  // a Stop came while no Serve ran

  // The one-shot timer: a firing leaves a token in ch. The generation keeps a callback of an
  // earlier arming from firing a later one; callbacks hold the state, not the service.
  struct Timer {
    std::mutex mu;
    Chan<std::monostate> ch{1};
    Clock::FuncId id = 0;
    uint64_t gen = 0;
  };
  const std::shared_ptr<Timer> timer_ = std::make_shared<Timer>();
};

std::shared_ptr<Service> NewService(const protocol::DeviceID& id,
                                    std::shared_ptr<config::Wrapper> cfg,
                                    ServiceOptions options = {});

// The 64-bit FNV-1a hash of data.
uint64_t Hash(std::string_view data);

// The deterministic generator behind the port choice: xoshiro256** seeded through splitmix64,
// so a seed gives the same sequence on every build and run.
class PortRand {
 public:
  explicit PortRand(uint64_t seed);
  uint64_t Next();
  // Uniform in [0, n), n > 0.
  uint64_t Below(uint64_t n);

 private:
  uint64_t s_[4];
};

// The candidate external ports for a device, an internal port and a gateway ID, in the order
// they are tried.
std::vector<int> CandidatePorts(protocol::ShortID short_id, int internal_port,
                                std::string_view gateway_id, int count);

}  // namespace qm::nat
