/*
 * Checks the plain, logging and deadlock-detecting locks that one set of options selects between.
 * The logging tests run on a clock moved by hand and collect log lines in memory, so hold and wait
 * times can be compared exactly. Timed tests with two threads note the clock's read count first
 * and advance the time only after a further read shows that the other thread has begun to wait.
 * Expected texts contain the line number of the lock call, so such a call must stay directly below
 * the line that computes its number. Misuse meant to trip the deadlock detector runs in a child
 * process, because a report ends the process with exit code 2.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "sync/locks.h"
#include "util/panic.h"

// These tests take locks the way the thread-safety analysis forbids on purpose: one thread's
// repeated read locks, and locks left held to provoke the deadlock detector.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace qm::sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A clock that moves only when told to, and counts how often it was read.
struct FakeClock {
  // Nanoseconds, starting at one second. Atomic because one thread advances the time while another
  // may be reading it.
  std::atomic<int64_t> ns{1000000000};
  std::atomic<int> reads{0};
  SteadyTime Now() {
    // Counted once the time is taken: a test that advances the clock after seeing a read
    // must not move the time that read returns.
    const SteadyTime t(std::chrono::nanoseconds(ns.load()));
    reads++;
    return t;
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
  // Waits until the clock has been read more than n times.
  void AwaitReads(int n) {
    // The limit uses the real clock, as the fake one stands still during this wait. Callers take n
    // before the awaited thread can read the clock; a count taken later could already include that
    // read, and the wait would run out.
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (reads.load() <= n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_GT(reads.load(), n);
  }
};

// Logging-lock settings with a collecting "sync" facility.
struct Fixture {
  // Member order matters: the log sink uses mut and lines, and the options read clock, so these
  // are built before base and opts and destroyed after them. Both lambdas capture this, so the
  // fixture must outlive every use of a lock made from its options.
  FakeClock clock;
  std::mutex mut;
  std::vector<std::string> lines;
  logger::Logger base = logger::New(
      [this](std::string_view line) {
        // Lines may arrive from several threads, and the view is copied because the text belongs
        // to the caller.
        std::lock_guard lock(mut);
        lines.emplace_back(line);
      },
      {});
  Options opts;

  explicit Fixture(milliseconds threshold = milliseconds(50)) {
    // Without flags a line begins at "DEBUG:", which lets the tests compare whole lines.
    base.SetFlags(0);
    logger::Logger l = base.NewFacility("sync", "Mutexes");
    l.SetDebug("sync", true);
    opts.debug = true;
    opts.threshold = threshold;
    opts.log = l;
    opts.now = [this] { return clock.Now(); };
  }
  // Returns a copy made under the lock, so the caller can inspect it while other threads still
  // write.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mut);
    return lines;
  }
};

// The call site as reports print it: At(12) gives "sync/sync_test.cpp:12".
std::string At(int line) { return "sync/sync_test.cpp:" + std::to_string(line); }

// Sets an environment variable for a scope, or unsets it when value is null, and puts the former
// state back at the end. An old value that was empty is restored as empty, not as unset. Only the
// name's pointer is kept, so the name must outlive the object; literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SyncOptionsTest, ChosenFromEnvironment) {
  struct Case {
    const char* vuvozar;
    const char* deadlock;
    const char* threshold;
    bool debug, use_deadlock;
    milliseconds want_threshold;
    seconds want_timeout;
    Kind mutex, wait_group;
  };
  // The rows fix the parsing rules. A threshold takes a sign ("-5", "+7"), while "x", "1.5" and ""
  // fall back to 100ms. A deadlock value that is a number is the time-out in seconds, so "0" gives
  // 0s and "12" gives 12s; "yes" turns detection on with the default 30s, and "" leaves it off.
  // Facility names are matched with case, so "SYNC" does not enable logging. With both switches
  // on, mutexes become the deadlock kind, but a wait group has no such kind and stays logged.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, false, milliseconds(100), seconds(30), Kind::kPlain,
       Kind::kPlain},
      {"all", nullptr, "50", true, false, milliseconds(50), seconds(30), Kind::kLogged,
       Kind::kLogged},
      {"model,sync", nullptr, "x", true, false, milliseconds(100), seconds(30), Kind::kLogged,
       Kind::kLogged},
      {"SYNC", nullptr, "-5", false, false, milliseconds(-5), seconds(30), Kind::kPlain,
       Kind::kPlain},
      {nullptr, "yes", "+7", false, true, milliseconds(7), seconds(30), Kind::kDeadlock,
       Kind::kPlain},
      {"sync", "0", nullptr, true, true, milliseconds(100), seconds(0), Kind::kDeadlock,
       Kind::kLogged},
      {nullptr, "12", "1.5", false, true, milliseconds(100), seconds(12), Kind::kDeadlock,
       Kind::kPlain},
      {nullptr, "", "", false, false, milliseconds(100), seconds(30), Kind::kPlain, Kind::kPlain},
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each round, so one row's variables never reach the next.
    ScopedEnv v("VUVOZAR", c.vuvozar), d("QMDEADLOCK", c.deadlock),
        t("QMLOCKTHRESHOLD", c.threshold);
    Options o = OptionsFromEnv();
    SCOPED_TRACE(testing::Message()
                 << (c.vuvozar ? c.vuvozar : "-") << " / " << (c.deadlock ? c.deadlock : "-")
                 << " / " << (c.threshold ? c.threshold : "-"));
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.use_deadlock, c.use_deadlock);
    EXPECT_EQ(o.threshold, c.want_threshold);
    EXPECT_EQ(o.deadlock_timeout, c.want_timeout);
    Fixture f;  // a logger for the logging kinds
    o.log = f.opts.log;
    EXPECT_EQ(KindOf(*NewMutex(o)), c.mutex);
    EXPECT_EQ(KindOf(*NewRWMutex(o)), c.mutex);
    EXPECT_EQ(KindOf(*NewWaitGroup(o)), c.wait_group);
  }
}

TEST(LoggedMutexTest, ReportsHoldsOfAtLeastTheThreshold) {
  Fixture f;
  auto m = NewMutex(f.opts);
  struct Case {
    milliseconds hold;
    bool reported;
  };
  // With a threshold of 50ms, holds of 60ms and of exactly 50ms are reported and 40ms is not: the
  // limit itself counts as slow.
  for (Case c : {Case{milliseconds(60), true}, Case{milliseconds(40), false},
                 Case{milliseconds(50), true}}) {
    f.lines.clear();
    // The lock call must stay on the very next line, since its number is part of the expected
    // report.
    const int locked = __LINE__ + 1;
    m->Lock();
    f.clock.Advance(c.hold);
    const int unlocked = __LINE__ + 1;
    m->Unlock();
    if (c.reported) {
      EXPECT_THAT(f.Lines(),
                  ElementsAre("DEBUG: Mutex held for " + FormatDuration(c.hold) + ". Locked at " +
                              At(locked) + " unlocked at " + At(unlocked) + "\n"));
    } else {
      EXPECT_THAT(f.Lines(), IsEmpty());
    }
  }
  // The switch decides at run time whether reports are written.
  f.base.SetDebug("sync", false);
  f.lines.clear();
  m->Lock();
  f.clock.Advance(seconds(1));
  m->Unlock();
  EXPECT_THAT(f.Lines(), IsEmpty());
}

TEST(LoggedMutexTest, HoldersNamesTheCurrentHolder) {
  Fixture f;
  auto m = NewMutex(f.opts);
  // Holdable is a separate interface from the mutex's own, so the cast finds out whether this lock
  // can describe its holders.
  auto* h = dynamic_cast<Holdable*>(m.get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Holders(), "not held");
  const int locked = __LINE__ + 1;
  MutexLock guard(*m);
  // The age in the text is the clock's time since the lock was taken, hence 5ms below; it does not
  // depend on the 50ms threshold.
  f.clock.Advance(milliseconds(5));
  EXPECT_EQ(h->Holders(),
            "at " + At(locked) + " goid: " + std::to_string(CurrentTaskID()) + " for 5ms");
  EXPECT_GT(CurrentTaskID(), 0);
}

TEST(LoggedRWMutexTest, HoldersListsWriterAndReaders) {
  Fixture f;
  auto m = NewRWMutex(f.opts);
  auto* h = dynamic_cast<Holdable*>(m.get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Holders(), "not held (writer)");

  const std::string goid = std::to_string(CurrentTaskID());
  const int first = __LINE__ + 1;
  m->RLock();
  f.clock.Advance(milliseconds(3));
  // The second read lock is taken 3ms after the first. Had the unlock removed the older holder,
  // the text would name this line and say "for 0s" instead of 3ms.
  m->RLock();
  m->RUnlock();  // drops this thread's most recent read holder
  EXPECT_EQ(h->Holders(),
            "not held (writer)\nat " + At(first) + " goid: " + goid + " for 3ms (reader)");
  m->RUnlock();
  EXPECT_EQ(h->Holders(), "not held (writer)");

  const int locked = __LINE__ + 1;
  m->Lock();
  EXPECT_EQ(h->Holders(), "at " + At(locked) + " goid: " + goid + " for 0s (writer)");
  // A write hold of exactly the threshold is reported, as with the plain mutex.
  f.clock.Advance(milliseconds(50));
  const int unlocked = __LINE__ + 1;
  m->Unlock();
  EXPECT_THAT(f.Lines(), ElementsAre("DEBUG: RWMutex held for 50ms. Locked at " + At(locked) +
                                     " unlocked at " + At(unlocked) + "\n"));
}

TEST(LoggedRWMutexTest, SlowWriteLockReportsReadUnlockers) {
  // Waiting to lock is judged differently from holding: only a wait longer than the threshold is
  // reported. So 50ms gives no line, and 70ms gives one that names whoever released a read lock
  // meanwhile. The silent 50ms round also shows that a read lock held that long is not reported.
  for (milliseconds wait : {milliseconds(50), milliseconds(70)}) {
    Fixture f;
    auto m = NewRWMutex(f.opts);
    const std::string goid = std::to_string(CurrentTaskID());
    m->RLock();
    // Taken before the writer starts, so that any further read must be the writer's.
    int reads = f.clock.reads.load();
    // Written by the writer before it locks and read here only after join, so it needs no atomic.
    int writer_line = 0;
    std::jthread writer([&] {
      writer_line = __LINE__ + 1;
      m->Lock();
      m->Unlock();
    });
    f.clock.AwaitReads(reads);  // the writer has noted its start
    f.clock.Advance(wait);
    const int unlocked = __LINE__ + 1;
    m->RUnlock();
    writer.join();
    if (wait > f.opts.threshold) {
      ASSERT_FALSE(f.Lines().empty());
      // Only the first line is compared. The unlocker's age is 0s because it is noted at the
      // moment of the unlock, after the clock was moved.
      EXPECT_EQ(f.Lines()[0], "DEBUG: RWMutex took 70ms to lock. Locked at " + At(writer_line) +
                                  ". RUnlockers while locking:\nat " + At(unlocked) +
                                  " goid: " + goid + " for 0s\n");
    } else {
      EXPECT_THAT(f.Lines(), IsEmpty()) << "a wait equal to the threshold is not reported";
    }
  }
}

TEST(LoggedRWMutexTest, FullUnlockerQueueDropsHolders) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer follows at most 64 locks held by one thread";
#endif
  Fixture f;
  auto m = NewRWMutex(f.opts);
  // Two more than the 1024 unlockers that are kept for one waiting writer, so exactly two must be
  // dropped.
  constexpr int kReads = 1026;
  for (int i = 0; i < kReads; i++) m->RLock();
  int reads = f.clock.reads.load();
  std::jthread writer([&] {
    m->Lock();
    m->Unlock();
  });
  // Unlocks are collected only for a writer that is already waiting, so it must have started
  // before the first RUnlock.
  f.clock.AwaitReads(reads);
  for (int i = 0; i < kReads; i++) m->RUnlock();
  writer.join();
  auto lines = f.Lines();
  int dropped = 0;
  // Adds one for each matching line; other reports do not disturb the count.
  for (const auto& l : lines) dropped += l.starts_with("DEBUG: Dropped holder at sync/");
  EXPECT_EQ(dropped, kReads - 1024);
}

TEST(WaitGroupTest, WaitsForTheCounterAndReportsSlowWaits) {
  Fixture f;
  auto wg = NewWaitGroup(f.opts);
  ASSERT_EQ(KindOf(*wg), Kind::kLogged);
  wg->Add(2);
  // Read before the worker exists, so the next read belongs to Wait below.
  int reads = f.clock.reads.load();
  std::atomic<int> done{0};
  std::jthread worker([&] {
    f.clock.AwaitReads(reads);  // the waiter has started
    f.clock.Advance(milliseconds(120));
    // Raised before Done, so that done is certain to be 2 once Wait returns; the other order would
    // let the waiter see 1.
    done++;
    wg->Done();
    done++;
    wg->Done();
  });
  // The call to Wait must stay on the next line, whose number is expected in the report.
  const int waited = __LINE__ + 1;
  wg->Wait();
  EXPECT_EQ(done.load(), 2);
  // The format's "at" is followed by the holder's own text, which starts with "at" too.
  EXPECT_THAT(f.Lines(), ElementsAre("DEBUG: WaitGroup took 120ms at at " + At(waited) +
                                     " goid: " + std::to_string(CurrentTaskID()) + " for 0s\n"));
  wg->Wait();  // a zero counter does not block
  // The counter is already zero, and taking it below zero is a panic rather than a silent wrap.
  EXPECT_THROW(wg->Done(), PanicError);
}

TEST(PlainLocksTest, ExcludeAcrossThreads) {
  Options plain;
  auto m = NewMutex(plain);
  auto rw = NewRWMutex(plain);
  auto wg = NewWaitGroup(plain);
  // Plain integers on purpose: if a lock failed to exclude, updates would be lost and the totals
  // fall short of 4 threads times 1000 rounds.
  int counter = 0, rw_counter = 0;
  wg->Add(4);
  // Declared after the locks and counters, so the threads are joined before anything they use is
  // destroyed.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        {
          std::lock_guard lock(*m);
          counter++;
        }
        WriteLock w(*rw);
        rw_counter++;
      }
      wg->Done();
    });
  }
  // Returns once all four threads have called Done, which may be before they have ended; the
  // counters are final by then.
  wg->Wait();
  EXPECT_EQ(counter, 4000);
  ReadLock r(*rw);
  EXPECT_EQ(rw_counter, 4000);
}

// Every kind of writer-preferring lock: a waiting writer holds off new readers (so exclusive
// lockers are never starved), and a thread taking it again in either mode is a bug; Holders
// names the writer.
TEST(WriterPreferringRWMutexTest, AWaitingWriterGoesFirstAndReentryIsABug) {
  Fixture logging;
  struct Case {
    const char* what;
    Options opts;
    Kind kind;
  } cases[] = {{"plain", Options{}, Kind::kPlain}, {"logged", logging.opts, Kind::kLogged}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto mu = NewWriterPreferringRWMutex("test", tc.opts);
    EXPECT_EQ(KindOf(*mu), tc.kind);
    mu->RLock();
    std::atomic<bool> writer_in{false}, reader_in{false};
    std::jthread writer([&] {
      // Blocks until the main thread gives up its read lock, then holds the lock for 20ms so that
      // a reader let in too early would be noticed.
      mu->Lock();
      writer_in = true;
      std::this_thread::sleep_for(milliseconds(20));
      mu->Unlock();
    });
    auto* plain = dynamic_cast<Holdable*>(mu.get());
    ASSERT_NE(plain, nullptr);
    // The reader may only start once the writer is queued. The plain lock lists its waiting
    // writers, so that can be polled; for the logging kind a real pause has to do, as the fake
    // clock does not move by itself.
    if (tc.kind == Kind::kPlain) {
      while (plain->Holders().find("1 writers waiting") == std::string::npos) {
        std::this_thread::yield();
      }
    } else {
      std::this_thread::sleep_for(milliseconds(50));  // the logging lock cannot tell waiters
    }
    // The lock is held only for reading here, so a lock without writer preference would let this
    // reader in at once.
    std::jthread reader([&] {
      mu->RLock();
      reader_in = true;
      EXPECT_TRUE(writer_in);  // the writer went first
      mu->RUnlock();
    });
    std::this_thread::sleep_for(milliseconds(20));
    // The main thread's read lock still blocks the writer, and the waiting writer blocks the
    // reader.
    EXPECT_FALSE(reader_in);
    mu->RUnlock();
    writer.join();
    reader.join();
    EXPECT_TRUE(reader_in);

    mu->RLock();
    // Both attempts throw instead of blocking and leave the first read lock in place, so a single
    // RUnlock afterwards frees the lock.
    EXPECT_THROW(mu->RLock(), PanicError);
    EXPECT_THROW(mu->Lock(), PanicError);
    mu->RUnlock();
    mu->Lock();
    EXPECT_NE(plain->Holders().find("(writer)"), std::string::npos) << plain->Holders();
    EXPECT_THROW(mu->RLock(), PanicError);
    mu->Unlock();
  }
}

class DeadlockTest : public ::testing::Test {
 protected:
  // The "threadsafe" style runs the binary anew for each death test, which suits bodies that start
  // threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // A timeout of zero turns off only the time limit; lock order and re-entry are still checked.
  static Options Deadlock(std::chrono::nanoseconds timeout) {
    Options o;
    o.use_deadlock = true;
    o.deadlock_timeout = timeout;
    return o;
  }
};

TEST_F(DeadlockTest, LockNotTakenWithinTimeoutEndsProcess) {
  // The second thread can never get the lock, and leaving the lambda joins that thread, so the
  // child would hang for good unless the detector ends it after 100ms.
  auto hang = [] {
    auto m = NewMutex(Deadlock(milliseconds(100)));
    m->Lock();
    std::jthread other([&] { m->Lock(); });
  };
  EXPECT_EXIT(hang(), ::testing::ExitedWithCode(2), "^POTENTIAL DEADLOCK:.*sync/sync_test.cpp");
  auto hang_rw = [] {
    auto m = NewRWMutex(Deadlock(milliseconds(100)));
    m->Lock();
    std::jthread other([&] { m->RLock(); });
  };
  EXPECT_EXIT(hang_rw(), ::testing::ExitedWithCode(2), "^POTENTIAL DEADLOCK:");
}

TEST_F(DeadlockTest, OppositeLockOrderEndsProcessEvenWithoutTimeout) {
  // The first thread takes a then b and is joined before the main thread takes b then a, so
  // nothing ever blocks. The report must come from the remembered order alone, which is why the
  // time-out is off.
  auto opposite = [] {
    Options o = Deadlock(seconds(0));
    auto a = NewMutex(o);
    auto b = NewRWMutex(o);
    std::jthread([&] {
      MutexLock la(*a);
      ReadLock lb(*b);
    }).join();
    WriteLock lb(*b);
    MutexLock la(*a);
  };
  EXPECT_EXIT(opposite(), ::testing::ExitedWithCode(2),
              "^POTENTIAL DEADLOCK: Inconsistent locking");
}

// The deadlock-detecting kind reports a second read lock of one thread (which a waiting writer
// would turn into a deadlock) like any re-entry, and a lock not had within the time-out.
TEST_F(DeadlockTest, WriterPreferringKindReportsReentryAndTimeouts) {
  // No writer is waiting and there is no time limit, so the second RLock is reported for the
  // re-entry itself.
  auto reenter = [] {
    auto m = NewWriterPreferringRWMutex("fmut", Deadlock(seconds(0)));
    m->RLock();
    m->RLock();
  };
  EXPECT_EXIT(reenter(), ::testing::ExitedWithCode(2), "^POTENTIAL DEADLOCK: Recursive locking");
  auto held = [] {
    auto m = NewWriterPreferringRWMutex("fmut", Deadlock(milliseconds(100)));
    m->Lock();
    std::jthread reader([&] { m->RLock(); });
  };
  EXPECT_EXIT(held(), ::testing::ExitedWithCode(2), "^POTENTIAL DEADLOCK: lock not taken");
}

TEST_F(DeadlockTest, ConsistentUseRunsLikePlainLocks) {
  Options o = Deadlock(seconds(5));
  for (int round = 0; round < 3; round++) {
    // Locks made anew may reuse addresses of destroyed ones; their history is gone with them.
    auto a = NewMutex(o);
    auto b = NewRWMutex(o);
    // Rounds alternate the order: a before b in rounds 0 and 2, b before a in round 1. Each pair
    // sees only one order, so a report here would mean that history outlived its locks.
    if (round % 2 == 0) {
      MutexLock la(*a);
      ReadLock lb1(*b);
      ReadLock lb2(*b);  // several read locks of one thread are no deadlock
    } else {
      WriteLock lb(*b);
      MutexLock la(*a);
    }
  }
  auto m = NewMutex(o);
  int counter = 0;
  {
    // The inner scope joins the threads before counter is read: 4 times 500 makes 2000.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; i++) {
          MutexLock l(*m);
          counter++;
        }
      });
    }
  }
  EXPECT_EQ(counter, 2000);
}

}  // namespace
}  // namespace qm::sync
