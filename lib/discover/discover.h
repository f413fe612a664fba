// Where can a device be reached? Finders answer that: one global discovery client per discovery
// server and the two local discovery clients. The caching multiplexer is the one finder the
// rest of the program asks; it consults every finder in turn, keeps their answers for as long
// as each finder was added with, and merges them by priority.
//
//   auto mux = discover::NewCachingMux();
//   root.Add(mux);
//   mux->Add(global, 5min, 1min, 2);
//   auto addrs = mux->Lookup(device);   // never fails; an empty list when nobody knows
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "logger/logger.h"
#include "protocol/deviceid.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/supervisor.h"

namespace qm::discover {

using protocol::DeviceID;

// The package's log facility, "discover".
const logger::Logger& l();

// One answer of one finder for one device. Only Addresses is part of the JSON form.
struct CacheEntry {
  std::vector<std::string> Addresses;
  Clock::TimePoint when{};
  bool found = false;
  // Before this time a negative answer may be reused; the zero time when none was given.
  Clock::TimePoint validUntil{};
  // The sender's instance ID (local discovery only).
  int64_t instanceID = 0;

  std::string String() const;
};
// {"addresses": [...]}
void to_json(nlohmann::json& j, const CacheEntry& e);
void to_json(nlohmann::ordered_json& j, const CacheEntry& e);

using CacheMap = std::unordered_map<DeviceID, CacheEntry>;

// The error of a failed lookup. One that carries a duration (a cachedError) says how long the
// failure may be taken as the answer.
class LookupError {
 public:
  LookupError(qm::Error err) : err_(std::move(err)) {}  // NOLINT: any error is a lookup error
  LookupError(qm::Error err, Clock::Duration cache_for)
      : err_(std::move(err)), cache_for_(cache_for) {}

  const qm::Error& error() const { return err_; }
  const std::string& message() const { return err_.message(); }
  // Set for a cachedError.
  std::optional<Clock::Duration> CacheFor() const { return cache_for_; }

 private:
  qm::Error err_;
  std::optional<Clock::Duration> cache_for_;
};

// The addresses of a device, or why there are none.
class [[nodiscard]] LookupResult : public std::expected<std::vector<std::string>, LookupError> {
 public:
  using Base = std::expected<std::vector<std::string>, LookupError>;
  using Base::Base;
  LookupResult() = default;
  LookupResult(std::unexpected<qm::Error> err)  // NOLINT: the usual error return
      : Base(std::unexpect, LookupError(std::move(err.error()))) {}
};

class Finder {
 public:
  virtual ~Finder() = default;
  // What the finder itself remembers; may be empty.
  virtual CacheMap Cache() = 0;
  // The finder's health: no error while it works.
  virtual qm::Error Error() = 0;
  virtual LookupResult Lookup(const DeviceID& device) = 0;
  // The finder's name, also its key in ChildErrors.
  virtual std::string String() const = 0;
};

// A finder that also runs as a service under the multiplexer's supervisor.
class FinderService : public Finder, public Service {
 public:
  std::string String() const override = 0;
};

class CachingMux : public FinderService {
 public:
  // Appends a finder. A finder that is a service starts under the multiplexer's supervisor
  // (at once when the supervisor runs). Positive answers are reused for cache_time, negative
  // ones for at least neg_cache_time; a lower priority sorts first.
  virtual void Add(std::shared_ptr<Finder> finder, Clock::Duration cache_time,
                   Clock::Duration neg_cache_time, int priority) = 0;
  // Each finder's String mapped to its Error (no error for a healthy finder).
  virtual std::map<std::string, qm::Error> ChildErrors() = 0;
};

// The address source of announcements; the connection service is one.
class AddressLister {
 public:
  virtual ~AddressLister() = default;
  // Every address at which this device accepts connections, LAN and WAN.
  virtual std::vector<std::string> AllAddresses() = 0;
  // The WAN addresses only.
  virtual std::vector<std::string> ExternalAddresses() = 0;
};

// An empty multiplexer: no finders, its supervisor "discover.cachingMux" not yet running.
// Cache times are measured on clock.
std::shared_ptr<CachingMux> NewCachingMux(Clock& clock = SystemClock());

// The records the multiplexer and the local discovery client keep per finder: a map guarded
// by mutexes. It is split into shards by device so that lookups of different devices from
// many threads do not queue on one lock.
class cache {
 public:
  cache();
  ~cache();
  cache(const cache&) = delete;
  cache& operator=(const cache&) = delete;

  void Set(const DeviceID& device, CacheEntry entry);
  std::optional<CacheEntry> Get(const DeviceID& device) const;
  // A copy of every entry.
  CacheMap Cache() const;
  size_t Size() const;

 private:
  struct Shard;
  static constexpr size_t kShards = 16;
  Shard& shard(const DeviceID& device) const;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace qm::discover
