#include "util/chan.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace qm {

namespace {

// A small per-thread generator: Select needs fair shuffles, not secrets.
uint64_t NextRandom() {
  // Constant-initialised, so reaching it needs no per-call guard; seeded on first use.
  thread_local uint64_t state = 0;
  if (state == 0) {
    std::random_device rd;
    uint64_t seed = (uint64_t(rd()) << 32) ^ rd();
    seed ^= std::hash<std::thread::id>()(std::this_thread::get_id());
    state = seed | 1;
  }
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

// A few elements in place, more on the heap: Select runs on every hand-off of a service loop
// and should not allocate for the usual handful of cases. The capacity is fixed when made.
template <typename T, size_t N>
class SmallVec {
 public:
  explicit SmallVec(size_t capacity) {
    if (capacity > N) {
      heap_.resize(capacity);
      data_ = heap_.data();
    }
  }
  SmallVec(const SmallVec&) = delete;
  SmallVec& operator=(const SmallVec&) = delete;
  void push_back(T v) { data_[size_++] = v; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void truncate(size_t n) { size_ = n; }

 private:
  T inline_[N]{};
  std::vector<T> heap_;
  T* data_ = inline_;
  size_t size_ = 0;
};

}  // namespace

namespace chan_internal {

bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected,
               const std::chrono::steady_clock::time_point* deadline) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  timespec ts{};
  const timespec* tsp = nullptr;
  if (deadline != nullptr) {
    // steady_clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET takes as an absolute time.
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns < 0) ns = 0;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    tsp = &ts;
  }
  long rc =
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
              expected, tsp, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(rc == -1 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
          nullptr, 0);
}

}  // namespace chan_internal

size_t Select(std::span<const SelectCase> cases) {
  using chan_internal::Waiter;
  constexpr size_t kInline = 8;

  SmallVec<int, kInline> order(cases.size());  // channel cases and a deadline that has passed
  SmallVec<std::mutex*, kInline> chans(cases.size());
  int default_case = -1;
  int deadline_case = -1;
  size_t chan_cases = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    const SelectCase& c = cases[i];
    if (!c.enabled_) continue;
    switch (c.kind_) {
      case SelectCase::Kind::kChan:
        order.push_back(int(i));
        chans.push_back(&c.chan_->mu);
        chan_cases++;
        break;
      case SelectCase::Kind::kDeadline:
        if (deadline_case < 0 || c.deadline_ < cases[deadline_case].deadline_) {
          deadline_case = int(i);
        }
        break;
      case SelectCase::Kind::kDefault:
        default_case = int(i);
        break;
    }
  }
  // The clock is read only when a deadline could have passed.
  if (deadline_case >= 0 && cases[deadline_case].deadline_ <= std::chrono::steady_clock::now()) {
    order.push_back(deadline_case);
  }
  if (order.empty() && default_case < 0 && deadline_case < 0) {
    Panic("bug: select with no case that can proceed");
  }

  for (size_t i = order.size(); i > 1; i--) {
    // A multiply and shift instead of a division, which would cost more than the rest.
    size_t j = size_t((static_cast<unsigned __int128>(NextRandom()) * i) >> 64);
    std::swap(order[i - 1], order[j]);
  }

  auto fire_plain = [&](int i) {
    if (cases[i].fn_) cases[i].fn_();
    return size_t(i);
  };

  // First one channel at a time, in the random order: a case that is ready costs one lock.
  for (int i : order) {
    if (cases[i].kind_ == SelectCase::Kind::kDeadline) return fire_plain(i);
    chan_internal::Wakeups wake;
    std::unique_lock lock(cases[i].chan_->mu);
    if (cases[i].ops_->TryLocked(wake)) {
      lock.unlock();
      wake.Run();
      cases[i].ops_->Finish(false);
      return size_t(i);
    }
  }
  if (default_case >= 0) return fire_plain(default_case);

  // Nothing was ready. Lock every channel involved, in address order, so that the second
  // poll and the queueing are one step as far as any counterpart can tell.
  std::sort(chans.begin(), chans.end());
  chans.truncate(size_t(std::unique(chans.begin(), chans.end()) - chans.begin()));
  // Held until unlock_all, or until a panic (a send on a closed channel) leaves this frame:
  // a supervisor that catches it must not find the channels locked forever.
  struct AllLocked {
    SmallVec<std::mutex*, kInline>& mus;
    bool held = true;
    ~AllLocked() {
      if (held) Unlock();
    }
    void Unlock() {
      held = false;
      for (size_t i = mus.size(); i > 0; i--) mus[i - 1]->unlock();
    }
  } all{chans};
  for (auto* mu : chans) mu->lock();
  auto unlock_all = [&] { all.Unlock(); };
  for (int i : order) {
    if (cases[i].kind_ == SelectCase::Kind::kDeadline) continue;  // not passed: polled above
    chan_internal::Wakeups wake;
    if (cases[i].ops_->TryLocked(wake)) {
      unlock_all();
      wake.Run();
      cases[i].ops_->Finish(false);
      return size_t(i);
    }
  }

  Waiter w;
  for (size_t i = 0; i < cases.size(); i++) {
    if (cases[i].enabled_ && cases[i].kind_ == SelectCase::Kind::kChan) {
      cases[i].ops_->EnqueueLocked(&w, int(i));
    }
  }
  unlock_all();

  if (deadline_case >= 0) {
    if (!w.WaitUntil(cases[deadline_case].deadline_) && !w.Claim(Waiter::kTimedOut)) {
      w.Wait();  // claimed by a counterpart just now; it is finishing the hand-off
    }
  } else {
    w.Wait();
  }

  // Leave every queue we are still in before w goes away. The claimer already took the entry
  // of the case that fired; with a single channel case nothing else is left.
  int fired = w.fired();
  if (chan_cases > 1 || fired == Waiter::kTimedOut) {
    for (size_t i = 0; i < cases.size(); i++) {
      if (cases[i].enabled_ && cases[i].kind_ == SelectCase::Kind::kChan) {
        std::lock_guard lock(cases[i].chan_->mu);
        cases[i].ops_->RemoveLocked(&w);
      }
    }
  }

  if (fired == Waiter::kTimedOut) return fire_plain(deadline_case);
  cases[fired].ops_->Finish(w.closed());
  return size_t(fired);
}

