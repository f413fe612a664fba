/*
 * Asks a list of finders for a device's addresses, remembers each finder's latest answer in a
 * cache of its own, and merges the results into one ordered list. A lookup first tries the cached
 * record, goes to the finder when that record is too old, and stores whatever comes back, failures
 * included. Records are shared as pointers to constant entries, so a reader can go on using one
 * after another thread has replaced it. One read-write lock guards the list of finders and caches,
 * and each cache shard has its own mutex.
 */
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "discover/discover.h"
#include "discover/lazy.h"
#include "sync/annotations.h"
#include "sync/basic_mutex.h"
#include "sync/sync.h"
#include "util/format.h"
#include "util/utils.h"

namespace qm::discover {

const logger::Logger& l() {
  static const logger::Logger fl = logger::NewPackageFacility("discover", "Remote device discovery");
  return fl;
}
namespace {
// Registered when the program starts, so the facility is listed before anything has run.
[[maybe_unused]] const logger::Logger& kRegistered = l();

// The zero time means "not set" and prints as 0; other times print as the duration since the
// clock's epoch, not as a date.
std::string timeText(Clock::TimePoint t) {
  if (t == Clock::TimePoint{}) return "0";
  return FormatDuration(t.time_since_epoch());
}
}  // namespace

std::string CacheEntry::String() const {
  return Sprintf("{Addresses:%v when:%s found:%v validUntil:%s instanceID:%d}",
                 FormatList(Addresses), timeText(when), found, timeText(validUntil), instanceID);
}

void to_json(nlohmann::json& j, const CacheEntry& e) { j = {{"addresses", e.Addresses}}; }
void to_json(nlohmann::ordered_json& j, const CacheEntry& e) {
  j = nlohmann::ordered_json{{"addresses", e.Addresses}};
}

struct cache::Shard {
  mutable sync::BasicMutex mut;
  std::unordered_map<DeviceID, std::shared_ptr<const CacheEntry>> entries GUARDED_BY(mut);
};

cache::cache() : shards_(std::make_unique<Shard[]>(kShards)) {}
cache::~cache() = default;

cache::Shard& cache::shard(const DeviceID& device) const {
  // Mixed, so that IDs alike in their first bytes still spread over the shards.
  const uint64_t h = std::hash<DeviceID>()(device) * 0x9E3779B97F4A7C15ull;
  // The shift leaves the top five bits, 0 to 31, and the remainder brings them into 0 to 15: 21
  // becomes shard 5.
  return shards_[(h >> 59) % kShards];
}

void cache::Set(const DeviceID& device, CacheEntry entry) {
  Set(device, std::make_shared<const CacheEntry>(std::move(entry)));
}

void cache::Set(const DeviceID& device, std::shared_ptr<const CacheEntry> entry) {
  Shard& s = shard(device);
  std::shared_ptr<const CacheEntry> old;  // freed outside the lock
  sync::BasicLock lock(s.mut);
  // The pointer is passed as a copy here, because it is still needed when the device already has
  // an entry. In that case the old entry moves to `old`, which is declared before the lock and
  // therefore destroyed after it is released.
  auto [it, inserted] = s.entries.try_emplace(device, entry);
  if (!inserted) old = std::exchange(it->second, std::move(entry));
}

std::shared_ptr<const CacheEntry> cache::Get(const DeviceID& device) const {
  Shard& s = shard(device);
  sync::BasicLock lock(s.mut);
  auto it = s.entries.find(device);
  if (it == s.entries.end()) return nullptr;
  return it->second;
}

// Shards are locked one after another, so the result is not a picture of a single moment: a Set on
// another shard may fall in between.
CacheMap cache::Cache() const {
  CacheMap out;
  for (size_t i = 0; i < kShards; i++) {
    sync::BasicLock lock(shards_[i].mut);
    for (const auto& [device, entry] : shards_[i].entries) out.emplace(device, *entry);
  }
  return out;
}

// Copies only the pointers, which keeps the time under each lock short even when entries hold long
// address lists.
std::vector<std::pair<DeviceID, std::shared_ptr<const CacheEntry>>> cache::Snapshot() const {
  std::vector<std::pair<DeviceID, std::shared_ptr<const CacheEntry>>> out;
  for (size_t i = 0; i < kShards; i++) {
    sync::BasicLock lock(shards_[i].mut);
    out.insert(out.end(), shards_[i].entries.begin(), shards_[i].entries.end());
  }
  return out;
}

size_t cache::Size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; i++) {
    sync::BasicLock lock(shards_[i].mut);
    n += shards_[i].entries.size();
  }
  return n;
}

