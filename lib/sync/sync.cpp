#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "sync/locks.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::sync {

using std::chrono::nanoseconds;

namespace {

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseDecimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t Clamp(int64_t v, int64_t limit) { return v > limit ? limit : (v < -limit ? -limit : v); }

// Where and when a lock was taken; the empty holder ("not held") has no location.
struct HolderInfo {
  std::string at;
  SteadyTime time{};
  int64_t goid = 0;

  std::string String(SteadyTime now) const {
    if (at.empty()) return "not held";
    return Sprintf("at %s goid: %d for %s", at, goid, FormatDuration(now - time));
  }
};

// The settings a logging lock needs, copied from its options.
struct Reporter {
  logger::Logger log;
  std::function<SteadyTime()> now;
  nanoseconds threshold;

  explicit Reporter(const Options& o)
      : log(o.log ? *o.log : ProcessOptions().log.value()),
        now(o.now ? o.now : [] { return std::chrono::steady_clock::now(); }),
        threshold(o.threshold) {}

  HolderInfo Take(const Location& loc) const {
    return {ShortLocation(loc), now(), CurrentTaskID()};
  }
};

// A holder value read and replaced as a whole.
class AtomicHolder {
 public:
  void Store(HolderInfo h) {
    std::lock_guard lock(mu_);
    h_ = std::move(h);
  }
  HolderInfo Load() const {
    std::lock_guard lock(mu_);
    return h_;
  }

