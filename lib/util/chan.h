// Channels, Select and timers.
//
// A Chan<T> is a copyable handle: copies refer to the same channel, which lives as long as any
// handle does. A channel made with capacity 0 is a rendezvous: Send returns only once a
// receiver has taken the value, which is what carries back-pressure from a slow consumer to
// its producer. With capacity N, up to N values wait in the channel.
//
//   qm::Chan<Job> jobs;              // rendezvous
//   qm::Chan<std::monostate> stop;   // closed to tell loops to end
//   qm::Select({
//       qm::Recv(jobs, [&](std::optional<Job> job) { ... }),   // nullopt: jobs was closed
//       qm::Recv(stop, [&](auto) { done = true; }),
//       qm::Timeout(5s, [&] { ... }),
//   });
//
// Sending on a closed channel and closing a closed channel are bugs (qm::PanicError). A receive
// on a closed channel first drains the buffered values, then reports closed (nullopt).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>  // std::monostate, the usual element of a stop channel
#include <vector>

#include "util/clock.h"
#include "util/panic.h"

namespace qm {

namespace chan_internal {

// Parks the calling thread on a 32-bit word until FutexWake on the same word, a spurious
// wake-up, or the deadline (if given); false only when the deadline passed.
bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected,
               const std::chrono::steady_clock::time_point* deadline);
void FutexWake(std::atomic<uint32_t>* word);

// One blocked party: a blocking Send or Recv, or a Select waiting on several channels. The
// first to Claim it (a counterpart on one of its channels, or the waiter itself when its
// deadline passes) completes it; everyone else leaves it alone.
//
// The claimer moves the value, calls Complete under the channel lock and, once the lock is
// released, wakes the one thread it handed to (if that thread went to sleep at all). Nobody
// else is woken; a waiter watches only briefly before it sleeps.
class Waiter {
 public:
  static constexpr int kWaiting = -1;
  static constexpr int kTimedOut = -2;

  bool Claim(int case_index) {
    int expected = kWaiting;
    return fired_.compare_exchange_strong(expected, case_index, std::memory_order_acq_rel);
  }
  int fired() const { return fired_.load(std::memory_order_acquire); }

  // Marks the hand-off done. Returns the word to pass to FutexWake once the channel lock is
  // released, or nullptr when the waiter never slept. The waiter may return and be destroyed
  // as soon as this has run, so only the word's address is used afterwards (a wake on a word
  // that no longer waits is harmless: every futex waiter rechecks its condition).
  std::atomic<uint32_t>* Complete(bool closed) {
    closed_ = closed;
    return state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping ? &state_ : nullptr;
  }

  void Wait() { (void)Park(nullptr); }  // without a deadline it returns only when done
  // False when the deadline passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) { return Park(&deadline); }
  bool closed() const { return closed_; }  // after Wait

 private:
  static constexpr uint32_t kAwake = 0;
  static constexpr uint32_t kSleeping = 1;
  static constexpr uint32_t kDone = 2;
  static constexpr int kBriefSpins = 64;

  bool Park(const std::chrono::steady_clock::time_point* deadline) {
    // A partner that is running usually completes within a microsecond or two (a consumer
    // looping back to receive the next value); watching that long saves a sleep and a
    // wake-up. Anything longer sleeps at once: no core is burnt waiting.
    for (int i = 0; i < kBriefSpins; i++) {
      if (state_.load(std::memory_order_acquire) == kDone) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    uint32_t s = state_.load(std::memory_order_acquire);
    while (s != kDone) {
      if (s == kAwake) {
        // Announce the sleep so that Complete knows to wake us.
        if (!state_.compare_exchange_weak(s, kSleeping, std::memory_order_acq_rel)) continue;
      }
      if (!FutexWait(&state_, kSleeping, deadline)) {
        return state_.load(std::memory_order_acquire) == kDone;
      }
      s = state_.load(std::memory_order_acquire);
    }
    return true;
  }

  std::atomic<int> fired_{kWaiting};
  std::atomic<uint32_t> state_{kAwake};
  bool closed_ = false;
};

// The threads a channel operation must wake once it released the channel locks.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { Run(); }

  void Add(std::atomic<uint32_t>* word) {
    if (word == nullptr) return;
    if (first_ == nullptr) {
      first_ = word;
    } else {
      rest_.push_back(word);
    }
  }
  // Call with no channel lock held (the destructor does it for the usual scoped use).
  void Run() {
    if (first_ != nullptr) FutexWake(std::exchange(first_, nullptr));
    for (auto* w : rest_) FutexWake(w);
    rest_.clear();
  }

 private:
  std::atomic<uint32_t>* first_ = nullptr;
  std::vector<std::atomic<uint32_t>*> rest_;  // only Close wakes more than one
};

struct ChanBase {
  std::mutex mu;
};

template <typename T>
struct State : ChanBase {
  explicit State(size_t capacity) : cap(capacity) {}

