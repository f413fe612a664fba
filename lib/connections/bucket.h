// A token bucket: the bandwidth limits and the limiter of repeated warnings.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "protocol/deviceid.h"
#include "util/clock.h"

namespace qm::connections {

class TokenBucket {
 public:
  // Fills at rate tokens per second up to capacity; starts full.
  TokenBucket(double rate, int64_t capacity, Clock& clock = SystemClock());

  // Takes n tokens, waiting as long as the fill rate needs; a request above the capacity waits
  // for the whole deficit. Waiters are served in the order they asked. A stop request ends the
  // wait at once: the tokens are given back and the answer is false.
  bool Wait(int64_t n, std::stop_token stop = {});
  // Takes what is there, at most n, without waiting; returns how many it took.
  int64_t TakeAvailable(int64_t n);

  double Rate() const { return rate_; }
  int64_t Capacity() const { return capacity_; }
  // The tokens there now (negative while waiters are owed some).
  double Available();

 private:
  void RefillLocked();

  const double rate_;
  const int64_t capacity_;
  Clock& clock_;
  std::mutex mu_;
  double tokens_;
  Clock::TimePoint last_;
};

// Lets one warning per device through every 15 minutes. Outside input (every fresh certificate
// a peer shows) makes entries, so at most max devices are held: a new one beyond that replaces
// the one held longest. Not safe for concurrent use; its owner's lock guards it.
class WarningLimiter {
 public:
  static constexpr size_t kMaxDevices = 1000;
  explicit WarningLimiter(Clock& clock, size_t max = kMaxDevices) : clock_(clock), max_(max) {}

  // True when a warning for the device may be written now.
  bool Allow(const protocol::DeviceID& device);
  void Forget(const protocol::DeviceID& device);
  size_t Size() const { return buckets_.size(); }

 private:
  struct Entry {
    std::unique_ptr<TokenBucket> bucket;
    std::list<protocol::DeviceID>::iterator order;
  };
  Clock& clock_;
  const size_t max_;
  std::map<protocol::DeviceID, Entry> buckets_;
  std::list<protocol::DeviceID> order_;  // oldest first
};

}  // namespace qm::connections
