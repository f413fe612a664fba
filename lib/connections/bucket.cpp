/*
 * Limits rates with token buckets that refill lazily: no timer runs, and a call first credits the
 * time passed since the last refill. Wait takes its tokens at once and sleeps off any debt, while
 * TakeAvailable takes only whole tokens in hand. WarningLimiter keeps one bucket per device and
 * lets a warning through when TakeAvailable yields its token.
 */
#include "connections/bucket.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>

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

namespace {

// Sleeps d on the clock unless stop comes first; false then.
bool SleepUnlessStopped(Clock& clock, Clock::Duration d, const std::stop_token& stop) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  // Shared with the clock's callback, which may still run after a stop ended the wait.
  auto st = std::make_shared<State>();
  auto wake = [st] {
    std::lock_guard lock(st->mu);
    st->woken = true;
    st->cv.notify_all();
  };
  const Clock::FuncId id = clock.AfterFunc(d, wake);
  // If stop was requested already, wake runs right here, on this thread, so st->mu must not be
  // held yet.
  std::stop_callback on_stop(stop, wake);
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->woken; });
  }
  if (!stop.stop_requested()) return true;
  (void)clock.Cancel(id);
  return false;
}

}  // namespace

bool TokenBucket::Wait(int64_t n, std::stop_token stop) {
  if (n <= 0) return true;
  double deficit;
  {
    std::lock_guard lock(mu_);
    RefillLocked();
    // Taking on credit keeps later callers behind this one.
    tokens_ -= static_cast<double>(n);
    // With 20 tokens in hand, n = 50 at 100 a second leaves -30, a sleep of 0.3 s.
    deficit = -tokens_;
  }
  if (deficit <= 0 || rate_ <= 0) return true;
  const auto d =
      std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(deficit / rate_));
  if (!stop.stop_possible()) {
    clock_.Sleep(d);
    return true;
  }
  if (SleepUnlessStopped(clock_, d, stop)) return true;
  std::lock_guard lock(mu_);
  RefillLocked();
  // The stopped caller gives its tokens back, up to the capacity.
  tokens_ = std::min(static_cast<double>(capacity_), tokens_ + static_cast<double>(n));
  return false;
}

int64_t TokenBucket::TakeAvailable(int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  RefillLocked();
  // The small addend makes up for rounding in the refill, so 0.9999999999 counts as 1.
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

namespace {
// One warning per device per quarter of an hour.
constexpr double kWarningRate = 1.0 / 900;
}  // namespace

// Takes no lock itself; warningFor calls it under warning_limiters_mut_. A new device's bucket
// starts full, so its first warning passes.
bool WarningLimiter::Allow(const protocol::DeviceID& device) {
  auto it = buckets_.find(device);
  if (it == buckets_.end()) {
    // Makes room by dropping the device added first, however recently it warned; when it returns,
    // it starts with a full bucket.
    if (buckets_.size() >= max_ && !order_.empty()) Forget(order_.front());
    order_.push_back(device);
    it = buckets_
             .emplace(device, Entry{std::make_unique<TokenBucket>(kWarningRate, 1, clock_),
                                    std::prev(order_.end())})
             .first;
  }
  return it->second.bucket->TakeAvailable(1) == 1;
}

void WarningLimiter::Forget(const protocol::DeviceID& device) {
  auto it = buckets_.find(device);
  if (it == buckets_.end()) return;
  order_.erase(it->second.order);
  buckets_.erase(it);
}

}  // namespace qm::connections
