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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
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

// One blocked party: a blocking Send or Recv, or a Select waiting on several channels. The
// first to Claim it (a counterpart on one of its channels, or the waiter itself when its
// deadline passes) completes it; everyone else leaves it alone.
class Waiter {
 public:
  static constexpr int kWaiting = -1;
  static constexpr int kTimedOut = -2;

  bool Claim(int case_index) {
    int expected = kWaiting;
    return fired_.compare_exchange_strong(expected, case_index, std::memory_order_acq_rel);
  }
  int fired() const { return fired_.load(std::memory_order_acquire); }

  // Called by the claimer once the value has moved. The waiter may return and be destroyed
  // as soon as the lock is released, so nothing touches it after this.
  void Wake(bool closed) {
    std::lock_guard lock(mu_);
    closed_ = closed;
    done_.store(true, std::memory_order_release);
    cv_.notify_one();
  }
  void Wait() {
    Spin();
    std::unique_lock lock(mu_);  // taken even after a successful spin: Wake may still hold it
    cv_.wait(lock, [this] { return done_.load(std::memory_order_relaxed); });
  }
  // False when the deadline passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    Spin();
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return done_.load(std::memory_order_relaxed); });
  }
  bool closed() const { return closed_; }  // after Wait

 private:
  // A hand-off partner usually shows up within microseconds; waiting that long awake saves
  // the far longer sleep and wake-up of the thread.
  void Spin() {
    for (int i = 0; i < kSpins; i++) {
      if (done_.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  static constexpr int kSpins = 500;  // some 25 µs on current x86

  std::atomic<int> fired_{kWaiting};
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  bool closed_ = false;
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
  bool TrySendLocked(T& value) {
    if (closed) Panic("send on closed channel");
    while (!recvq.empty()) {
      Receiver r = recvq.front();
      recvq.pop_front();
      if (r.waiter->Claim(r.index)) {
        r.slot->emplace(std::move(value));
        r.waiter->Wake(false);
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
  bool TryRecvLocked(std::optional<T>& out) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      // A sender blocked on the full buffer moves its value into the freed place.
      while (!sendq.empty()) {
        Sender s = sendq.front();
        sendq.pop_front();
        if (s.waiter->Claim(s.index)) {
          buf.push_back(std::move(*s.value));
          s.waiter->Wake(false);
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
        s.waiter->Wake(false);
        return true;
      }
    }
    return closed;
  }

  void CloseLocked() {
    if (closed) Panic("close of closed channel");
    closed = true;
    for (const Receiver& r : recvq) {
      if (r.waiter->Claim(r.index)) r.waiter->Wake(false);
    }
    for (const Sender& s : sendq) {
      if (s.waiter->Claim(s.index)) s.waiter->Wake(true);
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
  virtual bool TryLocked() = 0;
  virtual void EnqueueLocked(Waiter* w, int index) = 0;
  virtual void RemoveLocked(const Waiter* w) = 0;
  // Runs the case's callback after the case fired (closed: woken by Close).
  virtual void Finish(bool closed) = 0;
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
    std::unique_lock lock(s_->mu);
    if (s_->TrySendLocked(value)) return;
    chan_internal::Waiter w;
    s_->sendq.push_back({&w, 0, &value});
    lock.unlock();
    w.Wait();
    if (w.closed()) Panic("send on closed channel");
  }

  // Sends only when that needs no waiting; false (and the value dropped) otherwise.
  bool TrySend(T value) const {
    std::lock_guard lock(s_->mu);
    return s_->TrySendLocked(value);
  }

  // The next value, or nullopt once the channel is closed and drained.
  std::optional<T> Recv() const {
    std::optional<T> out;
    std::unique_lock lock(s_->mu);
    if (s_->TryRecvLocked(out)) return out;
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
    std::lock_guard lock(s_->mu);
    bool done = s_->TryRecvLocked(out);
    if (closed != nullptr) *closed = done && !out.has_value();
    return out;
  }

  // Wakes every blocked receiver (with nullopt once drained); blocked senders panic.
  void Close() const {
    std::lock_guard lock(s_->mu);
    s_->CloseLocked();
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

// One case of a Select; made by Recv, Send, Deadline, Timeout and Default below.
class SelectCase {
 public:
  enum class Kind { kChan, kDeadline, kDefault };

  explicit SelectCase(std::unique_ptr<chan_internal::CaseOps> ops)
      : kind_(Kind::kChan), ops_(std::move(ops)) {}
  SelectCase(Kind kind, std::chrono::steady_clock::time_point deadline, std::function<void()> fn)
      : kind_(kind), deadline_(deadline), fn_(std::move(fn)) {}

  // A disabled case is never chosen, as if it were not in the list (the index still counts).
  SelectCase&& When(bool enabled) && {
    enabled_ = enabled;
    return std::move(*this);
  }

 private:
  friend size_t Select(std::span<const SelectCase> cases);

  Kind kind_;
  bool enabled_ = true;
  std::unique_ptr<chan_internal::CaseOps> ops_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<void()> fn_;
};

template <typename T>
class RecvCase final : public chan_internal::CaseOps {
 public:
  RecvCase(const Chan<T>& ch, std::function<void(std::optional<T>)> fn)
      : s_(ch.s_), fn_(std::move(fn)) {}
  chan_internal::ChanBase* chan() override { return s_.get(); }
  bool TryLocked() override { return s_->TryRecvLocked(slot_); }
  void EnqueueLocked(chan_internal::Waiter* w, int index) override {
    s_->recvq.push_back({w, index, &slot_});
  }
  void RemoveLocked(const chan_internal::Waiter* w) override { s_->RemoveLocked(w); }
  void Finish(bool) override {
    if (fn_) fn_(std::move(slot_));
  }

 private:
  std::shared_ptr<chan_internal::State<T>> s_;
  std::function<void(std::optional<T>)> fn_;
  std::optional<T> slot_;
};

template <typename T>
class SendCase final : public chan_internal::CaseOps {
 public:
  SendCase(const Chan<T>& ch, T value, std::function<void()> fn)
      : s_(ch.s_), value_(std::move(value)), fn_(std::move(fn)) {}
  chan_internal::ChanBase* chan() override { return s_.get(); }
  bool TryLocked() override { return s_->TrySendLocked(value_); }
  void EnqueueLocked(chan_internal::Waiter* w, int index) override {
    s_->sendq.push_back({w, index, &value_});
  }
  void RemoveLocked(const chan_internal::Waiter* w) override { s_->RemoveLocked(w); }
  void Finish(bool closed) override {
    if (closed) Panic("send on closed channel");
    if (fn_) fn_();
  }

 private:
  std::shared_ptr<chan_internal::State<T>> s_;
  T value_;
  std::function<void()> fn_;
};

// Receives from ch; fn gets the value, or nullopt when ch is closed and drained.
template <typename T>
SelectCase Recv(const Chan<T>& ch,
                std::type_identity_t<std::function<void(std::optional<T>)>> fn = {}) {
  return SelectCase(std::make_unique<RecvCase<T>>(ch, std::move(fn)));
}

// Sends value on ch, then runs fn. The value is dropped when another case is chosen.
template <typename T>
SelectCase Send(const Chan<T>& ch, std::type_identity_t<T> value, std::function<void()> fn = {}) {
  return SelectCase(std::make_unique<SendCase<T>>(ch, std::move(value), std::move(fn)));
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

}  // namespace qm
