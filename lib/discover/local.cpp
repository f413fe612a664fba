/*
 * Announces this device through a beacon and remembers what other devices announce. Two threads do
 * the work from construction on: the send task transmits periodically or on request, and the
 * receive task decodes each packet, filters its addresses, stores them in a bounded cache and logs
 * an event for a new device. A new device also makes the receive task ask the send task for an
 * early announcement, by a flag and an unbuffered channel. Lookups read the same cache from the
 * callers' threads, so it carries its own lock.
 */
#include "discover/local.h"

#include <atomic>
#include <charconv>
#include <deque>
#include <list>
#include <thread>
#include <unordered_set>

#include "discover/announce.h"
#include "discover/lazy.h"
#include "dialer/addr.h"
#include "rand/rand.h"
#include "sync/annotations.h"
#include "sync/basic_mutex.h"
#include "util/chan.h"
#include "util/format.h"
#include "util/url.h"

namespace qm::discover {
namespace {

bool isIPv4(const dialer::IP& ip) { return ip.size() == 4; }

// True for an empty IP as well, since no byte differs from zero.
bool isUnspecified(const dialer::IP& ip) {
  for (uint8_t b : ip) {
    if (b != 0) return false;
  }
  return true;
}

// Five digits at most keep the value within int. from_chars also takes a minus sign, hence the
// lower bound, and the end pointer must reach the end of the text, so "80x" fails.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  return ec == std::errc() && p == port.data() + port.size() && v >= 0 && v <= 65535;
}

// What was heard, per device, bounded: the entry stored longest ago goes first.
class boundedCache {
 public:
  explicit boundedCache(size_t limit) : limit_(limit) {}