  struct Receiver {
    Waiter* waiter;
    int index;
    std::optional<T>* slot;
  };
  struct Sender {
    Waiter* waiter;
    int index;
    T* value;
  };

  const size_t cap;
  std::deque<T> buf;
  bool closed = false;
  std::deque<Receiver> recvq;
  std::deque<Sender> sendq;

  // The non-blocking halves; mu is held. Entries whose waiter was already claimed elsewhere
  // (a Select that fired on another channel) are dropped on the way.
  bool TrySendLocked(T& value, Wakeups& wake) {
    if (closed) Panic("send on closed channel");
    while (!recvq.empty()) {
      Receiver r = recvq.front();
      recvq.pop_front();
      if (r.waiter->Claim(r.index)) {
        r.slot->emplace(std::move(value));
        wake.Add(r.waiter->Complete(false));
        return true;
      }
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // True when the receive is complete: out holds a value, or stays empty for a channel that
  // is closed and drained.
  bool TryRecvLocked(std::optional<T>& out, Wakeups& wake) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      // A sender blocked on the full buffer moves its value into the freed place.
      while (!sendq.empty()) {
        Sender s = sendq.front();
        sendq.pop_front();
        if (s.waiter->Claim(s.index)) {
          buf.push_back(std::move(*s.value));
          wake.Add(s.waiter->Complete(false));
          break;
        }
      }
      return true;
    }
    while (!sendq.empty()) {
      Sender s = sendq.front();
      sendq.pop_front();
      if (s.waiter->Claim(s.index)) {
        out.emplace(std::move(*s.value));
        wake.Add(s.waiter->Complete(false));
        return true;
      }
    }
    return closed;
  }

  void CloseLocked(Wakeups& wake) {
    if (closed) Panic("close of closed channel");
    closed = true;
    for (const Receiver& r : recvq) {
      if (r.waiter->Claim(r.index)) wake.Add(r.waiter->Complete(false));
    }
    for (const Sender& s : sendq) {
      if (s.waiter->Claim(s.index)) wake.Add(s.waiter->Complete(true));
    }
    recvq.clear();
    sendq.clear();
  }

  void RemoveLocked(const Waiter* w) {
    std::erase_if(recvq, [w](const Receiver& r) { return r.waiter == w; });
    std::erase_if(sendq, [w](const Sender& s) { return s.waiter == w; });
  }
};

// The channel side of one Select case.
class CaseOps {
 public:
  virtual ~CaseOps() = default;
  virtual ChanBase* chan() = 0;
  virtual bool TryLocked(Wakeups& wake) = 0;
  virtual void EnqueueLocked(Waiter* w, int index) = 0;
  virtual void RemoveLocked(const Waiter* w) = 0;
  // Runs the case's callback after the case fired (closed: woken by Close).
  virtual void Finish(bool closed) = 0;
  // Move-constructs this case into buf (big enough and aligned) and returns it there.
  virtual CaseOps* MoveInto(void* buf) noexcept = 0;
};

}  // namespace chan_internal

template <typename T>
class Chan {
 public:
  // A new rendezvous channel.
  Chan() : Chan(0) {}
  // A new channel that holds up to capacity values.
  explicit Chan(size_t capacity) : s_(std::make_shared<chan_internal::State<T>>(capacity)) {}

  // Blocks until a receiver took the value (capacity 0) or it found room in the buffer.
  void Send(T value) const {
    chan_internal::Wakeups wake;  // declared first: runs after the lock is released
    std::unique_lock lock(s_->mu);
    if (s_->TrySendLocked(value, wake)) return;
    chan_internal::Waiter w;
    s_->sendq.push_back({&w, 0, &value});
    lock.unlock();
    w.Wait();
    if (w.closed()) Panic("send on closed channel");
  }

  // Sends only when that needs no waiting; false (and the value dropped) otherwise.
  bool TrySend(T value) const {
    chan_internal::Wakeups wake;
    std::lock_guard lock(s_->mu);
    return s_->TrySendLocked(value, wake);
  }

  // The next value, or nullopt once the channel is closed and drained.
  std::optional<T> Recv() const {
    std::optional<T> out;
    chan_internal::Wakeups wake;
    std::unique_lock lock(s_->mu);
    if (s_->TryRecvLocked(out, wake)) return out;
    chan_internal::Waiter w;
    s_->recvq.push_back({&w, 0, &out});
    lock.unlock();
    w.Wait();
    return out;
  }

  // A value if one can be had without waiting. *closed (when given) tells a closed, drained
  // channel from one that is merely empty.
  std::optional<T> TryRecv(bool* closed = nullptr) const {
    std::optional<T> out;
    chan_internal::Wakeups wake;
    std::lock_guard lock(s_->mu);
    bool done = s_->TryRecvLocked(out, wake);
    if (closed != nullptr) *closed = done && !out.has_value();
    return out;
  }