 private:
  mutable std::mutex mu_;
  HolderInfo h_;
};

[[noreturn]] void ReportDeadlock(const std::string& report) {
  std::fprintf(stderr, "POTENTIAL DEADLOCK: %s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// Lock-order bookkeeping of the deadlock-detecting mutexes: for every pair (a, b) where some
// thread took b while holding a, where both were taken. Taking them the other way round later,
// on any thread, is a potential deadlock.
class OrderDetector {
 public:
  static OrderDetector& Get() {
    static OrderDetector d;
    return d;
  }

  void BeforeLock(const void* lock, bool shared, const std::string& at,
                  bool shared_reentry = true) {
    std::lock_guard guard(mu_);
    for (const Held& h : Held_()) {
      if (h.lock == lock) {
        // Several read locks of one thread are fine, unless a waiting writer holds off readers.
        if (shared && h.shared && shared_reentry) continue;
        ReportDeadlock(Sprintf(
            "Recursive locking:\ncurrent thread %d lock at %s\nwhile already holding it since %s",
            CurrentTaskID(), at, h.at));
      }
      auto it = edges_.find(lock);
      if (it == edges_.end()) continue;
      auto e = it->second.find(h.lock);
      if (e == it->second.end()) continue;
      ReportDeadlock(Sprintf(
          "Inconsistent locking. Saw this ordering in thread %d:\nhappened before\n%s\nhappened "
          "after\n%s\nIn this thread (%d): happened before\n%s\nhappened after\n%s",
          e->second.goid, e->second.first_at, e->second.second_at, CurrentTaskID(), h.at, at));
    }
  }

  void Acquired(const void* lock, bool shared, const std::string& at) {
    std::lock_guard guard(mu_);
    for (const Held& h : Held_()) {
      if (h.lock == lock) continue;
      edges_[h.lock].try_emplace(lock, Edge{h.at, at, CurrentTaskID()});
    }
    Held_().push_back({lock, shared, at});
  }

  void Released(const void* lock) {
    auto& held = Held_();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (it->lock == lock) {
        held.erase(std::next(it).base());
        return;
      }
    }
  }

  // A destroyed lock's address may be reused by a new one that has no history.
  void Forget(const void* lock) {
    std::lock_guard guard(mu_);
    edges_.erase(lock);
    for (auto& [a, after] : edges_) after.erase(lock);
  }

 private:
  struct Held {
    const void* lock;
    bool shared;
    std::string at;
  };
  struct Edge {
    std::string first_at, second_at;
    int64_t goid;
  };
  static std::vector<Held>& Held_() {
    thread_local std::vector<Held> held;
    return held;
  }

  std::mutex mu_;
  std::unordered_map<const void*, std::unordered_map<const void*, Edge>> edges_;
};

}  // namespace

class PlainMutex final : public Mutex {
 public:
  void Lock(Location) override { mu_.lock(); }
  void Unlock(Location) override { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class PlainRWMutex final : public RWMutex {
 public:
  void Lock(Location) override { mu_.lock(); }
  void RLock(Location) override { mu_.lock_shared(); }
  void RUnlock(Location) override { mu_.unlock_shared(); }
  void Unlock(Location) override { mu_.unlock(); }

 private:
  std::shared_mutex mu_;
};

namespace {
// The writer-preferring locks the calling thread holds now; a handful at most.
thread_local std::vector<const void*> held_writer_preferring;

// Waits on cv until free() holds: false when the time-out passed first; a time-out of zero or
// less waits for as long as it takes.
template <typename Pred>
bool waitFree(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              nanoseconds timeout, Pred free) {
  if (timeout <= nanoseconds::zero()) {
    cv.wait(lock, free);
    return true;
  }
  return cv.wait_for(lock, timeout, free);
}
}  // namespace

// The state of a writer-preferring lock: readers wait while a writer holds it or waits for it.
// A zero time-out waits for as long as it takes. The re-entry check is the caller's.
class writerPreferringCore {
 public:
  // False when the time-out passed first.
  bool Lock(nanoseconds timeout, const Location& loc) {
    std::unique_lock lock(mu_);
    writers_waiting_++;
    const bool got = wait(lock, timeout, [&] { return !writer_ && readers_ == 0; });
    writers_waiting_--;
    if (!got) {
      if (writers_waiting_ == 0) cv_.notify_all();  // readers held off for this writer
      return false;
    }
    writer_ = true;
    writer_task_ = CurrentTaskID();
    writer_at_ = ShortLocation(loc);
    return true;
  }
  bool LockShared(nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!wait(lock, timeout, [&] { return !writer_ && writers_waiting_ == 0; })) return false;
    readers_++;
    return true;
  }
  void Unlock(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      if (!writer_) Panic("bug: unlock of unlocked lock " + name);
      writer_ = false;
      writer_task_ = -1;
      writer_at_.clear();
    }
    cv_.notify_all();
  }
  void UnlockShared(const std::string& name) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (readers_ <= 0) Panic("bug: read unlock of lock " + name + " without readers");
      wake = --readers_ == 0 && writers_waiting_ > 0;
    }
    if (wake) cv_.notify_all();
  }
  std::string Holders() const {
    std::lock_guard lock(mu_);
    if (writer_) return Sprintf("task %d (writer) at %s", writer_task_, writer_at_);
    return Sprintf("%d readers, %d writers waiting", readers_, writers_waiting_);
  }

 private:
  template <typename Pred>
  bool wait(std::unique_lock<std::mutex>& lock, nanoseconds timeout, Pred free) {
    return waitFree(cv_, lock, timeout, std::move(free));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
  int64_t writer_task_ = -1;
  std::string writer_at_;
};

// The plain kind of the writer-preferring locks; every kind checks re-entry the same way.
class WriterPreferringRWMutex final : public RWMutex, public Holdable {
 public:
  explicit WriterPreferringRWMutex(std::string name) : name_(std::move(name)) {}
  void Lock(Location loc) override {
    NoteHeld();
    core_.Lock(nanoseconds::zero(), loc);
  }
  void RLock(Location) override {
    NoteHeld();
    core_.LockShared(nanoseconds::zero());
  }
  void RUnlock(Location) override {
    NoteReleased();
    core_.UnlockShared(name_);
  }
  void Unlock(Location) override {
    NoteReleased();
    core_.Unlock(name_);
  }
  std::string Holders() const override { return core_.Holders(); }