  // Storing a known device again removes its old node and appends a new one, so a device that
  // keeps announcing itself moves away from the eviction end.
  void Set(const DeviceID& device, CacheEntry entry) {
    sync::BasicLock lock(mut_);
    auto it = index_.find(device);
    if (it != index_.end()) order_.erase(it->second);
    order_.push_back({device, std::move(entry)});
    index_[device] = std::prev(order_.end());
    // With a limit of 1000, the 1001st device pushes out the front one. The index entry goes first
    // because its key is read from the list node that pop_front destroys.
    while (order_.size() > limit_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
  }
  // Returns a copy, which stays valid when the entry is replaced or evicted later. Reading neither
  // changes the eviction order nor checks the age; callers compare the entry's time themselves.
  std::optional<CacheEntry> Get(const DeviceID& device) const {
    sync::BasicLock lock(mut_);
    auto it = index_.find(device);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
  }
  CacheMap Cache() const {
    sync::BasicLock lock(mut_);
    CacheMap out;
    for (const auto& [device, entry] : order_) out.emplace(device, entry);
    return out;
  }

 private:
  using Order = std::list<std::pair<DeviceID, CacheEntry>>;
  const size_t limit_;
  mutable sync::BasicMutex mut_;
  Order order_ GUARDED_BY(mut_);
  // Holds iterators into order_. List iterators survive changes to other nodes, so only the entry
  // of an erased node has to be replaced or removed with it.
  std::unordered_map<DeviceID, Order::iterator> index_ GUARDED_BY(mut_);
};

// Sender addresses already warned about, bounded: the oldest is forgotten first.
class warnedSet {
 public:
  explicit warnedSet(size_t limit) : limit_(limit) {}
  // True when text was not in the set (and is now).
  bool Insert(const std::string& text) {
    // A repeated text keeps its old place in the queue. Once pushed out by newer ones, the same
    // text counts as new again.
    if (!set_.insert(text).second) return false;
    order_.push_back(text);
    while (order_.size() > limit_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  const size_t limit_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

// Both tasks use the members without holding a lock of the client: what they share is constant,
// atomic, a channel, or locked within the cache.
class localClient final : public FinderService {
 public:
  localClient(const DeviceID& id, std::string name, std::shared_ptr<beacon::Interface> b,
              std::shared_ptr<AddressLister> lister, LocalOptions opts)
      : sup_(std::make_shared<Supervisor>(
            "local", SupervisorSpec{.log = [](const std::string& line) { l().Debugln(line); }})),
        myID_(id),
        addrList_(std::move(lister)),
        name_(std::move(name)),
        beacon_(std::move(b)),
        clock_(opts.clock != nullptr ? *opts.clock : SystemClock()),
        events_(opts.events != nullptr ? *opts.events : events::Default()),
        instanceID_(rand::Int63()),
        cache_(kMaxCachedDevices) {
    sup_->Add(beacon_);
    // Started in the body, when every other member is ready for use. Announcing and listening
    // therefore begin with construction; Serve only runs the supervisor that the beacon was added
    // to.
    recvTask_ = std::jthread([this] { recvAnnouncements(); });
    sendTask_ = std::jthread([this] { sendLocalAnnouncements(); });
  }

  ~localClient() override {
    // The order matters: closing quit_ wakes the send task from its waits, and closing the beacon
    // has to end a blocked Recv or Send. Joining before both are closed could wait forever.
    quit_.Close();
    beacon_->Close();
    recvTask_.join();
    sendTask_.join();
    // As the first member, the supervisor would otherwise be destroyed last, after the client's
    // other members.
    sup_.reset();
  }

  // An unknown or outdated device gives an empty list, not an error. At an age of exactly 90 s the
  // entry no longer answers here, while registerDevice does not yet call the device new.
  LookupResult Lookup(const DeviceID& device) override {
    auto entry = cache_.Get(device);
    if (entry && clock_.Now() - entry->when < CacheLifeTime) return entry->Addresses;
    return std::vector<std::string>{};
  }
  CacheMap Cache() override { return cache_.Cache(); }
  qm::Error Error() override { return beacon_->Error(); }
  std::string String() const override { return name_; }
  void Serve() override { sup_->Serve(); }
  void Stop() override { sup_->Stop(); }

 private:
  std::vector<uint8_t> announcementPkt() {
    Announce ann;
    ann.ID = myID_;
    if (addrList_) ann.Addresses = addrList_->AllAddresses();
    ann.InstanceID = instanceID_;
    return AnnouncementPacket(ann);
  }

  // Each round sends once, then holds off, then waits for a reason to send again. The first packet
  // goes out without waiting for the ticker.
  void sendLocalAnnouncements() {
    Timer ticker(BroadcastInterval, clock_);
    for (;;) {
      // Built anew for every send, so addresses that changed since start are announced too;
      // the instance ID stays that of this run.
      forcePending_.store(false);
      beacon_->Send(announcementPkt());
      bool quit = false, tick = false;
      // A flood of "new" devices must not become a flood of our announcements: requests that
      // come within the hold-off after a send are answered together, at its end.
      Select({Recv(ticker.C(),
                   [&](auto) {
                     // The ticker is re-armed only when it fires. Forced sends leave it alone, so
                     // they do not push back the periodic announcement.
                     ticker.Reset(BroadcastInterval);
                     tick = true;
                   }),
              Recv(quit_, [&](auto) { quit = true; }), Timeout(kForcedSendHoldOff)});
      if (quit) return;
      // A tick during the hold-off ends it early and sends at once; that packet also answers the
      // requests marked so far.
      if (tick || forcePending_.load()) continue;
      Select({Recv(ticker.C(), [&](auto) { ticker.Reset(BroadcastInterval); }),
              Recv(forcedBcastTick_, [](auto) {}), Recv(quit_, [&](auto) { quit = true; })});
      if (quit) return;
    }
  }

  // Packets are handled one after another on this thread. That is why the warned set needs no
  // lock, and why nothing else stores between the Get and the Set of registerDevice. An empty
  // result from the beacon ends the task.
  void recvAnnouncements() {
    warnedSet warned(kMaxWarnedSenders);
    for (;;) {
      auto r = beacon_->Recv();
      if (!r) return;
      handle(*r, warned);
    }
  }

  void handle(const beacon::recv& r, warnedSet& warned) {
    const std::string src = r.src.String();
    // The magic takes the first four bytes, so anything shorter must be turned away before they
    // are read.
    if (r.data.size() < 4) {
      l().Debugf("discover: short packet from %s", src);
      return;
    }
    // The first byte is the most significant: 01 02 03 04 becomes 0x01020304.
    const uint32_t magic = uint32_t{r.data[0]} << 24 | uint32_t{r.data[1]} << 16 |
                           uint32_t{r.data[2]} << 8 | uint32_t{r.data[3]};
    switch (magic) {
      case Magic: {
        Announce pkt;
        if (qm::Error err = pkt.Unmarshal(std::span(r.data).subspan(4))) {
          l().Debugf("discover: Failed to unmarshal local announcement from %s:\n%s", src,
                     lazyText{[&] { return hexDump(r.data); }});
          return;
        }
        l().Debugf("discover: Received local announcement from %s for %s", src, pkt.ID);
        // Our own broadcast can come back to us. Leaving here keeps this device out of its own
        // cache and stops it from answering itself.
        if (pkt.ID == myID_) return;
        if (registerDevice(r.src, pkt)) {
          // Taken only when the send task waits for it right now; otherwise the send task
          // sees the pending mark when its hold-off ends.
          forcePending_.store(true);
          forcedBcastTick_.TrySend(clock_.Now());
        }
        return;
      }
      case v13Magic:
        if (warned.Insert(src)) {
          l().Warnf(
              "Incompatible (v0.13) local discovery packet from %v - upgrade that device to "
              "connect",
              src);
        }
        return;
      default:
        l().Debugf("discover: Incorrect magic %x from %s", magic, src);
    }
  }

  bool registerDevice(const beacon::UDPAddr& src, const Announce& ann) {
    const Clock::TimePoint now = clock_.Now();
    // Read before the Set below replaces it. Heard at 0 s with instance 5, a device is not new at
    // 30 s with 5, but is new with 6, or when 91 s have passed since it was last heard.
    auto old = cache_.Get(ann.ID);
    const bool isNew =
        !old || now - old->when > CacheLifeTime || old->instanceID != ann.InstanceID;
    l().Debugln("discover: Registering addresses for", ann.ID);
    std::vector<std::string> validAddresses = acceptedAddresses(ann.Addresses, src);
    CacheEntry entry;
    entry.Addresses = validAddresses;
    entry.when = now;
    entry.found = true;
    entry.instanceID = ann.InstanceID;
    // Stored even when no address was usable, so the device still counts as known. This comes
    // before the event, so whoever reacts to the event can already look the device up.
    cache_.Set(ann.ID, std::move(entry));
    if (isNew) {
      events_.Log(events::DeviceDiscovered,
                  events::Data{{"device", ann.ID.String()}, {"addrs", validAddresses}});
    }
    return isNew;
  }

  std::shared_ptr<Supervisor> sup_;
  const DeviceID myID_;
  std::shared_ptr<AddressLister> addrList_;
  const std::string name_;
  std::shared_ptr<beacon::Interface> beacon_;
  // The clock and the logger are only referenced and must outlive the client, whose threads use
  // them until they are joined.
  Clock& clock_;
  events::Logger& events_;
  const int64_t instanceID_;
  Chan<Clock::TimePoint> forcedBcastTick_;  // unbuffered
  // Set by the receive task, cleared by the send task before each send. Being a single flag, it
  // turns many requests into one.
  std::atomic<bool> forcePending_{false};
  Chan<std::monostate> quit_;
  boundedCache cache_;
  std::jthread recvTask_;
  std::jthread sendTask_;
};

}  // namespace

std::vector<std::string> acceptedAddresses(const std::vector<std::string>& announced,
                                           const beacon::UDPAddr& sender) {
  std::vector<std::string> out;
  // The limit counts announced entries, not accepted ones: with 40 entries the last 8 are not
  // looked at, even if earlier ones were dropped.
  const size_t n = std::min(announced.size(), kMaxAnnouncedAddresses);
  for (size_t i = 0; i < n; i++) {
    const std::string& addr = announced[i];
    if (addr.size() > kMaxAddressLength) continue;
    auto u = util::ParseURL(addr);
    if (!u) continue;
    auto hp = dialer::SplitHostPort(u->Host);
    if (!hp || !validPort(hp->second)) continue;
    const std::string& host = hp->first;
    std::optional<dialer::IP> ip;
    if (!host.empty()) {
      // A name is kept as written: resolving it here would let any sender stall this task.
      std::string literal = host.substr(0, host.find('%'));
      // A zone is cut off for parsing only: fe80::1%eth0 is tested as fe80::1. Without a % the
      // search gives npos and the whole host is used.
      ip = dialer::ParseIP(literal);
      if (!ip) {
        out.push_back(addr);
        l().Debugf("discover: Accepted address %q verbatim", addr);
        continue;
      }
    }
    if (ip && !isUnspecified(*ip)) {
      out.push_back(addr);
      l().Debugf("discover: Accepted address %q verbatim", addr);
      continue;
    }
    // No host, or an unspecified one: the sender's IP stands in.
    if (sender.IP.size() != 4 && sender.IP.size() != 16) continue;
    // These schemes fix the address family, so the sender's IP can fill in only when it belongs to
    // that family. Plain tcp takes either.
    if (u->Scheme == "tcp4" && !isIPv4(sender.IP)) continue;
    if (u->Scheme == "tcp6" && isIPv4(sender.IP)) continue;
    std::string senderHost = dialer::IPString(sender.IP);
    if (!sender.Zone.empty()) senderHost += "%" + sender.Zone;
    util::URL completed = *u;
    completed.Host = dialer::JoinHostPort(senderHost, hp->second);
    std::string text = completed.String();
    l().Debugf("discover: Reconstructed URL is %q", text);
    l().Debugf("discover: Replaced address %v in %q to get %q",
               lazyText{[&] { return ip ? dialer::IPString(*ip) : std::string("<nil>"); }}, addr,
               text);
    out.push_back(std::move(text));
  }
  return out;
}

std::string hexDump(std::span<const uint8_t> data) {
  std::string out;
  // A short last row is padded with three blanks for each absent byte, so its character column
  // lines up with the rows above. Empty data gives an empty string.
  for (size_t off = 0; off < data.size(); off += 16) {
    out += Sprintf("%08x ", off);
    std::string chars;
    for (size_t i = 0; i < 16; i++) {
      if (i == 8) out += ' ';
      if (off + i < data.size()) {
        const uint8_t b = data[off + i];
        out += Sprintf(" %02x", b);
        chars += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
      } else {
        out += "   ";
      }
    }
    out += "  |" + chars + "|\n";
  }
  return out;
}

// Bad addresses are reported before a client exists, so no thread is started for them. With
// beacon_override set, addr is still checked and still decides the client's name.
Result<std::shared_ptr<FinderService>> NewLocal(const DeviceID& id, const std::string& addr,
                                                std::shared_ptr<AddressLister> lister,
                                                LocalOptions options) {
  auto hp = dialer::SplitHostPort(addr);
  if (!hp) return Unexpected(hp.error());
  std::string name;
  std::shared_ptr<beacon::Interface> b = options.beacon_override;
  if (hp->first.empty()) {
    name = "IPv4 local";
    int port = 0;
    const std::string& p = hp->second;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || p.empty()) {
      return Unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", p));
    }
    if (!b) b = beacon::NewBroadcast(port, options.beacon);
  } else {
    name = "IPv6 local";
    if (!b) b = beacon::NewMulticast(addr, options.beacon);
  }
  return std::shared_ptr<FinderService>(
      std::make_shared<localClient>(id, std::move(name), std::move(b), std::move(lister),
                                    std::move(options)));
}

}  // namespace qm::discover
