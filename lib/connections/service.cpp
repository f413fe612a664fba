/*
 * Builds the connection service and keeps its listeners in step with the configuration. NewService
 * subscribes to the configuration, puts the two loops and the listener supervisor under one
 * supervisor and applies the current configuration once; later changes come in through
 * CommitConfiguration, which starts and stops listeners and the NAT service. Factories are looked
 * up by URL scheme, in the global registries unless the options bring their own. The listener maps
 * are shared with the status and address getters under listeners_mut_. Serve runs the supervisor
 * and, once it ends, closes the admitted connections.
 */
#include "connections/service.h"

#include <set>

#include "connections/internal/internal.h"
#include "connections/internal/relay.h"
#include "util/format.h"
#include "util/utils.h"

namespace qm::connections {

using internal::l;

// Its own value, so that CommitConfiguration can tell a transport switched off on purpose, logged
// at debug level, from an unknown scheme, logged as information.
const qm::Error errDisabled("disabled by configuration");

// Built on first use, which C++ makes safe among threads, and returned by reference, so a change
// made through it is seen by later callers. The three TCP schemes share one factory object.
DialerRegistry& dialers() {
  static DialerRegistry r = [] {
    DialerRegistry m;
    auto tcp = internal::NewTCPDialerFactory();
    m["tcp"] = m["tcp4"] = m["tcp6"] = tcp;
    m["relay"] = internal::NewRelayDialerFactory();
    return m;
  }();
  return r;
}

ListenerRegistry& listeners() {
  static ListenerRegistry r = [] {
    ListenerRegistry m;
    auto tcp = internal::NewTCPListenerFactory();
    m["tcp"] = m["tcp4"] = m["tcp6"] = tcp;
    auto relay = internal::NewRelayListenerFactory();
    // A fixed relay and a relay pool go to the same factory; the listener it makes hands the URL
    // to the relay client, which deals with the scheme.
    m["relay"] = m["dynamic+http"] = m["dynamic+https"] = relay;
    return m;
  }();
  return r;
}

std::string Connection::String() const {
  return Sprintf("%s-%s/%s", LocalAddr(), RemoteAddr(), Type());
}

// The connect and admission loops as supervised services.
class Service::Loop final : public qm::Service {
 public:
  Loop(std::string name, std::function<void(const Stopper&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}

  void Serve() override {
    auto stopper = std::make_shared<Stopper>();
    {
      std::lock_guard lock(mu_);
      // Uses up the early Stop, so only this one run is skipped.
      if (stop_early_) {
        stop_early_ = false;
        return;
      }
      current_ = stopper;
    }
    // Runs without the lock, since Stop needs it to reach the stopper while the function is
    // working.
    fn_(*stopper);
    std::lock_guard lock(mu_);
    current_.reset();
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    if (!current_) {
      stop_early_ = true;
      return;
    }
    // request_stop returns true only for the first request, so repeated Stops close the channel
    // once. Code can wait on either the stop token or the channel.
    if (current_->src.request_stop()) current_->ch.Close();
  }

  std::string String() const override { return name_; }

 private:
  const std::string name_;
  std::function<void(const Stopper&)> fn_;
  std::mutex mu_;
  std::shared_ptr<Stopper> current_;
  bool stop_early_ = false;  // a Stop that came before Serve
};

namespace {

SupervisorSpec InfoLogging(SupervisorSpec settings = {}) {
  // Replaces whatever log function the settings had; the thresholds and other fields stay as
  // given.
  settings.log = [](const std::string& line) { l().Infoln(line); };
  return settings;
}

// The listen addresses of a configuration: "default" expanded, trimmed, unique, sorted.
std::vector<std::string> ListenAddresses(const config::Configuration& cfg) {
  std::vector<std::string> out;
  // An unset list counts as empty and so gives no listeners.
  for (const std::string& a : cfg.Options.ListenAddresses.value_or(std::vector<std::string>{})) {
    // Only a whole entry counts as the keyword: " default " is expanded, while an address that
    // merely contains the word is taken as it is.
    if (TrimSpace(a) == "default") {
      out.insert(out.end(), config::DefaultListenAddresses.begin(),
                 config::DefaultListenAddresses.end());
    } else {
      out.push_back(a);
    }
  }
  return UniqueStrings(out);
}

// Turns a configured rate into a token bucket; zero or less gives null instead. With 100 the
// bucket gets 102400 and 512000, so the second figure is five times the first.
std::shared_ptr<TokenBucket> RateLimit(int kbps, Clock& clock) {
  if (kbps <= 0) return nullptr;
  // Widened before multiplying: as an int, k * 5120 would overflow from 419431 on.
  const int64_t k = kbps;
  return std::make_shared<TokenBucket>(static_cast<double>(k * 1024), k * 5120, clock);
}

// Shared by the dialer and listener look-ups; the result type follows from the registry. A scheme
// that is missing or mapped to null is an error naming the scheme, and a known one may still be
// disabled.
template <typename Registry>
auto Lookup(const Registry& reg, const config::Configuration& cfg, const URL& url)
    -> Result<typename Registry::mapped_type> {
  auto it = reg.find(url.Scheme);
  if (it == reg.end() || !it->second) {
    return Unexpected(qm::Error(Sprintf("unknown address scheme %q", url.Scheme)));
  }
  if (!it->second->Enabled(cfg)) return Unexpected(errDisabled);
  return it->second;
}

}  // namespace

Service::Service(std::shared_ptr<config::Wrapper> cfg, DeviceID my_id, std::shared_ptr<Model> model,
                 std::shared_ptr<tlsutil::Config> tls, std::shared_ptr<Finder> finder,
                 std::string bep_protocol_name, std::string tls_default_common_name,
                 std::vector<dialer::IPNet> lans, ServiceOptions options)
    : sup_(std::make_shared<Supervisor>("connections.Service", InfoLogging())),
      cfg_(std::move(cfg)),
      my_id_(my_id),
      model_(std::move(model)),
      tls_cfg_(std::move(tls)),
      discoverer_(std::move(finder)),
      bep_protocol_name_(std::move(bep_protocol_name)),
      tls_default_common_name_(std::move(tls_default_common_name)),
      lans_(std::move(lans)),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      events_(options.events != nullptr ? *options.events : events::Default()),
      dialers_(options.dialers.empty() ? dialers() : std::move(options.dialers)),
      listeners_(options.listeners.empty() ? listeners() : std::move(options.listeners)),
      nat_service_(options.nat ? std::move(options.nat) : NewStubNATService()),
      listeners_mut_(sync::NewRWMutex()),
      listener_supervisor_(std::make_shared<Supervisor>(
          "c.S.listenerSupervisor",
          InfoLogging(
              {.log = {}, .failure_threshold = 2, .failure_backoff = std::chrono::seconds(600)}))),
      cur_con_mut_(sync::NewMutex()),
      warning_limiters_mut_(sync::NewMutex()),
      warning_limiters_(clock_) {}

Service::~Service() {
  // The loops use the members; they end before any member goes.
  sup_.reset();
}

std::shared_ptr<Service> NewService(std::shared_ptr<config::Wrapper> cfg, DeviceID my_id,
                                    std::shared_ptr<Model> model,
                                    std::shared_ptr<tlsutil::Config> tls,
                                    std::shared_ptr<Finder> discoverer,
                                    std::string bep_protocol_name,
                                    std::string tls_default_common_name,
                                    std::vector<dialer::IPNet> lans, ServiceOptions options) {
  // The configuration pointer is copied here, not moved, because it is still needed below.
  std::shared_ptr<Service> s(new Service(cfg, my_id, std::move(model), std::move(tls),
                                         std::move(discoverer), std::move(bep_protocol_name),
                                         std::move(tls_default_common_name), std::move(lans),
                                         std::move(options)));
  cfg->Subscribe(s);
  config::OptionsConfiguration opts = cfg->Options();
  s->write_rate_limit_ = RateLimit(opts.MaxSendKbps, s->clock_);
  s->read_rate_limit_ = RateLimit(opts.MaxRecvKbps, s->clock_);

  // The loops hold a plain pointer: a shared one would form a cycle through the supervisor and the
  // service would never be destroyed. The destructor drops the supervisor first, which keeps the
  // pointer valid for them.
  Service* self = s.get();
  s->sup_->Add(std::make_shared<Service::Loop>(
      "connect", [self](const Service::Stopper& st) { self->connect(st); }));
  s->sup_->Add(std::make_shared<Service::Loop>(
      "handle", [self](const Service::Stopper& st) { self->handle(st); }));
  s->sup_->Add(s->listener_supervisor_);

  config::Configuration copy = cfg->RawCopy();
  // With the same configuration on both sides no device counts as removed, and each listen address
  // is new. This cannot move into the constructor, because createListener uses weak_from_this,
  // which is empty until a shared_ptr owns the service.
  s->CommitConfiguration(copy, copy);
  return s;
}

void Service::Serve() {
  sup_->Serve();
  // Comes after the supervisor has returned, when its loops no longer run to admit connections.
  closeAll();
}

void Service::Stop() { sup_->Stop(); }

void Service::closeAll() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(admitted_mu_);
    for (auto& w : admitted_) {
      // The list holds weak references, so connections that are already gone are passed over. The
      // strong ones taken here keep the rest alive through the close and the wait, both done
      // without the lock.
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
    admitted_.clear();
  }
  // All are closed before the first is waited for, so they wind down side by side and not one
  // after another.
  for (auto& c : conns) (void)c->Close();
  // A closed stream ends the connection's reader and so the connection; its threads follow.
  for (auto& c : conns) c->Protocol().Wait();
}

qm::Error Service::VerifyConfiguration(const config::Configuration&, const config::Configuration&) {
  return {};
}

bool Service::CommitConfiguration(const config::Configuration& from,
                                  const config::Configuration& to) {
  std::set<DeviceID> now;
  for (const auto& d : to.Devices) now.insert(d.DeviceID);
  for (const auto& d : from.Devices) {
    // Only devices that were dropped lose their entries: going from A and B to B alone forgets A.
    // The connection itself is not closed here.
    if (now.contains(d.DeviceID)) continue;
    {
      sync::MutexLock lock(*cur_con_mut_);
      current_connection_.erase(d.DeviceID);
    }
    sync::MutexLock lock(*warning_limiters_mut_);
    warning_limiters_.Forget(d.DeviceID);
  }

  // Held through the NAT step too, so that overlapping commits never both add the service.
  sync::WriteLock lock(*listeners_mut_);
  std::set<std::string> kept;
  for (const std::string& addr : ListenAddresses(to)) {
    // An address that already has a listener keeps it, so a change elsewhere in the configuration
    // does not interrupt it.
    if (listener_map_.contains(addr)) {
      kept.insert(addr);
      continue;
    }
    auto url = ParseURL(addr);
    if (!url) {
      l().Infof("Listener for %s: %v", addr, url.error());
      // A bad address is logged and passed over; the others still get their listeners.
      continue;
    }
    auto factory = getListenerFactory(to, *url);
    if (!factory) {
      if (factory.error() == errDisabled) {
        l().Debugln("Listener for", *url, "is disabled");
      } else {
        l().Infof("Listener for %v: %v", *url, factory.error());
      }
      continue;
    }
    createListener(*factory, *url, addr);
    kept.insert(addr);
  }

  for (auto it = listener_map_.begin(); it != listener_map_.end();) {
    const std::string addr = it->first;
    // The second test is needed for a listener that exists already: when relays are switched off,
    // a relay address still in the list was marked as kept above without asking its factory.
    if (kept.contains(addr) && it->second->Factory()->Enabled(to)) {
      ++it;
      continue;
    }
    l().Debugln("Stopping listener", addr);
    (void)listener_supervisor_->Remove(listener_tokens_[addr]);  // the token is ours: no error
    listener_tokens_.erase(addr);
    it = listener_map_.erase(it);
  }

  // The token doubles as the sign that the service is running, so a commit that leaves the option
  // as it was does nothing here.
  if (to.Options.NATEnabled && !nat_service_token_) {
    l().Debugln("Starting NAT service");
    nat_service_token_ = sup_->Add(nat_service_);
  } else if (!to.Options.NATEnabled && nat_service_token_) {
    l().Debugln("Stopping NAT service");
    (void)sup_->Remove(*nat_service_token_);  // the token is ours: no error
    nat_service_token_.reset();
  }
  return true;
}

// The caller holds listeners_mut_ for writing. Both maps use the address as configured for their
// key, since later commits look it up by that text.
void Service::createListener(const std::shared_ptr<ListenerFactory>& factory, const URL& url,
                             const std::string& address) {
  l().Debugln("Starting listener", url);
  std::shared_ptr<GenericListener> listener =
      factory->New(url, cfg_, tls_cfg_, conns_, nat_service_, clock_);
  // The service owns the listener and the listener owns this callback, so a strong pointer would
  // keep all of them alive for good. A notice after the service is gone is dropped.
  std::weak_ptr<Service> weak = weak_from_this();
  listener->OnAddressesChanged([weak](GenericListener& changed) {
    if (auto self = weak.lock()) self->logListenAddressesChangedEvent(changed);
  });
  listener_map_[address] = listener;
  // Added last, with the callback in place, because the supervisor may start it at once.
  listener_tokens_[address] = listener_supervisor_->Add(listener);
}

// Reads the addresses from the listener passed in and takes no listeners_mut_, so it does not have
// to wait for a commit that holds it.
void Service::logListenAddressesChangedEvent(GenericListener& listener) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["address"] = listener.URI();
  data["lan"] = listener.LANAddresses();
  data["wan"] = listener.WANAddresses();
  events_.Log(events::ListenAddressesChanged, std::move(data));
}