  // The re-entry check, for the other kinds too: a thread may hold such a lock once.
  static void NoteHeld(const void* lock, const std::string& name) {
    auto& held = held_writer_preferring;
    if (std::find(held.begin(), held.end(), lock) != held.end()) {
      Panic("bug: lock " + name + " taken again by the thread that holds it");
    }
    held.push_back(lock);
  }
  static void NoteReleased(const void* lock, const std::string& name) {
    auto& held = held_writer_preferring;
    auto it = std::find(held.begin(), held.end(), lock);
    if (it == held.end()) Panic("bug: lock " + name + " released by a thread not holding it");
    held.erase(it);
  }

 private:
  void NoteHeld() { NoteHeld(this, name_); }
  void NoteReleased() { NoteReleased(this, name_); }
  const std::string name_;
  writerPreferringCore core_;
};

class PlainWaitGroup final : public WaitGroup {
 public:
  void Add(int64_t delta) override {
    std::lock_guard lock(mu_);
    count_ += delta;
    if (count_ < 0) Panic("sync: negative WaitGroup counter");
    if (count_ == 0) cv_.notify_all();
  }
  void Done() override { Add(-1); }
  void Wait(Location) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

class LoggedMutex final : public Mutex, public Holdable {
 public:
  explicit LoggedMutex(const Options& o) : r_(o) {}
  void Lock(Location loc) override {
    mu_.lock();
    holder_.Store(r_.Take(loc));
  }
  void Unlock(Location loc) override {
    HolderInfo h = holder_.Load();
    nanoseconds held = r_.now() - h.time;
    if (held >= r_.threshold) {
      r_.log.Debugf("Mutex held for %v. Locked at %s unlocked at %s", held, h.at,
                    ShortLocation(loc));
    }
    holder_.Store({});
    mu_.unlock();
  }
  std::string Holders() const override { return holder_.Load().String(r_.now()); }

 private:
  Reporter r_;
  std::mutex mu_;
  AtomicHolder holder_;
};

class LoggedRWMutex final : public RWMutex, public Holdable {
 public:
  // Over a plain read-write mutex, or over inner (another kind's plain lock).
  explicit LoggedRWMutex(const Options& o, std::unique_ptr<RWMutex> inner = nullptr)
      : r_(o), inner_(std::move(inner)) {}

  // The analysis cannot follow a lock that is one of two kinds.
  void Lock(Location loc) NO_THREAD_SAFETY_ANALYSIS override {
    // The flag goes up before the start time is read, so a read unlock that follows the
    // reading is always seen as one that happened while this writer waited.
    log_unlockers_.store(1);
    SteadyTime start = r_.now();
    if (inner_) {
      inner_->Lock(loc);
    } else {
      mu_.lock();
    }
    log_unlockers_.store(0);
    HolderInfo h = r_.Take(loc);
    holder_.Store(h);
    nanoseconds waited = h.time - start;
    if (waited > r_.threshold) {
      std::vector<std::string> unlockers;
      {
        std::lock_guard lock(unlockers_mu_);
        for (const HolderInfo& u : unlockers_) unlockers.push_back(u.String(r_.now()));
        unlockers_.clear();
      }
      r_.log.Debugf("RWMutex took %v to lock. Locked at %s. RUnlockers while locking:\n%s", waited,
                    h.at, Join(unlockers, "\n"));
    }
  }

  void Unlock(Location loc) NO_THREAD_SAFETY_ANALYSIS override {
    HolderInfo h = holder_.Load();
    nanoseconds held = r_.now() - h.time;
    if (held >= r_.threshold) {
      r_.log.Debugf("RWMutex held for %v. Locked at %s unlocked at %s", held, h.at,
                    ShortLocation(loc));
    }
    holder_.Store({});
    if (inner_) {
      inner_->Unlock(loc);
    } else {
      mu_.unlock();
    }
  }

