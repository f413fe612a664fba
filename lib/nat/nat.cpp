/*
 * Keeps port mappings open on the NAT gateways that the providers discover. NewMapping only lists
 * a mapping and arms a timer; the loop in Serve takes each firing and runs process, which
 * discovers gateways, renews or drops the addresses held, acquires those lacking and tells the
 * mapping's subscribers. The service's mut_ guards the list of mappings, each mapping's own mut_
 * guards its addresses, and the timer has a separate lock; where they nest, the service's lock is
 * taken first. A run ended by Stop leaves the listed mappings without addresses, and Serve may
 * then be called again.
 */
#include "nat/nat.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "util/errors.h"
#include "util/format.h"

namespace qm::nat {

namespace {

const logger::Logger& l() {
  static const logger::Logger fl =
      logger::NewPackageFacility("nat", "NAT discovery and port mapping");
  return fl;
}
// Registered when the program starts, so the facility is listed from the beginning.
[[maybe_unused]] const logger::Logger& registered = l();

// The lock and the list are function-local statics, so a provider that registers from a global's
// constructor finds both built, whatever order the files are initialised in.
std::mutex& providersMu() {
  static std::mutex mu;
  return mu;
}
// Callers hold providersMu for as long as they use the reference.
std::vector<DiscoverFunc>& providerList() {
  static std::vector<DiscoverFunc> list;
  return list;
}

// The 4-byte form of an IPv4 address given in 16 bytes (::ffff:a.b.c.d).
IP normalized(const IP& ip) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(kMapped, kMapped + 12, ip.begin())) {
    return IP(ip.begin() + 12, ip.end());
  }
  return ip;
}

std::string ipText(const IP& ip) { return ip.empty() ? "<nil>" : dialer::IPString(normalized(ip)); }

std::string describe(int port) { return Sprintf("quillmere-%d", port); }

// Time to the next cycle when the configured renewal interval is zero or negative.
constexpr auto kDefaultWait = std::chrono::minutes(30);

}  // namespace

bool IPEqual(const IP& a, const IP& b) { return normalized(a) == normalized(b); }

