/*
 * Runs callbacks at their due times, either on a thread that sleeps until the earliest one or, for
 * the fake clock, inside Advance. Both clocks keep their entries in a multimap ordered by due time
 * and guarded by mu_. A callback is taken out of the map first and then run with the lock
 * released, so it may schedule or cancel others. changed_ tells waiters that the queue, or the
 * wish to quit, has changed.
 */
#include "util/clock.h"

#include <thread>
#include <utility>
#include <vector>

namespace qm {

void Clock::Sleep(Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  AfterFunc(d, [&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();  // under the lock: the sleeper cannot leave and destroy cv before this
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

namespace {

class SteadyClock final : public Clock {
 public:
  SteadyClock() = default;
  ~SteadyClock() override {
    {
      // Set under the lock, so Run cannot check quit_, miss the notification and then wait.
      // Callbacks still queued are dropped without running.
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    changed_.notify_all();
    // The thread is joined by its own destructor.
  }

  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  FuncId AfterFunc(Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    // The thread starts with the first callback. Run then blocks on mu_ until this call returns,
    // by which time the entry is queued.
    if (!thread_.joinable()) {
      thread_ = std::jthread([this] { Run(); });
    }
    FuncId id = next_id_++;
    auto it = due_.emplace(AddSaturating(Now(), d), Entry{id, std::move(fn)});
    ids_.emplace(id, it);
    // Only a new earliest entry shortens the thread's wait: one due in 10s behind one due in 5s
    // needs no wake-up.
    if (it == due_.begin()) changed_.notify_all();
    return id;
  }

  bool Cancel(FuncId id) override {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto found = ids_.find(id);
    // Run removes the id before it calls fn, so a callback already running counts as not found.
    if (found == ids_.end()) return false;
    dropped = std::move(found->second->second.fn);
    due_.erase(found->second);
    ids_.erase(found);
    return true;
  }

  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }

 private:
  struct Entry {
    FuncId id;
    std::function<void()> fn;
  };
  using Queue = std::multimap<TimePoint, Entry>;

  void Run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      const TimePoint when = first->first;  // the entry may be cancelled while we wait
      if (when > Now()) {
        // Whatever ends the wait, the loop looks at the queue afresh, since the first entry may be
        // new or gone.
        changed_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(first->second.fn);
      // The id is read from the queue node, so this must come before that node is erased.
      ids_.erase(first->second.id);
      due_.erase(first);
      lock.unlock();
      fn();
      // Destroys what fn captured while the lock is still released.
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool quit_ = false;
  FuncId next_id_ = 1;
  Queue due_;
  // Multimap iterators stay valid while other entries come and go, so Cancel can erase without a
  // search.
  std::map<FuncId, Queue::iterator> ids_;
  std::jthread thread_;  // last: joined before the members it uses go away
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::FuncId FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  FuncId id = next_id_++;
  due_.emplace(AddSaturating(now_, d), Entry{id, std::move(fn)});
  changed_.notify_all();
  return id;
}

bool FakeClock::Cancel(FuncId id) {
  // Declared before the lock, so the captures are destroyed after it is released.
  std::function<void()> dropped;
  std::lock_guard lock(mu_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.id == id) {
      dropped = std::move(it->second.fn);
      due_.erase(it);
      changed_.notify_all();
      return true;
    }
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const TimePoint target = AddSaturating(now_, d);
  // Callbacks may schedule new ones; those that fall due before target run in this call too.
  while (!due_.empty() && due_.begin()->first <= target) {
    auto first = due_.begin();
    // Time stops at each due time: in an Advance of 10s, a callback due at 3s sees 3s, and one it
    // schedules 4s ahead runs at 7s in the same call. An entry due in the past never moves time
    // back.
    if (first->first > now_) now_ = first->first;
    std::function<void()> fn = std::move(first->second.fn);
    due_.erase(first);
    changed_.notify_all();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  // A callback may itself have advanced the clock beyond target.
  if (target > now_) now_ = target;
}

size_t FakeClock::Pending() {
  std::lock_guard lock(mu_);
  return due_.size();
}

Clock::TimePoint FakeClock::NextDue() {
  std::lock_guard lock(mu_);
  return due_.empty() ? TimePoint{} : due_.begin()->first;
}

void FakeClock::WaitForPending(size_t n) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return due_.size() >= n; });
}

}  // namespace qm