  void RLock(Location loc) NO_THREAD_SAFETY_ANALYSIS override {
    if (inner_) {
      inner_->RLock(loc);
    } else {
      mu_.lock_shared();
    }
    HolderInfo h = r_.Take(loc);
    std::lock_guard lock(read_holders_mu_);
    read_holders_[h.goid].push_back(std::move(h));
  }

  void RUnlock(Location loc) NO_THREAD_SAFETY_ANALYSIS override {
    int64_t id = CurrentTaskID();
    {
      std::lock_guard lock(read_holders_mu_);
      auto it = read_holders_.find(id);
      if (it != read_holders_.end() && !it->second.empty()) {
        it->second.pop_back();
        if (it->second.empty()) read_holders_.erase(it);
      }
    }
    if (log_unlockers_.load() == 1) {
      HolderInfo h = r_.Take(loc);
      bool full;
      {
        std::lock_guard lock(unlockers_mu_);
        full = unlockers_.size() >= kUnlockersCap;
        if (!full) unlockers_.push_back(h);
      }
      if (full) r_.log.Debugf("Dropped holder %s as channel full", h.String(r_.now()));
    }
    if (inner_) {
      inner_->RUnlock(loc);
    } else {
      mu_.unlock_shared();
    }
  }

  std::string Holders() const override {
    SteadyTime now = r_.now();
    std::string out = holder_.Load().String(now) + " (writer)";
    std::lock_guard lock(read_holders_mu_);
    for (const auto& [id, holders] : read_holders_) {
      for (const HolderInfo& h : holders) out += "\n" + h.String(now) + " (reader)";
    }
    return out;
  }

 private:
  static constexpr size_t kUnlockersCap = 1024;
  Reporter r_;
  const std::unique_ptr<RWMutex> inner_;
  std::shared_mutex mu_;
  AtomicHolder holder_;
  mutable std::mutex read_holders_mu_;
  std::map<int64_t, std::vector<HolderInfo>> read_holders_;
  std::atomic<int32_t> log_unlockers_{0};
  std::mutex unlockers_mu_;
  std::deque<HolderInfo> unlockers_;
};

class LoggedWaitGroup final : public WaitGroup {
 public:
  explicit LoggedWaitGroup(const Options& o) : r_(o) {}
  void Add(int64_t delta) override { wg_.Add(delta); }
  void Done() override { wg_.Done(); }
  void Wait(Location loc) override {
    SteadyTime start = r_.now();
    wg_.Wait(loc);
    nanoseconds took = r_.now() - start;
    if (took >= r_.threshold) {
      r_.log.Debugf("WaitGroup took %v at %s", took, r_.Take(loc).String(r_.now()));
    }
  }

 private:
  Reporter r_;
  PlainWaitGroup wg_;
};

namespace {
// The holder of a deadlock-detecting lock, for the time-out report.
class LastHolder {
 public:
  void Set(const std::string& at) {
    std::lock_guard lock(mu_);
    at_ = at;
    goid_ = CurrentTaskID();
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    return Sprintf("(thread %d)\n%s", goid_, at_);
  }

