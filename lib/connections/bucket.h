// A token bucket: the bandwidth limits and the limiter of repeated warnings.
#pragma once

#include <cstdint>
#include <mutex>

#include "util/clock.h"

namespace qm::connections {

class TokenBucket {
 public:
  // Fills at rate tokens per second up to capacity; starts full.
  TokenBucket(double rate, int64_t capacity, Clock& clock = SystemClock());

  // Takes n tokens, waiting as long as the fill rate needs; a request above the capacity waits
  // for the whole deficit. Waiters are served in the order they asked.
  void Wait(int64_t n);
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

}  // namespace qm::connections
