// The connection service: every transport connection between this device and its peers.
//
// It runs one listener per listen address (the URL scheme picks the transport), dials the
// addresses of configured devices that are not connected at the best priority, and admits each
// new TLS connection: certificate, device ID and hello (the hellos of several connections run
// side by side), then one connection at a time the model's consent, priority and certificate
// name. Admitted connections go to the model.
//
//   auto svc = connections::NewService(cfg, my_id, model, tls_cfg, finder, "bep/1.0",
//                                      "quillmere", lans);
//   root.Add(svc);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "config/wrapper.h"
#include "connections/bucket.h"
#include "connections/nat.h"
#include "connections/url.h"
#include "dialer/addr.h"
#include "events/events.h"
#include "protocol/connection.h"
#include "protocol/hello.h"
#include "sync/annotations.h"
#include "sync/sync.h"
#include "tlsutil/tls.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/supervisor.h"

namespace qm::connections {

using protocol::DeviceID;

// A TLS connection on its way to admission. The lower the priority, the better.
struct IntermediateConnection {
  std::shared_ptr<tlsutil::Conn> Conn;
  std::string Type;  // "TCP (Client)", "TCP (Server)", "Relay (Client)", "Relay (Server)"
  int Priority = 0;
};

inline constexpr int kTCPPriority = 10;
inline constexpr int kRelayPriority = 200;

// An admitted connection: the TLS connection and the protocol connection over it. Closing it
// closes the TLS connection, which ends the protocol connection, and requests a stop of
// closing, which ends the rate limiters' waits of its streams.
class Connection {
 public:
  Connection(IntermediateConnection conn, std::shared_ptr<protocol::Connection> proto,
             std::stop_source closing = {})
      : conn_(std::move(conn)), proto_(std::move(proto)), closing_(std::move(closing)) {}

  const std::string& Type() const { return conn_.Type; }
  int Priority() const { return conn_.Priority; }
  std::string LocalAddr() const { return conn_.Conn->LocalAddr(); }
  std::string RemoteAddr() const { return conn_.Conn->RemoteAddr(); }
  tlsutil::Conn& TLS() const { return *conn_.Conn; }
  protocol::Connection& Protocol() const { return *proto_; }
  const std::shared_ptr<protocol::Connection>& ProtocolPtr() const { return proto_; }
  qm::Error Close() const {
    closing_.request_stop();
    return conn_.Conn->Close();
  }
  // "local-remote/type".
  std::string String() const;