namespace {

struct cachedFinder {
  std::shared_ptr<Finder> finder;
  Clock::Duration cacheTime;
  Clock::Duration negCacheTime;
  int priority;
};

struct prioritizedAddress {
  int priority;
  const std::string* addr;  // into an entry the lookup holds
};

// Sorted by priority, then byte-wise by address; each address kept at its first place. An answer
// may repeat one address many times, so duplicates go by sorting, never by a search per address.
std::vector<std::string> uniqueSortedAddrs(std::vector<prioritizedAddress> list) {
  // For (2,b) (2,a) (0,z) (0,a) the first sort gives a0 a2 b2 z0, the erase drops a2, and this
  // order then gives a, z, b. The erase keeps the first of equal neighbours, so the first sort
  // must put the lowest priority in front.
  auto byPriority = [](const prioritizedAddress& a, const prioritizedAddress& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return *a.addr < *b.addr;
  };
  // Each address once, at its best priority.
  std::sort(list.begin(), list.end(), [](const prioritizedAddress& a, const prioritizedAddress& b) {
    if (*a.addr != *b.addr) return *a.addr < *b.addr;
    return a.priority < b.priority;
  });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const prioritizedAddress& a, const prioritizedAddress& b) {
                           return *a.addr == *b.addr;
                         }),
             list.end());
  std::sort(list.begin(), list.end(), byPriority);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& pa : list) out.push_back(*pa.addr);
  return out;
}

auto name(const cachedFinder& f) {
  // Captures a plain pointer, so the result may be used only while the finder is alive.
  return lazyText{[p = f.finder.get()] { return p->String(); }};
}

class cachingMux final : public CachingMux {
 public:
  explicit cachingMux(Clock& clock)
      : clock_(clock),
        sup_(std::make_shared<Supervisor>(
            "discover.cachingMux",
            SupervisorSpec{.log = [](const std::string& line) { l().Debugln(line); }})),
        mut_(sync::NewRWMutex()) {}

  void Add(std::shared_ptr<Finder> finder, Clock::Duration cache_time,
           Clock::Duration neg_cache_time, int priority) override {
    {
      sync::WriteLock lock(*mut_);
      // Finder and cache are appended under one write lock, because readers pair them by index.
      // The supervisor is called after the lock is released.
      finders_.push_back({finder, cache_time, neg_cache_time, priority});
      caches_.push_back(std::make_unique<cache>());
    }
    if (auto svc = std::dynamic_pointer_cast<Service>(finder)) sup_->Add(svc);
  }