 private:
  mutable std::mutex mu_;
  std::string at_;
  int64_t goid_ = -1;
};

[[noreturn]] void ReportTimeout(const LastHolder& last, nanoseconds timeout,
                                const std::string& at) {
  ReportDeadlock(Sprintf(
      "lock not taken within %v.\nPrevious place where the lock was grabbed %s\nHave been trying "
      "to lock it again for more than %v (thread %d)\n%s",
      timeout, last.String(), timeout, CurrentTaskID(), at));
}
}  // namespace

// A reader-writer lock whose waits can end at a time-out. The standard timed mutexes wait with
// calls that ThreadSanitizer does not follow, so it took every lock of theirs for no lock at all;
// this one is a plain mutex and condition, which it does. Readers go ahead while no writer holds
// it, as with the system's read-write locks, so one thread may take several read locks.
class timedLock {
 public:
  // False when the time-out passed first; a zero time-out waits for as long as it takes.
  bool Lock(nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!wait(lock, timeout, [&] { return !writer_ && readers_ == 0; })) return false;
    writer_ = true;
    return true;
  }
  bool LockShared(nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!wait(lock, timeout, [&] { return !writer_; })) return false;
    readers_++;
    return true;
  }
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void UnlockShared() {
    bool last;
    {
      std::lock_guard lock(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  template <typename Pred>
  bool wait(std::unique_lock<std::mutex>& lock, nanoseconds timeout, Pred free) {
    return waitFree(cv_, lock, timeout, std::move(free));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool writer_ = false;
  int readers_ = 0;
};

class DeadlockMutex final : public Mutex {
 public:
  explicit DeadlockMutex(nanoseconds timeout) : timeout_(timeout) {}
  ~DeadlockMutex() override { OrderDetector::Get().Forget(this); }
  void Lock(Location loc) override {
    std::string at = ShortLocation(loc);
    OrderDetector::Get().BeforeLock(this, false, at);
    if (!mu_.Lock(timeout_)) ReportTimeout(last_, timeout_, at);
    last_.Set(at);
    OrderDetector::Get().Acquired(this, false, at);
  }
  void Unlock(Location) override {
    OrderDetector::Get().Released(this);
    mu_.Unlock();
  }

 private:
  const nanoseconds timeout_;
  timedLock mu_;
  LastHolder last_;
};

class DeadlockRWMutex final : public RWMutex, public Holdable {
 public:
  explicit DeadlockRWMutex(nanoseconds timeout) : timeout_(timeout) {}
  // The writer-preferring form: a second read lock of one thread counts as re-entry too, since
  // behind a waiting writer it would wait for ever.
  DeadlockRWMutex(nanoseconds timeout, std::string name)
      : timeout_(timeout), name_(std::move(name)), wp_(std::make_unique<writerPreferringCore>()) {}
  ~DeadlockRWMutex() override { OrderDetector::Get().Forget(this); }
  void Lock(Location loc) override {
    std::string at = ShortLocation(loc);
    OrderDetector::Get().BeforeLock(this, false, at, /*shared_reentry=*/!wp_);
    if (!(wp_ ? wp_->Lock(timeout_, loc) : mu_.Lock(timeout_))) ReportTimeout(last_, timeout_, at);
    last_.Set(at);
    OrderDetector::Get().Acquired(this, false, at);
  }
  void RLock(Location loc) override {
    std::string at = ShortLocation(loc);
    OrderDetector::Get().BeforeLock(this, true, at, /*shared_reentry=*/!wp_);
    if (!(wp_ ? wp_->LockShared(timeout_) : mu_.LockShared(timeout_))) {
      ReportTimeout(last_, timeout_, at);
    }
    last_.Set(at);
    OrderDetector::Get().Acquired(this, true, at);
  }
  void RUnlock(Location) override {
    OrderDetector::Get().Released(this);
    wp_ ? wp_->UnlockShared(name_) : mu_.UnlockShared();
  }
  void Unlock(Location) override {
    OrderDetector::Get().Released(this);
    wp_ ? wp_->Unlock(name_) : mu_.Unlock();
  }
  std::string Holders() const override { return wp_ ? wp_->Holders() : last_.String(); }

 private:
  const nanoseconds timeout_;
  const std::string name_;
  const std::unique_ptr<writerPreferringCore> wp_;
  timedLock mu_;
  LastHolder last_;
};

Options OptionsFromEnv() {
  Options o;
  o.debug = logger::DebugFromEnv("sync");
  const char* deadlock = std::getenv("QMDEADLOCK");
  o.use_deadlock = deadlock != nullptr && *deadlock != '\0';
  if (auto n = ParseDecimal(std::getenv("QMLOCKTHRESHOLD"))) {
    o.threshold = std::chrono::milliseconds(Clamp(*n, int64_t{1} << 40));
  }
  if (auto n = ParseDecimal(deadlock)) {
    o.deadlock_timeout = std::chrono::seconds(Clamp(*n, int64_t{1} << 32));
  }
  return o;
}

const Options& ProcessOptions() {
  static const Options o = [] {
    Options opts = OptionsFromEnv();
    logger::Logger l = logger::DefaultLogger().NewFacility("sync", "Mutexes");
    l.SetDebug("sync", opts.debug);
    opts.log = l;
    opts.now = [] { return std::chrono::steady_clock::now(); };
    l.Debugf("Enabling lock logging at %v threshold", opts.threshold);
    return opts;
  }();
  return o;
}

// The facility exists from program start, before any lock is made.
[[maybe_unused]] static const Options& kProcessOptions = ProcessOptions();

std::unique_ptr<Mutex> NewMutex(const Options& o) {
  if (o.use_deadlock) return std::make_unique<DeadlockMutex>(o.deadlock_timeout);
  if (o.debug) return std::make_unique<LoggedMutex>(o);
  return std::make_unique<PlainMutex>();
}

std::unique_ptr<RWMutex> NewRWMutex(const Options& o) {
  if (o.use_deadlock) return std::make_unique<DeadlockRWMutex>(o.deadlock_timeout);
  if (o.debug) return std::make_unique<LoggedRWMutex>(o);
  return std::make_unique<PlainRWMutex>();
}

// The logged kind wraps the plain one: the logging lock's own bookkeeping stays as it is, and
// the waits are those of a writer-preferring lock.
std::unique_ptr<RWMutex> NewWriterPreferringRWMutex(std::string name, const Options& o) {
  if (o.use_deadlock) return std::make_unique<DeadlockRWMutex>(o.deadlock_timeout, std::move(name));
  if (o.debug) {
    return std::make_unique<LoggedRWMutex>(
        o, std::make_unique<WriterPreferringRWMutex>(std::move(name)));
  }
  return std::make_unique<WriterPreferringRWMutex>(std::move(name));
}

std::unique_ptr<WaitGroup> NewWaitGroup(const Options& o) {
  if (o.debug) return std::make_unique<LoggedWaitGroup>(o);
  return std::make_unique<PlainWaitGroup>();
}

std::unique_ptr<Mutex> NewMutex() { return NewMutex(ProcessOptions()); }
std::unique_ptr<RWMutex> NewRWMutex() { return NewRWMutex(ProcessOptions()); }
std::unique_ptr<WaitGroup> NewWaitGroup() { return NewWaitGroup(ProcessOptions()); }
std::unique_ptr<RWMutex> NewWriterPreferringRWMutex(std::string name) {
  return NewWriterPreferringRWMutex(std::move(name), ProcessOptions());
}

int64_t CurrentTaskID() {
  thread_local const int64_t id = static_cast<int64_t>(::gettid());
  return id;
}

std::string ShortLocation(const Location& loc) {
  std::string_view file = loc.file_name();
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto dir = file.rfind('/', slash - 1);
    file = file.substr(dir == std::string_view::npos ? 0 : dir + 1);
  }
  return Sprintf("%s:%d", file, loc.line());
}

Kind KindOf(const Mutex& m) {
  if (dynamic_cast<const LoggedMutex*>(&m)) return Kind::kLogged;
  if (dynamic_cast<const DeadlockMutex*>(&m)) return Kind::kDeadlock;
  return Kind::kPlain;
}
Kind KindOf(const RWMutex& m) {
  if (dynamic_cast<const LoggedRWMutex*>(&m)) return Kind::kLogged;
  if (dynamic_cast<const DeadlockRWMutex*>(&m)) return Kind::kDeadlock;
  return Kind::kPlain;
}
Kind KindOf(const WaitGroup& wg) {
  return dynamic_cast<const LoggedWaitGroup*>(&wg) ? Kind::kLogged : Kind::kPlain;
}

}  // namespace qm::sync
