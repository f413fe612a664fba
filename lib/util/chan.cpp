#include "util/chan.h"

#include <random>
#include <thread>

namespace qm {

namespace {

// A small per-thread generator: Select needs fair shuffles, not secrets.
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    uint64_t seed = (uint64_t(rd()) << 32) ^ rd();
    seed ^= std::hash<std::thread::id>()(std::this_thread::get_id());
    return seed | 1;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

}  // namespace

size_t Select(std::span<const SelectCase> cases) {
  using chan_internal::Waiter;
  const auto now = std::chrono::steady_clock::now();

  std::vector<int> order;  // the cases to poll: channel cases and a deadline that has passed
  order.reserve(cases.size());
  std::vector<chan_internal::ChanBase*> chans;
  int default_case = -1;
  int deadline_case = -1;
  for (size_t i = 0; i < cases.size(); i++) {
    const SelectCase& c = cases[i];
    if (!c.enabled_) continue;
    switch (c.kind_) {
      case SelectCase::Kind::kChan:
        order.push_back(int(i));
        chans.push_back(c.ops_->chan());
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
  const bool deadline_passed = deadline_case >= 0 && cases[deadline_case].deadline_ <= now;
  if (deadline_passed) order.push_back(deadline_case);
  if (order.empty() && default_case < 0 && deadline_case < 0) {
    Panic("bug: select with no case that can proceed");
  }

  for (size_t i = order.size(); i > 1; i--) {
    std::swap(order[i - 1], order[NextRandom() % i]);
  }

  // Lock every channel involved, in address order, so that polling and queueing are one step
  // as far as any counterpart can tell.
  std::sort(chans.begin(), chans.end());
  chans.erase(std::unique(chans.begin(), chans.end()), chans.end());
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(chans.size());
  for (auto* ch : chans) locks.emplace_back(ch->mu);

  auto unlock_all = [&] {
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) it->unlock();
  };
  auto fire_plain = [&](int i) {
    if (cases[i].fn_) cases[i].fn_();
    return size_t(i);
  };

  for (int i : order) {
    if (cases[i].kind_ == SelectCase::Kind::kDeadline) {
      unlock_all();
      return fire_plain(i);
    }
    if (cases[i].ops_->TryLocked()) {
      unlock_all();
      cases[i].ops_->Finish(false);
      return size_t(i);
    }
  }
  if (default_case >= 0) {
    unlock_all();
    return fire_plain(default_case);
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

  // Leave every queue we are still in before w goes away.
  for (size_t i = 0; i < cases.size(); i++) {
    if (cases[i].enabled_ && cases[i].kind_ == SelectCase::Kind::kChan) {
      std::lock_guard lock(cases[i].ops_->chan()->mu);
      cases[i].ops_->RemoveLocked(&w);
    }
  }

  int fired = w.fired();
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
