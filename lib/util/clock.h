// Clocks for timers and time-outs.
//
// All time here is monotonic (std::chrono::steady_clock), so a wall-clock change never fires or
// delays a timer. Code that arms timers takes a Clock& so that tests can pass a FakeClock and
// move time by hand instead of sleeping:
//
//   qm::FakeClock clock;
//   Connection conn(..., clock);      // arms its ping timer through clock.AfterFunc
//   clock.WaitForPending(1);           // the connection's thread has armed it
//   clock.Advance(90s);                // fires it, on this thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace qm {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using FuncId = uint64_t;

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // Runs fn once, on a thread of the clock, when d has passed (at once for d <= 0, but never
  // inside this call). fn must be short and must not block: it typically does a TrySend.
  virtual FuncId AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Cancels a pending AfterFunc. False when fn already ran (or is running) or was cancelled.
  virtual bool Cancel(FuncId id) = 0;
  // Blocks the caller until d has passed on this clock.
  virtual void Sleep(Duration d);
};

// t + d, held at the ends of the time range instead of overflowing, so "forever" can be
// written as Duration::max().
inline Clock::TimePoint AddSaturating(Clock::TimePoint t, Clock::Duration d) {
  using TP = Clock::TimePoint;
  if (d > Clock::Duration::zero() && t > TP::max() - d) return TP::max();
  if (d < Clock::Duration::zero() && t < TP::min() - d) return TP::min();
  return t + d;
}

// d in the clock's unit, held at the ends of its range instead of overflowing.
template <typename Rep, typename Period>
Clock::Duration SaturatingDuration(std::chrono::duration<Rep, Period> d) {
  using D = Clock::Duration;
  const long double ticks = std::chrono::duration<long double, D::period>(d).count();
  if (ticks >= static_cast<long double>(D::max().count())) return D::max();
  if (ticks <= static_cast<long double>(D::min().count())) return D::min();
  return std::chrono::duration_cast<D>(d);
}

// The process's monotonic clock. Its AfterFunc callbacks run on one timer thread owned by the
// clock, which lives until the end of the process.
Clock& SystemClock();

// A clock that moves only when told to. Callbacks whose time has come run on the thread that
// calls Advance, in time order, with no lock of the clock held.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(1)));

  TimePoint Now() override;
  FuncId AfterFunc(Duration d, std::function<void()> fn) override;
  bool Cancel(FuncId id) override;

  // Moves the clock forward by d and runs every callback that became due.
  void Advance(Duration d);
  // The number of callbacks scheduled and not yet run or cancelled.
  size_t Pending();
  // Blocks until at least n callbacks are pending, so a test knows that the code under test
  // has armed its timers before it advances the clock.
  void WaitForPending(size_t n);
  // When the earliest pending callback is due; the zero time point when none is pending.
  TimePoint NextDue();

 private:
  struct Entry {
    FuncId id;
    std::function<void()> fn;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  FuncId next_id_ = 1;
  std::multimap<TimePoint, Entry> due_;  // equal times keep their scheduling order
};

}  // namespace qm