  LookupResult Lookup(const DeviceID& device) override {
    std::vector<prioritizedAddress> pas;
    // The entries whose addresses pas points into; a handful per lookup.
    std::vector<std::shared_ptr<const CacheEntry>> held;
    held.reserve(4);
    {
      sync::ReadLock lock(*mut_);
      // Taken once, so that all cached records in this lookup are judged against the same moment.
      const Clock::TimePoint now = clock_.Now();
      for (size_t i = 0; i < finders_.size(); i++) {
        const cachedFinder& finder = finders_[i];
        cache& c = *caches_[i];
        if (auto entry = c.Get(device)) {
          // The comparison is strict: with a cache time of 0, a record of age 0 is already too old
          // and the finder is asked again.
          if (entry->found && now - entry->when < finder.cacheTime) {
            l().Debugln("cached discovery entry for", device, "at", name(finder));
            l().Debugln("  cache:", *entry);
            for (const auto& addr : entry->Addresses) pas.push_back({finder.priority, &addr});
            // Moving the shared pointer leaves the entry where it is, so the addresses collected
            // above stay valid even if another thread replaces the cached record.
            held.push_back(std::move(entry));
            continue;
          }
          // Either limit is enough, so a finder's own period can lengthen the wait but not shorten
          // it: with a negative cache time of 1 minute, a failure valid for 30 seconds is still
          // kept for the full minute.
          if (!entry->found &&
              (now < entry->validUntil || now - entry->when < finder.negCacheTime)) {
            l().Debugln("negative cache entry for", device, "at", name(finder), "valid until",
                        lazyText{[&] { return timeText(entry->when + finder.negCacheTime); }},
                        "or", lazyText{[&] { return timeText(entry->validUntil); }});
            continue;
          }
        }

        LookupResult res = finder.finder->Lookup(device);
        // Time of the answer: a lookup may take seconds.
        const Clock::TimePoint answered = clock_.Now();
        auto entry = std::make_shared<CacheEntry>();
        entry->when = answered;
        if (res) {
          l().Debugln("lookup for", device, "at", name(finder));
          l().Debugln("  addresses:", lazyText{[&] { return FormatList(*res); }});
          // A successful but empty answer is stored as a negative one, without a validUntil, so
          // only the negative cache time applies to it.
          entry->found = !res->empty();
          entry->Addresses = std::move(*res);
          for (const auto& addr : entry->Addresses) pas.push_back({finder.priority, &addr});
        } else if (auto d = res.error().CacheFor()) {
          entry->validUntil = AddSaturating(answered, *d);
        }
        // Replaces the earlier record even when this one is negative, so old addresses do not
        // survive a failed renewal. From here on other threads may read the entry, and it must not
        // be changed.
        c.Set(device, entry);
        held.push_back(std::move(entry));
      }
    }
    std::vector<std::string> addrs = uniqueSortedAddrs(std::move(pas));
    l().Debugln("lookup results for", device);
    l().Debugln("  addresses: ", lazyText{[&] { return FormatList(addrs); }});
    return addrs;
  }

  CacheMap Cache() override {
    CacheMap res;
    {
      sync::ReadLock lock(*mut_);
      auto merge = [&res](const DeviceID& device, const CacheEntry& entry) {
        // Age is not checked, so an expired positive record stays visible until a later lookup
        // replaces it.
        if (!entry.found) return;
        CacheEntry& cur = res[device];
        if (entry.when > cur.when) cur.when = entry.when;
        cur.Addresses.insert(cur.Addresses.end(), entry.Addresses.begin(), entry.Addresses.end());
      };
      for (size_t i = 0; i < finders_.size(); i++) {
        for (const auto& [device, entry] : caches_[i]->Snapshot()) merge(device, *entry);
        for (const auto& [device, entry] : finders_[i].finder->Cache()) merge(device, entry);
      }
    }
    // Addresses were appended without any check for repeats, both from several finders and from a
    // finder's own records, so they are made unique once at the end.
    for (auto& [_, entry] : res) entry.Addresses = UniqueStrings(entry.Addresses);
    return res;
  }

  std::map<std::string, qm::Error> ChildErrors() override {
    std::map<std::string, qm::Error> out;
    sync::ReadLock lock(*mut_);
    // If two finders share a name, the later one's state is the one reported.
    for (const auto& f : finders_) out.insert_or_assign(f.finder->String(), f.finder->Error());
    return out;
  }

  qm::Error Error() override { return {}; }
  std::string String() const override { return "discovery cache"; }
  void Serve() override { sup_->Serve(); }
  void Stop() override { sup_->Stop(); }

 private:
  Clock& clock_;
  std::shared_ptr<Supervisor> sup_;
  std::unique_ptr<sync::RWMutex> mut_;
  // finders_[i] and caches_[i] belong together; both vectors must grow in step.
  std::vector<cachedFinder> finders_ GUARDED_BY(*mut_);
  std::vector<std::unique_ptr<cache>> caches_ GUARDED_BY(*mut_);
};

}  // namespace

std::shared_ptr<CachingMux> NewCachingMux(Clock& clock) {
  return std::make_shared<cachingMux>(clock);
}

}  // namespace qm::discover