  // Wakes every blocked receiver (with nullopt once drained); blocked senders panic.
  void Close() const {
    chan_internal::Wakeups wake;
    std::lock_guard lock(s_->mu);
    s_->CloseLocked(wake);
  }

  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->buf.size();
  }
  size_t Cap() const { return s_->cap; }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  template <typename U>
  friend class RecvCase;
  template <typename U>
  friend class SendCase;

  std::shared_ptr<chan_internal::State<T>> s_;
};

// One case of a Select; made by Recv, Send, Deadline, Timeout and Default below. A case refers
// to its channel without owning it, as its callback refers to what it captured: keep a handle
// of the channel alive while the case exists (a case made and selected in one expression
// always does).
class SelectCase {
 public:
  enum class Kind { kChan, kDeadline, kDefault };

  // A channel case whose side is Ops, made in place (a Select must not allocate per case for
  // the usual small element types).
  template <typename Ops, typename... Args>
  static SelectCase Make(Args&&... args) {
    SelectCase c(Kind::kChan, {}, {});
    if constexpr (sizeof(Ops) <= kInlineOps && alignof(Ops) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Ops>) {
      c.ops_ = new (c.inline_) Ops(std::forward<Args>(args)...);
      c.in_place_ = true;
    } else {
      c.ops_ = new Ops(std::forward<Args>(args)...);
    }
    c.chan_ = c.ops_->chan();
    return c;
  }
  SelectCase(Kind kind, std::chrono::steady_clock::time_point deadline, std::function<void()> fn)
      : kind_(kind), deadline_(deadline), fn_(std::move(fn)) {}
  SelectCase(SelectCase&& o) noexcept
      : kind_(o.kind_),
        enabled_(o.enabled_),
        in_place_(o.in_place_),
        chan_(o.chan_),
        deadline_(o.deadline_),
        fn_(std::move(o.fn_)) {
    if (o.ops_ != nullptr && in_place_) {
      ops_ = o.ops_->MoveInto(inline_);
      o.ops_->~CaseOps();
    } else {
      ops_ = o.ops_;
    }
    o.ops_ = nullptr;
  }
  SelectCase& operator=(SelectCase&&) = delete;
  ~SelectCase() {
    if (ops_ == nullptr) return;
    if (in_place_) {
      ops_->~CaseOps();
    } else {
      delete ops_;
    }
  }

  // A disabled case is never chosen, as if it were not in the list (the index still counts).
  SelectCase&& When(bool enabled) && {
    enabled_ = enabled;
    return std::move(*this);
  }

 private:
  friend size_t Select(std::span<const SelectCase> cases);
  static constexpr size_t kInlineOps = 96;

  Kind kind_;
  bool enabled_ = true;
  bool in_place_ = false;
  chan_internal::CaseOps* ops_ = nullptr;
  chan_internal::ChanBase* chan_ = nullptr;  // ops_->chan(), kept to save a virtual call
  std::chrono::steady_clock::time_point deadline_;
  std::function<void()> fn_;
  alignas(std::max_align_t) unsigned char inline_[kInlineOps];
};

template <typename T>
class RecvCase final : public chan_internal::CaseOps {
 public:
  template <typename F>
  RecvCase(const Chan<T>& ch, F&& fn) : s_(ch.s_.get()), fn_(std::forward<F>(fn)) {}
  chan_internal::ChanBase* chan() override { return s_; }
  bool TryLocked(chan_internal::Wakeups& wake) override { return s_->TryRecvLocked(slot_, wake); }
  void EnqueueLocked(chan_internal::Waiter* w, int index) override {
    s_->recvq.push_back({w, index, &slot_});
  }
  void RemoveLocked(const chan_internal::Waiter* w) override { s_->RemoveLocked(w); }
  void Finish(bool) override {
    if (fn_) fn_(std::move(slot_));
  }
  chan_internal::CaseOps* MoveInto(void* buf) noexcept override {
    return new (buf) RecvCase(std::move(*this));
  }

 private:
  chan_internal::State<T>* s_;  // a handle outlives the case
  std::function<void(std::optional<T>)> fn_;
  std::optional<T> slot_;
};

template <typename T>
class SendCase final : public chan_internal::CaseOps {
 public:
  SendCase(const Chan<T>& ch, T&& value, std::function<void()>&& fn)
      : s_(ch.s_.get()), value_(std::move(value)), fn_(std::move(fn)) {}
  chan_internal::ChanBase* chan() override { return s_; }
  bool TryLocked(chan_internal::Wakeups& wake) override { return s_->TrySendLocked(value_, wake); }
  void EnqueueLocked(chan_internal::Waiter* w, int index) override {
    s_->sendq.push_back({w, index, &value_});
  }
  void RemoveLocked(const chan_internal::Waiter* w) override { s_->RemoveLocked(w); }
  void Finish(bool closed) override {
    if (closed) Panic("send on closed channel");
    if (fn_) fn_();
  }
  chan_internal::CaseOps* MoveInto(void* buf) noexcept override {
    return new (buf) SendCase(std::move(*this));
  }