 private:
  IntermediateConnection conn_;
  std::shared_ptr<protocol::Connection> proto_;
  mutable std::stop_source closing_;
};

// What the service needs of the folder model: the protocol's receiver of messages, plus the
// admission calls.
class Model : public protocol::Model {
 public:
  // Takes over the connection: registers it (closing and awaiting one the device had), starts
  // the protocol connection and sends our cluster configuration.
  virtual void AddConnection(std::shared_ptr<Connection> conn, protocol::HelloResult hello) = 0;
  virtual bool ConnectedTo(const DeviceID& device) = 0;
  // Our hello for this device.
  virtual std::unique_ptr<protocol::HelloIntf> GetHello(const DeviceID& device) = 0;
  virtual bool IsPaused(const DeviceID& device) = 0;
  // No error for a configured device that is neither paused nor ignored; else the reason.
  virtual qm::Error OnHello(const DeviceID& device, const std::string& address,
                            const protocol::HelloResult& hello) = 0;
};

// The discovery cache as the connect loop uses it: the addresses known for a device.
class Finder {
 public:
  virtual ~Finder() = default;
  virtual Result<std::vector<std::string>> Lookup(const DeviceID& device) = 0;
};

class GenericDialer {
 public:
  virtual ~GenericDialer() = default;
  // Dials and completes the TLS handshake. A stop request ends a dial early.
  virtual Result<IntermediateConnection> Dial(const DeviceID& device, const URL& url,
                                              std::stop_token stop = {}) = 0;
  // How long to wait before dialling the same address again.
  virtual Clock::Duration RedialFrequency() = 0;
};

class DialerFactory {
 public:
  virtual ~DialerFactory() = default;
  virtual bool Enabled(const config::Configuration& cfg) = 0;
  virtual std::shared_ptr<GenericDialer> New(std::shared_ptr<config::Wrapper> cfg,
                                             std::shared_ptr<tlsutil::Config> tls,
                                             Clock& clock) = 0;
  virtual int Priority() = 0;
  virtual std::string String() = 0;
};

class ListenerFactory;

class GenericListener : public qm::Service {
 public:
  using Callback = std::function<void(GenericListener&)>;
  // Why the last Serve failed; no error while healthy.
  virtual qm::Error Error() const = 0;
  virtual std::shared_ptr<ListenerFactory> Factory() const = 0;
  virtual std::vector<URL> LANAddresses() const = 0;
  virtual std::vector<URL> WANAddresses() const = 0;
  // Adds a callback for address changes; all are added before the listener runs.
  virtual void OnAddressesChanged(Callback cb) = 0;
  virtual URL URI() const = 0;
};

class ListenerFactory {
 public:
  virtual ~ListenerFactory() = default;
  virtual bool Enabled(const config::Configuration& cfg) = 0;
  virtual std::shared_ptr<GenericListener> New(const URL& url, std::shared_ptr<config::Wrapper> cfg,
                                               std::shared_ptr<tlsutil::Config> tls,
                                               Chan<IntermediateConnection> conns,
                                               std::shared_ptr<NATService> nat, Clock& clock) = 0;
};

// The callback list both listener kinds carry.
class onAddressesChangedNotifier {
 public:
  void OnAddressesChanged(GenericListener::Callback cb) { callbacks_.push_back(std::move(cb)); }
  void notifyAddressesChanged(GenericListener& l) {
    for (auto& cb : callbacks_) cb(l);
  }

