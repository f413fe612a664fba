#include "connections/bucket.h"

#include <algorithm>
#include <cmath>

namespace qm::connections {

TokenBucket::TokenBucket(double rate, int64_t capacity, Clock& clock)
    : rate_(rate),
      capacity_(capacity),
      clock_(clock),
      tokens_(static_cast<double>(capacity)),
      last_(clock.Now()) {}

void TokenBucket::RefillLocked() {
  Clock::TimePoint now = clock_.Now();
  if (now > last_) {
    double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(capacity_), tokens_ + secs * rate_);
    last_ = now;
  }
}

void TokenBucket::Wait(int64_t n) {
  if (n <= 0) return;
  double deficit;
  {
    std::lock_guard lock(mu_);
    RefillLocked();
    // Taking on credit keeps later callers behind this one.
    tokens_ -= static_cast<double>(n);
    deficit = -tokens_;
  }
  if (deficit <= 0 || rate_ <= 0) return;
  clock_.Sleep(
      std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(deficit / rate_)));
}

int64_t TokenBucket::TakeAvailable(int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  RefillLocked();
  int64_t have = static_cast<int64_t>(std::floor(std::max(0.0, tokens_) + 1e-9));
  int64_t take = std::min(have, n);
  tokens_ -= static_cast<double>(take);
  return take;
}

double TokenBucket::Available() {
  std::lock_guard lock(mu_);
  RefillLocked();
  return tokens_;
}

}  // namespace qm::connections