Chan<Clock::TimePoint> After(Clock::Duration d, Clock& clock) {
  Chan<Clock::TimePoint> c(1);
  clock.AfterFunc(d, [c, &clock] { c.TrySend(clock.Now()); });
  return c;
}

struct Timer::State {
  explicit State(Clock& clock) : clock(clock) {}

  Clock& clock;
  Chan<Clock::TimePoint> c{1};
  std::mutex mu;
  bool armed = false;
  uint64_t generation = 0;  // tells a callback of an earlier arming that it is stale
  Clock::FuncId id = 0;

  // mu held. Returns whether the timer was armed.
  bool DisarmLocked() {
    bool was = armed;
    if (armed) clock.Cancel(id);
    armed = false;
    generation++;
    c.TryRecv();
    return was;
  }
};

Timer::Timer(Clock& clock) : state_(std::make_shared<State>(clock)) {}

Timer::Timer(Clock::Duration d, Clock& clock) : Timer(clock) { Reset(d); }

Timer::~Timer() { Stop(); }

const Chan<Clock::TimePoint>& Timer::C() const { return state_->c; }

bool Timer::Reset(Clock::Duration d) {
  std::lock_guard lock(state_->mu);
  bool was = state_->DisarmLocked();
  state_->armed = true;
  std::weak_ptr<State> weak = state_;
  uint64_t generation = state_->generation;
  state_->id = state_->clock.AfterFunc(d, [weak, generation] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (!s->armed || s->generation != generation) return;
    s->armed = false;
    s->c.TrySend(s->clock.Now());
  });
  return was;
}

bool Timer::Stop() {
  std::lock_guard lock(state_->mu);
  return state_->DisarmLocked();
}

}  // namespace qm

namespace qm {

void OneShot::Wait() {
  // The setter is often a running thread about to finish (a writer releasing its batch); a
  // short look saves a sleep, anything longer sleeps at once.
  for (int i = 0; i < 64; i++) {
    if (state_.load(std::memory_order_acquire) == kSet) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  uint32_t s = state_.load(std::memory_order_acquire);
  while (s != kSet) {
    if (s == kUnset &&
        !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acq_rel)) {
      continue;
    }
    (void)chan_internal::FutexWait(&state_, kSleeping, nullptr);
    s = state_.load(std::memory_order_acquire);
  }
}

}  // namespace qm