 private:
  std::vector<GenericListener::Callback> callbacks_;
};

using DialerRegistry = std::map<std::string, std::shared_ptr<DialerFactory>>;
using ListenerRegistry = std::map<std::string, std::shared_ptr<ListenerFactory>>;

// The factories per URL scheme: "tcp", "tcp4", "tcp6" and the relay schemes.
DialerRegistry& dialers();
ListenerRegistry& listeners();

extern const qm::Error errDisabled;  // "disabled by configuration"

// The default TCP port of device connections.
inline constexpr int kDefaultPort = 22000;

// Everything the service uses besides its arguments, with the process-wide defaults.
struct ServiceOptions {
  Clock* clock = nullptr;            // SystemClock()
  events::Logger* events = nullptr;  // events::Default()
  std::shared_ptr<NATService> nat;   // a port-mapping service without gateways
  DialerRegistry dialers;            // empty: the package's registry
  ListenerRegistry listeners;
};

class Service final : public qm::Service,
                      public config::Committer,
                      public std::enable_shared_from_this<Service> {
 public:
  ~Service() override;

  // Runs the loops, the listeners and the NAT service until Stop; then closes every admitted
  // connection and waits until their protocol threads have ended.
  void Serve() override;
  void Stop() override;
  std::string String() const override { return "connections.Service"; }

  qm::Error VerifyConfiguration(const config::Configuration& from,
                                const config::Configuration& to) override;
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override;

  // All addresses (LAN then WAN, per listener) and the WAN ones: trimmed, unique, sorted.
  std::vector<std::string> AllAddresses();
  std::vector<std::string> ExternalAddresses();
  // Per listen address {"error" (only when failed), "lanAddresses", "wanAddresses"}.
  nlohmann::ordered_json Status();

  // The factory for the URL's scheme: "unknown address scheme %q", or errDisabled.
  Result<std::shared_ptr<DialerFactory>> getDialerFactory(const config::Configuration& cfg,
                                                          const URL& url);
  Result<std::shared_ptr<ListenerFactory>> getListenerFactory(const config::Configuration& cfg,
                                                              const URL& url);
  // Whether traffic with a peer at this address ("host:port") counts against the limits.
  bool shouldLimit(const std::string& address);

  // The token buckets of the limits; null when unlimited.
  const std::shared_ptr<TokenBucket>& writeRateLimit() const { return write_rate_limit_; }
  const std::shared_ptr<TokenBucket>& readRateLimit() const { return read_rate_limit_; }
  // The admission queue, which listeners and dialers feed.
  const Chan<IntermediateConnection>& conns() const { return conns_; }

 private:
  friend std::shared_ptr<Service> NewService(std::shared_ptr<config::Wrapper>, DeviceID,
                                             std::shared_ptr<Model>,
                                             std::shared_ptr<tlsutil::Config>,
                                             std::shared_ptr<Finder>, std::string, std::string,
                                             std::vector<dialer::IPNet>, ServiceOptions);
  class Loop;
  // What a loop waits on to end: the channel is closed and the source asked to stop (which
  // also ends a dial or a hello in progress).
  struct Stopper {
    Chan<std::monostate> ch;
    std::stop_source src;
  };

  Service(std::shared_ptr<config::Wrapper> cfg, DeviceID my_id, std::shared_ptr<Model> model,
          std::shared_ptr<tlsutil::Config> tls, std::shared_ptr<Finder> finder,
          std::string bep_protocol_name, std::string tls_default_common_name,
          std::vector<dialer::IPNet> lans, ServiceOptions options);

  // The admission loop and one admission.
  void handle(const Stopper& stop);
  void admit(IntermediateConnection c, const Stopper& stop);
  // The connect loop.
  void connect(const Stopper& stop);
  // Writes msg as a warning unless one for the device was written in the last 15 minutes.
  void warningFor(const DeviceID& device, const std::string& msg);
  void logListenAddressesChangedEvent(GenericListener& l);
  void createListener(const std::shared_ptr<ListenerFactory>& factory, const URL& url,
                      const std::string& address) REQUIRES(*listeners_mut_);
  std::optional<int> currentPriority(const DeviceID& device);
  // Closes every admitted connection and waits for their protocol threads.
  void closeAll();

  std::shared_ptr<Supervisor> sup_;
  std::shared_ptr<config::Wrapper> cfg_;
  const DeviceID my_id_;
  std::shared_ptr<Model> model_;
  std::shared_ptr<tlsutil::Config> tls_cfg_;
  std::shared_ptr<Finder> discoverer_;
  Chan<IntermediateConnection> conns_;
  const std::string bep_protocol_name_;
  const std::string tls_default_common_name_;
  const std::vector<dialer::IPNet> lans_;
  std::shared_ptr<TokenBucket> write_rate_limit_;
  std::shared_ptr<TokenBucket> read_rate_limit_;
  Clock& clock_;
  events::Logger& events_;
  DialerRegistry dialers_;
  ListenerRegistry listeners_;

  std::shared_ptr<NATService> nat_service_;

  std::unique_ptr<sync::RWMutex> listeners_mut_;
  // Also serialises the NAT step of overlapping commits.
  std::optional<ServiceToken> nat_service_token_ GUARDED_BY(*listeners_mut_);
  std::map<std::string, std::shared_ptr<GenericListener>> listener_map_ GUARDED_BY(*listeners_mut_);
  std::map<std::string, ServiceToken> listener_tokens_ GUARDED_BY(*listeners_mut_);
  std::shared_ptr<Supervisor> listener_supervisor_;

  std::unique_ptr<sync::Mutex> cur_con_mut_;
  std::map<DeviceID, std::shared_ptr<Connection>> current_connection_ GUARDED_BY(*cur_con_mut_);

  std::unique_ptr<sync::Mutex> warning_limiters_mut_;
  WarningLimiter warning_limiters_ GUARDED_BY(*warning_limiters_mut_);

  // Held from the model's consent to the record of the admitted connection, one at a time.
  std::mutex admit_mu_;
  // Every connection handed to the model, so that a stop can close them all.
  std::mutex admitted_mu_;
  std::vector<std::weak_ptr<Connection>> admitted_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<config::Wrapper> cfg, DeviceID my_id,
                                    std::shared_ptr<Model> model,
                                    std::shared_ptr<tlsutil::Config> tls,
                                    std::shared_ptr<Finder> discoverer,
                                    std::string bep_protocol_name,
                                    std::string tls_default_common_name,
                                    std::vector<dialer::IPNet> lans, ServiceOptions options = {});

}  // namespace qm::connections