 private:
  chan_internal::State<T>* s_;  // a handle outlives the case
  T value_;
  std::function<void()> fn_;
};

// Receives from ch; fn gets the value, or nullopt when ch is closed and drained.
template <typename T>
SelectCase Recv(const Chan<T>& ch,
                std::type_identity_t<std::function<void(std::optional<T>)>> fn = {}) {
  return SelectCase::Make<RecvCase<T>>(ch, std::move(fn));
}
// The same with a callable that becomes the case's callback in place (no wrapper moved).
template <typename T, typename F>
requires(!std::is_same_v<std::remove_cvref_t<F>, std::function<void(std::optional<T>)>> &&
         std::is_constructible_v<std::function<void(std::optional<T>)>, F&&>) SelectCase
    Recv(const Chan<T>& ch, F&& fn) {
  return SelectCase::Make<RecvCase<T>>(ch, std::forward<F>(fn));
}

// Sends value on ch, then runs fn. The value is dropped when another case is chosen.
template <typename T>
SelectCase Send(const Chan<T>& ch, std::type_identity_t<T> value, std::function<void()> fn = {}) {
  return SelectCase::Make<SendCase<T>>(ch, std::move(value), std::move(fn));
}

// Ready once the deadline has passed on the process's monotonic clock (a past deadline is
// ready at once). Code whose time-outs tests must control uses a Timer on an injected Clock.
inline SelectCase Deadline(std::chrono::steady_clock::time_point deadline,
                           std::function<void()> fn = {}) {
  return SelectCase(SelectCase::Kind::kDeadline, deadline, std::move(fn));
}

// Ready once d has passed from now.
template <typename Rep, typename Period>
SelectCase Timeout(std::chrono::duration<Rep, Period> d, std::function<void()> fn = {}) {
  return Deadline(AddSaturating(std::chrono::steady_clock::now(), SaturatingDuration(d)),
                  std::move(fn));
}

// Chosen when no other case is ready, so that the Select never blocks.
inline SelectCase Default(std::function<void()> fn = {}) {
  return SelectCase(SelectCase::Kind::kDefault, {}, std::move(fn));
}

// Waits until one case can proceed, completes it, runs its callback (with no lock held) and
// returns its index. Among cases ready at the same moment the choice is random, so no ready
// case starves another. With several deadlines only the earliest counts. A Select with no
// enabled case that can ever become ready is a bug.
size_t Select(std::span<const SelectCase> cases);
inline size_t Select(std::initializer_list<SelectCase> cases) {
  return Select(std::span<const SelectCase>(cases.begin(), cases.size()));
}

// A channel that receives the clock's time once, after d. It cannot be stopped: use a Timer
// for a time-out that is re-armed or abandoned often.
Chan<Clock::TimePoint> After(Clock::Duration d, Clock& clock = SystemClock());

// A resettable one-shot timer whose channel C() receives the firing time. Reset and Stop also
// discard a firing not yet received, so after either call C() holds nothing stale.
class Timer {
 public:
  // A stopped timer.
  Timer() : Timer(SystemClock()) {}
  explicit Timer(Clock& clock);
  // A timer armed to fire after d.
  explicit Timer(Clock::Duration d, Clock& clock = SystemClock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Re-arms the timer to fire d from now; true when it was armed and had not fired.
  bool Reset(Clock::Duration d);
  // Disarms the timer; true when it was armed and had not fired.
  bool Stop();

  const Chan<Clock::TimePoint>& C() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A signal given once by one thread to one waiting thread: the plainest hand-off, for a party
// that waits for exactly one event (a reply, its turn to write). Only the thread it wakes is
// woken, and Set touches nothing but the word's address once the waiter may see it set, so the
// waiter may keep it on its stack and destroy it as soon as Wait returns.
//
//   OneShot done;                       // on the waiting thread's stack
//   publish(&done); done.Wait();        // the other thread: fill the result, then done.Set()
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Gives the signal; at most once. What the caller wrote before is visible after Wait.
  void Set() {
    if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) {
      chan_internal::FutexWake(&state_);
    }
  }
  // Returns once Set has been called.
  void Wait();
  bool IsSet() const { return state_.load(std::memory_order_acquire) == kSet; }

 private:
  static constexpr uint32_t kUnset = 0;
  static constexpr uint32_t kSleeping = 1;
  static constexpr uint32_t kSet = 2;
  std::atomic<uint32_t> state_{kUnset};
};

}  // namespace qm