// An empty IP counts as unspecified too, since all_of holds for no bytes.
bool IPUnspecified(const IP& ip) {
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

std::string Address::String() const {
  return dialer::JoinHostPort(ip.empty() ? "0.0.0.0" : dialer::IPString(normalized(ip)),
                              std::to_string(port));
}

void RegisterProvider(DiscoverFunc discover) {
  std::lock_guard lock(providersMu());
  providerList().push_back(std::move(discover));
}

// Returns a copy made under the lock. A Service takes its list when it is built, so a provider
// registered later does not reach it.
std::vector<DiscoverFunc> Providers() {
  std::lock_guard lock(providersMu());
  return providerList();
}

// ---- Mapping

Mapping::Mapping(nat::Protocol protocol, nat::Address address)
    : protocol_(std::move(protocol)), address_(std::move(address)), mut_(sync::NewRWMutex()) {}

void Mapping::OnChanged(MappingChangeSubscriber subscriber) {
  sync::WriteLock lock(*mut_);
  subscribers_.push_back(std::move(subscriber));
}

// Holds at most one address per gateway, in the order of the gateway IDs.
std::vector<nat::Address> Mapping::ExternalAddresses() const {
  sync::ReadLock lock(*mut_);
  std::vector<nat::Address> out;
  out.reserve(ext_addresses_.size());
  for (const auto& [id, a] : ext_addresses_) out.push_back(a);
  return out;
}

std::string Mapping::String() const { return protocol_ + " " + address_.String(); }

std::map<std::string, nat::Address> Mapping::addressMap() const {
  sync::ReadLock lock(*mut_);
  return ext_addresses_;
}

void Mapping::setAddress(const std::string& id, const nat::Address& address) {
  sync::WriteLock lock(*mut_);
  auto it = ext_addresses_.find(id);
  // An unchanged address returns early, so the log line appears only for a new or different one.
  if (it != ext_addresses_.end() && it->second.Equal(address)) return;
  l().Infof("New NAT port mapping: external %s address %s to local address %s.", protocol_, address,
            address_);
  ext_addresses_[id] = address;
}

void Mapping::removeAddress(const std::string& id) {
  sync::WriteLock lock(*mut_);
  auto it = ext_addresses_.find(id);
  if (it == ext_addresses_.end()) return;
  l().Infof("Removing NAT port mapping: external %s address %s, NAT %q is no longer available.",
            protocol_, it->second, id);
  ext_addresses_.erase(it);
}

void Mapping::clearAddresses() {
  std::vector<nat::Address> removed;
  {
    sync::WriteLock lock(*mut_);
    for (const auto& [id, a] : ext_addresses_) {
      l().Debugf("Clearing mapping %s: ID: %s Address: %s", *this, logger::Quoted(id), a);
      removed.push_back(a);
    }
    ext_addresses_.clear();
    // The zero time makes process treat the mapping as due in the next cycle that sees it.
    expires_ = TimePoint{};
  }
  // Called after the lock's scope has ended, because notify takes mut_ itself.
  if (!removed.empty()) notify({}, removed);
}

// Counts itself in calls_ while subscribers run, so unsubscribeAll can wait for it. A subscriber
// must not remove this same mapping: RemoveMapping would wait for the very call it was made from.
void Mapping::notify(const std::vector<nat::Address>& added,
                     const std::vector<nat::Address>& removed) {
  {
    std::lock_guard lock(calls_mu_);
    if (unsubscribed_) return;
    calls_++;
  }
  // A destructor does the counting down, so a subscriber that throws cannot leave unsubscribeAll
  // waiting for good.
  struct Done {
    Mapping& m;
    ~Done() {
      std::lock_guard lock(m.calls_mu_);
      if (--m.calls_ == 0) m.calls_done_.notify_all();
    }
  } done{*this};
  std::vector<MappingChangeSubscriber> subs;
  {
    sync::ReadLock lock(*mut_);
    // Subscribers are called on a copy with mut_ released, so they may read ExternalAddresses or
    // add a subscriber.
    subs = subscribers_;
  }
  for (const auto& s : subs) s(*this, added, removed);
}

// Sets the flag before waiting: notify checks it under the same lock, so calls_ can only fall from
// here on.
void Mapping::unsubscribeAll() {
  std::unique_lock lock(calls_mu_);
  unsubscribed_ = true;
  calls_done_.wait(lock, [&] { return calls_ == 0; });
}

bool Mapping::validGateway(const IP& gateway_local_ip) const {
  if (IPUnspecified(address_.ip) || IPUnspecified(gateway_local_ip)) return true;
  return IPEqual(address_.ip, gateway_local_ip);
}

Mapping::TimePoint Mapping::expires() const {
  sync::ReadLock lock(*mut_);
  return expires_;
}

void Mapping::setExpires(TimePoint t) {
  sync::WriteLock lock(*mut_);
  expires_ = t;
}

// ---- port choice

uint64_t Hash(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Spreads the one seed over the four state words with SplitMix64, so that close seeds still start
// far apart.
PortRand::PortRand(uint64_t seed) {
  for (uint64_t& s : s_) {
    seed += 0x9e3779b97f4a7c15ULL;
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    s = z ^ (z >> 31);
  }
}

// One step of xoshiro256**. The result is taken from the state before it is advanced, and the
// order of the xors matters, as later ones use words already changed.
uint64_t PortRand::Next() {
  auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Needs n above zero. The threshold is 2^64 mod n: for n = 10 it is 6, so draws 0 to 5 are thrown
// away and the count of those left is a multiple of 10.
uint64_t PortRand::Below(uint64_t n) {
  // Rejecting the short top range keeps every value equally likely.
  const uint64_t threshold = (0 - n) % n;
  for (;;) {
    uint64_t r = Next();
    if (r >= threshold) return r % n;
  }
}

// The same device, internal port and gateway give the same list each time, so a restarted program
// asks for the same ports in the same order.
std::vector<int> CandidatePorts(protocol::ShortID short_id, int internal_port,
                                std::string_view gateway_id, int count) {
  // Signed 64-bit sum with wrap-around, done in unsigned arithmetic where wrapping is defined.
  const uint64_t seed = short_id.value +
                        static_cast<uint64_t>(static_cast<int64_t>(internal_port)) +
                        Hash(gateway_id);
  PortRand rnd(seed);
  std::vector<int> out;
  // Below returns 0 to 64510 here, so ports run from 1024 to 65534. Repeats within the list are
  // possible.
  for (int i = 0; i < count; i++) out.push_back(1024 + static_cast<int>(rnd.Below(65535 - 1024)));
  return out;
}

// ---- Service

Service::Service(const protocol::DeviceID& id, std::shared_ptr<config::Wrapper> cfg,
                 ServiceOptions options)
    : id_(id),
      cfg_(std::move(cfg)),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      providers_(options.providers ? *options.providers : Providers()),
      on_cycle_(std::move(options.on_cycle)),
      mut_(sync::NewRWMutex()) {}

Service::~Service() { stopTimer(); }

std::shared_ptr<Service> NewService(const protocol::DeviceID& id,
                                    std::shared_ptr<config::Wrapper> cfg, ServiceOptions options) {
  return std::make_shared<Service>(id, std::move(cfg), std::move(options));
}

// Replaces any earlier arming, so at most one firing is pending. The callback holds the timer
// weakly and does not keep it alive.
void Service::resetTimer(Duration d) {
  std::lock_guard lock(timer_->mu);
  if (timer_->id != 0) clock_.Cancel(timer_->id);
  timer_->ch.TryRecv();  // a firing of the earlier arming not yet taken
  const uint64_t gen = ++timer_->gen;
  timer_->id = clock_.AfterFunc(d, [t = std::weak_ptr<Timer>(timer_), gen] {
    auto timer = t.lock();
    if (!timer) return;
    std::lock_guard lock(timer->mu);
    // Cancel can come too late for a callback already waiting for the lock. Its number is then
    // behind: if it was armed as 4 and the timer is now at 5, it sends nothing.
    if (gen == timer->gen) timer->ch.TrySend({});
  });
}

void Service::stopTimer() {
  std::lock_guard lock(timer_->mu);
  if (timer_->id != 0) clock_.Cancel(timer_->id);
  timer_->id = 0;
  // Turns away a callback that had already started, so nothing from this run fires in the next.
  ++timer_->gen;
  timer_->ch.TryRecv();
}

std::shared_ptr<Mapping> Service::NewMapping(const Protocol& protocol, const IP& ip, int port) {
  auto m = std::make_shared<Mapping>(protocol, Address{ip, port});
  sync::WriteLock lock(*mut_);
  mappings_.push_back(m);
  // Each call arms the timer afresh, so mappings made within a second of each other share one
  // cycle.
  resetTimer(std::chrono::seconds(1));
  return m;
}

void Service::RemoveMapping(const std::shared_ptr<Mapping>& mapping) {
  sync::WriteLock lock(*mut_);
  auto it = std::find(mappings_.begin(), mappings_.end(), mapping);
  if (it == mappings_.end()) return;
  (*it)->clearAddresses();
  // A cycle that took the mapping before this may be telling its subscribers of a renewal
  // right now: that call ends before the registrant is told it may go, and none follows.
  (*it)->unsubscribeAll();
  *it = std::move(mappings_.back());
  // The last entry has filled the gap, so removal does not keep the list's order.
  mappings_.pop_back();
}

void Service::Serve() {
  // A run that its Stop did not end in time (a cycle in a slow gateway request) would share the
  // timer with this one and reset its stop signal when it ends.
  std::lock_guard run(run_mu_);
  bool detected_logged = false;
  Chan<std::monostate> stop;
  {
    sync::WriteLock lock(*mut_);
    // The check and the setting of stop_ share one write lock, so a Stop either is found here or
    // finds the run's channel.
    if (stop_pending_.exchange(false)) return;
    resetTimer(Duration::zero());
    stop_ = stop;
    stopped_ = false;
  }
  for (;;) {
    bool stopping = false;
    Select({
        Recv(timer_->ch,
             [&](auto) {
               const int n = process();
               if (on_cycle_) on_cycle_(n);
               // A result of -1 means that no discovery took place, so the message waits for the
               // first cycle that looked for gateways, even if it found none.
               if (n != -1 && !detected_logged) {
                 detected_logged = true;
                 l().Infoln("Detected", n, n == 1 ? "NAT device" : "NAT devices");
               }
             }),
        Recv(stop, [&](auto) { stopping = true; }),
    });
    if (stopping) break;
  }
  stopTimer();
  {
    sync::ReadLock lock(*mut_);
    // Subscribers run here with the service's lock held, so they must not call NewMapping or
    // RemoveMapping, which need it for writing.
    for (const auto& m : mappings_) m->clearAddresses();
  }
  sync::WriteLock lock(*mut_);
  // Before this a further Stop finds stopped_ set, afterwards it finds stop_ empty; either way it
  // is kept for the next run.
  stop_.reset();
}

// Only signals the run; it does not wait for Serve to return.
void Service::Stop() {
  sync::ReadLock lock(*mut_);
  // No run, or only one that is ending already: the Stop is for the run that starts next.
  if (!stop_ || stopped_) {
    stop_pending_ = true;
    return;
  }
  // The read lock lets two Stops in together, and the exchange lets just one close the channel.
  // The flag is set before the close so that a cycle under way sees it at its next check.
  if (stopped_.exchange(true)) return;
  stop_->Close();
}

int Service::process() {
  const config::OptionsConfiguration opts = cfg_->Options();
  const Duration renewal = std::chrono::minutes(opts.NATRenewalM);
  // A negative interval would fire the timer at once, over and over.
  Duration wait = opts.NATRenewalM > 0 ? renewal : Duration(kDefaultWait);
  const auto now = clock_.Now();

  std::vector<std::shared_ptr<Mapping>> due, not_due;
  {
    sync::ReadLock lock(*mut_);
    for (const auto& m : mappings_) {
      const auto expires = m->expires();
      // The timer fires when the earliest mapping expires; that mapping is due then.
      if (expires == Mapping::TimePoint{} || expires <= now) {
        due.push_back(m);
      } else {
        not_due.push_back(m);
        // With an interval of 60 minutes and a mapping that expires in 10, the wait becomes 10
        // minutes.
        wait = std::min<Duration>(wait, expires - now);
      }
    }
    // Armed under the lock of the scan: NewMapping needs the write lock, so its one-second arming
    // comes either before the scan, which then sees the mapping, or after this one and replaces
    // it.
    resetTimer(wait);
  }
  if (due.empty()) return -1;

  const Devices devices = discoverAll(renewal, std::chrono::seconds(opts.NATTimeoutS));
  // A stop ends the cycle between gateway requests, each bounded by its own time-out; what is
  // left undone is due again at the next run.
  for (const auto& m : due) {
    if (stopped_) break;
    updateMapping(*m, devices, true, opts);
  }
  for (const auto& m : not_due) {
    if (stopped_) break;
    updateMapping(*m, devices, false, opts);
  }
  return static_cast<int>(devices.size());
}

// One thread per provider feeds the channel and a single collector fills the map, so the map needs
// no lock. If two providers report the same ID, the device received last stays.
Service::Devices Service::discoverAll(Duration renewal, Duration timeout) {
  Chan<std::shared_ptr<Device>> handover;
  Devices found;
  std::jthread collector([&] {
    while (auto d = handover.Recv()) found[(*d)->ID()] = *d;
  });
  {
    std::vector<std::jthread> tasks;
    for (const auto& discover : providers_) {
      tasks.emplace_back([&, discover] {
        for (auto& d : discover(renewal, timeout)) {
          if (d) handover.Send(d);
        }
      });
    }
  }  // every provider has ended
  // Closed only once the senders have ended; this is what lets the collector leave its loop and be
  // joined.
  handover.Close();
  collector.join();
  return found;
}

void Service::updateMapping(Mapping& mapping, const Devices& devices, bool renew,
                            const config::OptionsConfiguration& opts) {
  mapping.setExpires(AddSaturating(clock_.Now(), std::chrono::minutes(opts.NATRenewalM)));
  const Duration lease = std::chrono::minutes(opts.NATLeaseM);
  // One snapshot for both steps: a gateway whose renewal failed just now is not acquired again
  // in the same cycle, which bounds a cycle to 11 requests per mapping and gateway.
  const auto existing = mapping.addressMap();
  std::vector<Address> added, removed;
  verifyExistingMappings(mapping, existing, devices, renew, lease, added, removed);
  acquireNewMappings(mapping, existing, devices, lease, added);
  if (!added.empty() || !removed.empty()) mapping.notify(added, removed);
}

// Walks the snapshot while changing the mapping itself. An address whose gateway was not
// discovered is dropped even without renew; the rest are touched only when renew is set.
void Service::verifyExistingMappings(Mapping& mapping,
                                     const std::map<std::string, Address>& existing,
                                     const Devices& devices, bool renew, Duration lease,
                                     std::vector<Address>& added, std::vector<Address>& removed) {
  for (const auto& [id, old] : existing) {
    auto it = devices.find(id);
    if (it == devices.end()) {
      mapping.removeAddress(id);
      removed.push_back(old);
      continue;
    }
    if (!renew) continue;
    Device& dev = *it->second;
    const IP local = dev.GetLocalIPAddress();
    if (!mapping.validGateway(local)) {
      l().Debugf("Skipping %s for %s because of IP mismatch. %s != %s", logger::Quoted(id), mapping,
                 ipText(mapping.Address().ip), ipText(local));
      // The address is kept here, neither renewed nor reported as removed.
      continue;
    }
    l().Debugf("Renewing %s -> %s mapping on %s", mapping, old, logger::Quoted(id));
    auto got = tryNATDevice(dev, mapping.Address().port, old.port, lease);
    if (!got) {
      l().Debugf("Failed to renew %s -> %s mapping on %s", mapping, old, logger::Quoted(id));
      mapping.removeAddress(id);
      removed.push_back(old);
      continue;
    }
    l().Debugf("Renewed %s -> %s mapping on %s", mapping, old, logger::Quoted(id));
    // A gateway may answer with another port or IP. If 4000 becomes 5000, subscribers get the old
    // address as removed and the new one as added.
    if (!got->Equal(old)) {
      mapping.removeAddress(id);
      mapping.setAddress(id, *got);
      removed.push_back(old);
      added.push_back(*got);
    }
  }
}

void Service::acquireNewMappings(Mapping& mapping, const std::map<std::string, Address>& existing,
                                 const Devices& devices, Duration lease,
                                 std::vector<Address>& added) {
  for (const auto& [id, dev] : devices) {
    // Also passes over a gateway whose address was dropped a moment ago, as the snapshot still
    // lists it; the next cycle may try it again.
    if (existing.contains(id)) continue;
    const IP local = dev->GetLocalIPAddress();
    if (!mapping.validGateway(local)) {
      l().Debugf("Skipping %s for %s because of IP mismatch. %s != %s", logger::Quoted(id), mapping,
                 ipText(mapping.Address().ip), ipText(local));
      continue;
    }
    l().Debugf("Acquiring %s mapping on %s", mapping, logger::Quoted(id));
    // A previous port of 0 means there is none to ask for first.
    auto got = tryNATDevice(*dev, mapping.Address().port, 0, lease);
    if (!got) {
      l().Debugf("Failed to acquire %s mapping on %s", mapping, logger::Quoted(id));
      continue;
    }
    l().Debugf("Acquired %s -> %s mapping on %s", mapping, *got, logger::Quoted(id));
    mapping.setAddress(id, *got);
    added.push_back(*got);
  }
}

Result<Address> Service::tryNATDevice(Device& device, int internal_port, int previous_port,
                                      Duration lease) {
  const std::string id = device.ID();
  std::optional<int> mapped;
  if (previous_port != 0) {
    auto r =
        device.AddPortMapping(TCP, internal_port, previous_port, describe(previous_port), lease);
    if (r) {
      // The port the device returns is used, as it need not be the one requested.
      mapped = *r;
    } else {
      l().Debugln("Error extending lease on", logger::Quoted(id), logger::Quoted(r.error()));
    }
  }
  // Reached for a new mapping and also when the old port was refused, so a renewal can end on a
  // different port.
  if (!mapped) {
    Error last;
    for (int port : CandidatePorts(id_.Short(), internal_port, id, 10)) {
      if (stopped_) return Unexpected(ErrClosed);
      auto r = device.AddPortMapping(TCP, internal_port, port, describe(port), lease);
      if (r) {
        mapped = *r;
        break;
      }
      last = r.error();
      l().Debugln("Error getting new lease on", logger::Quoted(id), logger::Quoted(last));
    }
    if (!mapped) return Unexpected(last);
  }
  auto ext = device.GetExternalIPAddress();
  if (!ext) {
    l().Debugln("Error getting external ip on", logger::Quoted(id), logger::Quoted(ext.error()));
    // The port is mapped already, so the address is returned with an empty IP instead of an error;
    // Address::String shows it as 0.0.0.0.
    return Address{{}, *mapped};
  }
  return Address{*ext, *mapped};
}

}  // namespace qm::nat