std::vector<std::string> Service::AllAddresses() {
  std::vector<std::string> out;
  sync::ReadLock lock(*listeners_mut_);
  for (const auto& [addr, listener] : listener_map_) {
    for (const URL& u : listener->LANAddresses()) out.push_back(u.String());
    for (const URL& u : listener->WANAddresses()) out.push_back(u.String());
  }
  // A listener may report one address both as LAN and as WAN, as relay listeners do; it appears
  // once in the result.
  return UniqueStrings(out);
}

std::vector<std::string> Service::ExternalAddresses() {
  std::vector<std::string> out;
  sync::ReadLock lock(*listeners_mut_);
  for (const auto& [addr, listener] : listener_map_) {
    for (const URL& u : listener->WANAddresses()) out.push_back(u.String());
  }
  return UniqueStrings(out);
}

nlohmann::ordered_json Service::Status() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  sync::ReadLock lock(*listeners_mut_);
  for (const auto& [addr, listener] : listener_map_) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    // The key is present only when there is an error, so its absence means the listener reports
    // none.
    if (qm::Error err = listener->Error()) entry["error"] = err.message();
    // Made an array from the start, so a listener without addresses shows an empty list and not
    // null.
    nlohmann::ordered_json lan = nlohmann::ordered_json::array();
    for (const URL& u : listener->LANAddresses()) lan.push_back(u.String());
    nlohmann::ordered_json wan = nlohmann::ordered_json::array();
    for (const URL& u : listener->WANAddresses()) wan.push_back(u.String());
    entry["lanAddresses"] = std::move(lan);
    entry["wanAddresses"] = std::move(wan);
    out[addr] = std::move(entry);
  }
  return out;
}

Result<std::shared_ptr<DialerFactory>> Service::getDialerFactory(const config::Configuration& cfg,
                                                                 const URL& url) {
  return Lookup(dialers_, cfg, url);
}

Result<std::shared_ptr<ListenerFactory>> Service::getListenerFactory(
    const config::Configuration& cfg, const URL& url) {
  return Lookup(listeners_, cfg, url);
}

// The priority of the device's connection, or nothing unless the model calls it connected and an
// entry is held for it. A device on a relayed connection gives 200.
std::optional<int> Service::currentPriority(const DeviceID& device) {
  // The model is asked before cur_con_mut_ is taken, so no call into it is made under that lock.
  bool connected = model_->ConnectedTo(device);
  std::shared_ptr<Connection> cur;
  {
    sync::MutexLock lock(*cur_con_mut_);
    if (auto it = current_connection_.find(device); it != current_connection_.end()) {
      cur = it->second;
    }
  }
  if (cur && connected) return cur->Priority();
  return std::nullopt;
}

}  // namespace qm::connections
