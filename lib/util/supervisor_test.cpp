/*
 * Exercises the supervisor with scripted services and real time. FakeService lets a test choose
 * what each run does and LogSink captures the log lines; both have waits built on condition
 * variables, so a test steps from one observed event to the next. Those waits have no deadline: if
 * the awaited event never comes, the test hangs rather than fails. Sinks are declared ahead of the
 * supervisor that logs to them, because its destructor joins threads that may still log. A service
 * that ignores Stop must be released before that destructor runs, or the join never returns.
 */
#include "util/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "util/errors.h"
#include "util/panic.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// What one run of FakeService's Serve does.
enum class Mode { kBlock, kReturn, kPanic, kThrow, kIgnoreStop };

// The same object is run again after each restart, so starts_ and stops_ add up over its runs.
class FakeService : public Service {
 public:
  // mode(n) decides what the n-th run (from 1) does.
  explicit FakeService(std::function<Mode(int)> mode, std::string name = "fake")
      : mode_(std::move(mode)), name_(std::move(name)) {}
  explicit FakeService(Mode mode, std::string name = "fake")
      : FakeService([mode](int) { return mode; }, std::move(name)) {}

  void Serve() override {
    std::unique_lock lock(mu_);
    starts_.push_back(Clock::now());
    // The callback runs with mu_ held: it must not call back into this object, and a sleep in it
    // also holds up Stop and the waits.
    Mode mode = mode_(int(starts_.size()));
    cv_.notify_all();
    switch (mode) {
      case Mode::kReturn:
        return;
      case Mode::kPanic:
        Panic("bug: broken invariant");
      case Mode::kThrow:
        throw std::runtime_error("plain exception");
      case Mode::kBlock:
        cv_.wait(lock, [&] { return stop_; });
        // Used up by the run it ends, so a later run blocks again. A Stop that comes before this
        // wait is not lost, as the predicate is already true.
        stop_ = false;
        return;
      case Mode::kIgnoreStop:
        // A Stop is still counted but does not end this run; Release does, and it stays in force
        // for later runs.
        cv_.wait(lock, [&] { return released_; });
        return;
    }
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    stops_++;
    cv_.notify_all();
  }
  std::string String() const override { return name_; }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void WaitForStarts(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return starts_.size() >= n; });
  }
  void WaitForStops(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stops_ >= n; });
  }
  std::vector<Clock::time_point> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  std::function<Mode(int)> mode_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> starts_;
  bool stop_ = false;
  bool released_ = false;
  int stops_ = 0;
};

// Collects a supervisor's log lines.
class LogSink {
 public:
  std::function<void(const std::string&)> Func() {
    // Captures this, so the sink must outlive every supervisor that was given the function.
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  // Waits for a line containing text and returns it.
  std::string WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    std::string found;
    // Earlier lines are searched too, so it does not matter whether the line came before the call.
    // The first match in log order is returned.
    cv_.wait(lock, [&] {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Looks at the lines so far without waiting, so a false result means something only once the
  // supervisor has got past the point where it would have logged.
  bool Has(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Keeps failures from pausing restarts in tests about something else: with a half-life of an hour
// it takes more than 100 failures to get there.
SupervisorSpec FastSpec(LogSink& sink) {
  return SupervisorSpec{.log = sink.Func(),
                        .failure_threshold = 100,
                        .failure_decay = 1h,
                        .failure_backoff = 10s,
                        .timeout = 2s};
}

TEST(SupervisorTest, DefaultSettings) {
  SupervisorSpec settings;
  EXPECT_EQ(settings.failure_threshold, 5);
  EXPECT_EQ(settings.failure_decay, 30s);
  EXPECT_EQ(settings.failure_backoff, 15s);
  EXPECT_EQ(settings.timeout, 10s);
}

TEST(SupervisorTest, StartsServicesAddedBeforeAndAfterServe) {
  LogSink sink;
  Supervisor sup("root", FastSpec(sink));
  auto early = std::make_shared<FakeService>(Mode::kBlock);
  auto late = std::make_shared<FakeService>(Mode::kBlock);
  sup.Add(early);
  sup.ServeBackground();
  early->WaitForStarts(1);
  sup.Add(late);
  late->WaitForStarts(1);
  sup.Stop();
  early->WaitForStops(1);
  late->WaitForStops(1);
}

TEST(SupervisorTest, RestartsServiceThatEnds) {
  struct Case {
    const char* name;
    Mode failing;
    const char* logged;
  };
  const Case cases[] = {
      {"return", Mode::kReturn, "(Serve returned)"},
      {"panic", Mode::kPanic, "(panic: bug: broken invariant)"},
      {"exception", Mode::kThrow, "(exception: plain exception)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink sink;
    Supervisor sup("root", FastSpec(sink));
    Mode failing = c.failing;
    auto svc = std::make_shared<FakeService>(
        [failing](int run) { return run <= 2 ? failing : Mode::kBlock; }, "flaky");
    sup.Add(svc);
    sup.ServeBackground();
    svc->WaitForStarts(3);
    // Waits instead of checking once, because a restart begins before its queued log line is
    // handed out. In the first case the line reads "root: service flaky failed (Serve returned),
    // 1.00 failures of 100.00, restarting".
    std::string line = sink.WaitFor("flaky failed");
    EXPECT_THAT(line, HasSubstr(c.logged));
    EXPECT_THAT(line, HasSubstr("root: "));
    EXPECT_THAT(line, HasSubstr("restarting"));
  }
}

TEST(SupervisorTest, BacksOffPastThreshold) {
  LogSink sink;
  constexpr auto kBackoff = 300ms;
  Supervisor sup("root", SupervisorSpec{.log = sink.Func(),
                                        .failure_threshold = 2,
                                        .failure_decay = 1h,
                                        .failure_backoff = kBackoff,
                                        .timeout = 2s});
  // The counts after the four failing runs are about 1, 2, 3 and 4, as 300 ms is nothing against a
  // one-hour half-life; the last two exceed 2 and each cost a back-off.
  auto svc = std::make_shared<FakeService>(
      [](int run) { return run <= 4 ? Mode::kReturn : Mode::kBlock; });
  sup.Add(svc);
  sup.ServeBackground();
  svc->WaitForStarts(5);
  auto starts = svc->starts();
  // Failures 1 and 2 restart at once; the third exceeds the threshold of 2.
  EXPECT_LT(starts[2] - starts[0], kBackoff);
  EXPECT_GE(starts[3] - starts[2], kBackoff);
  // The back-off does not wipe the count: without time to decay, the failure right after it is
  // still past the threshold and waits for another back-off.
  EXPECT_GE(starts[4] - starts[3], kBackoff);
  EXPECT_TRUE(sink.Has("pausing restarts"));
  EXPECT_TRUE(sink.Has("restarting after back-off"));
  sink.WaitFor("back-off over");
}

TEST(SupervisorTest, FailuresDecayOverTime) {
  // With a threshold of 1.5 a second failure pauses, unless the first one has decayed away.
  struct Case {
    Clock::duration decay;
    bool pauses;
  };
  // At the second failure the one-hour decay gives about 2, above 1.5, while the 5 ms decay gives
  // at most 0.5^20 + 1, about 1.000001, and the third failure comes out the same.
  for (const Case& c : {Case{1h, true}, Case{5ms, false}}) {
    SCOPED_TRACE(c.pauses ? "no decay" : "fast decay");
    LogSink sink;
    Supervisor sup("root", SupervisorSpec{.log = sink.Func(),
                                          .failure_threshold = 1.5,
                                          .failure_decay = c.decay,
                                          .failure_backoff = 10s,
                                          .timeout = 2s});
    std::atomic<int> runs{0};
    // Each run but the first waits 100 ms (20 half-lives of the fast decay) before failing.
    auto svc = std::make_shared<FakeService>([&](int run) {
      runs = run;
      if (run > 1 && run <= 3) std::this_thread::sleep_for(100ms);
      return run <= 3 ? Mode::kReturn : Mode::kBlock;
    });
    sup.Add(svc);
    sup.ServeBackground();
    if (c.pauses) {
      sink.WaitFor("pausing restarts");
      EXPECT_EQ(svc->starts().size(), 2u);
    } else {
      svc->WaitForStarts(4);
      // A fourth start needs all three failures handled, and a pause line would have been flushed
      // before the wait it announces.
      EXPECT_FALSE(sink.Has("pausing restarts"));
    }
  }
}

TEST(SupervisorTest, StopTimeoutGivesUpOnServiceThatIgnoresStop) {
  LogSink sink;
  SupervisorSpec settings = FastSpec(sink);
  settings.timeout = 100ms;
  auto stubborn = std::make_shared<FakeService>(Mode::kIgnoreStop, "stubborn");
  auto polite = std::make_shared<FakeService>(Mode::kBlock, "polite");
  {
    Supervisor sup("root", settings);
    sup.Add(stubborn);
    sup.Add(polite);
    std::jthread serve([&] { sup.Serve(); });
    stubborn->WaitForStarts(1);
    polite->WaitForStarts(1);
    auto start = Clock::now();
    sup.Stop();
    serve.join();  // Serve returns after the time-out although stubborn still runs
    // One stuck service keeps Serve waiting for the whole time-out, which starts after Stop is
    // called, hence at least 100 ms.
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_EQ(stubborn->stops(), 1);
    EXPECT_EQ(polite->stops(), 1);
    EXPECT_THAT(sink.WaitFor("did not stop"), HasSubstr("stubborn did not stop within 100ms"));
    EXPECT_FALSE(sink.Has("polite did not stop"));
    stubborn->Release();  // lets the destructor join its thread
  }
  EXPECT_EQ(stubborn->starts().size(), 1u);
}

// A service that takes a while to wind up after Stop, and says when it has.
class SlowToEnd : public Service {
 public:
  void Serve() override {
    std::unique_lock lock(mu_);
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stop_; });
    // Unlocked before the sleep, so Stop can finish at once and only Serve is slow.
    lock.unlock();
    std::this_thread::sleep_for(50ms);
    // Set last, so a true value shows that Serve ran its wind-down to the end; atomic because the
    // test reads it without mu_.
    ended_.store(true);
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::string String() const override { return "slow"; }
  void WaitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  bool ended() const { return ended_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stop_ = false;
  std::atomic<bool> ended_{false};
};

TEST(SupervisorTest, WaitBackgroundReturnsOnceItsServicesEndedOrWereGivenUpOn) {
  LogSink sink;
  SupervisorSpec settings = FastSpec(sink);
  // The two services cover both outcomes: slow needs 50 ms of the 300 ms allowed and ends,
  // stubborn uses them up and is abandoned.
  settings.timeout = 300ms;
  auto slow = std::make_shared<SlowToEnd>();
  auto stubborn = std::make_shared<FakeService>(Mode::kIgnoreStop, "stubborn");
  {
    Supervisor sup("root", settings);
    sup.Add(slow);
    sup.Add(stubborn);
    sup.ServeBackground();
    slow->WaitStarted();
    stubborn->WaitForStarts(1);
    sup.Stop();
    sup.WaitBackground();
    // Checked before the supervisor is destroyed, since the destructor would wait for slow anyway
    // and hide an early return.
    EXPECT_TRUE(slow->ended());
    EXPECT_EQ(stubborn->stops(), 1);
    EXPECT_THAT(sink.WaitFor("did not stop"), HasSubstr("stubborn did not stop within 300ms"));
    stubborn->Release();  // lets the destructor join its thread
  }
}

TEST(SupervisorTest, RemoveStopsWithoutWaitingAndDoesNotRestart) {
  LogSink sink;
  SupervisorSpec settings = FastSpec(sink);
  settings.timeout = 100ms;
  Supervisor sup("root", settings);
  auto svc = std::make_shared<FakeService>(Mode::kIgnoreStop, "slow");
  ServiceToken token = sup.Add(svc);
  sup.ServeBackground();
  svc->WaitForStarts(1);
  // An Error converts to true when it holds an error, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(sup.Remove(token));  // returns although Serve still runs
  svc->WaitForStops(1);
  sink.WaitFor("slow did not stop within 100ms");
  svc->Release();
  EXPECT_TRUE(sup.Remove(token)) << "the token is gone";

  // Nothing restarts it: a fresh service added afterwards runs, the old one stays at 1 start.
  auto other = std::make_shared<FakeService>(Mode::kBlock);
  ServiceToken other_token = sup.Add(other);
  other->WaitForStarts(1);
  EXPECT_EQ(svc->starts().size(), 1u);
  EXPECT_FALSE(sup.RemoveAndWait(other_token, 5s));
  // The end of a removed service's Serve is not a failure, so neither removal may log one.
  EXPECT_FALSE(sink.Has("failed"));
}

TEST(SupervisorTest, RemoveAndWaitTimesOut) {
  LogSink sink;
  Supervisor sup("root", FastSpec(sink));
  auto svc = std::make_shared<FakeService>(Mode::kIgnoreStop, "slow");
  ServiceToken token = sup.Add(svc);
  sup.ServeBackground();
  svc->WaitForStarts(1);
  Error err = sup.RemoveAndWait(token, 50ms);
  EXPECT_TRUE(err.Is(ErrTimeout)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("slow"));
  svc->Release();
}

TEST(SupervisorTest, RemoveBeforeServeNeverRuns) {
  LogSink sink;
  Supervisor sup("root", FastSpec(sink));
  auto svc = std::make_shared<FakeService>(Mode::kBlock);
  ServiceToken token = sup.Add(svc);
  EXPECT_FALSE(sup.Remove(token));
  // Children start in order of id, so once marker runs, svc would have been started before it had
  // it stayed.
  auto marker = std::make_shared<FakeService>(Mode::kBlock);
  sup.Add(marker);
  sup.ServeBackground();
  marker->WaitForStarts(1);
  EXPECT_TRUE(svc->starts().empty());
  EXPECT_EQ(svc->stops(), 0);
}

TEST(SupervisorTest, StopBeforeServeIsRemembered) {
  Supervisor sup("root");
  auto svc = std::make_shared<FakeService>(Mode::kBlock);
  sup.Add(svc);
  sup.Stop();
  sup.Serve();  // returns at once
  EXPECT_TRUE(svc->starts().empty());
}

TEST(SupervisorTest, NestedSupervisorStopsItsChildren) {
  LogSink sink;
  auto child = std::make_shared<Supervisor>("child", FastSpec(sink));
  auto leaf = std::make_shared<FakeService>(Mode::kBlock, "leaf");
  child->Add(leaf);
  EXPECT_EQ(child->String(), "child");
  {
    Supervisor root("root", FastSpec(sink));
    root.Add(child);
    root.ServeBackground();
    // A running leaf means that child is serving too, so the Stop it gets from root ends its loop
    // instead of being kept for a later Serve.
    leaf->WaitForStarts(1);
  }  // the destructor stops root, which stops child, which stops leaf
  EXPECT_EQ(leaf->stops(), 1);
  EXPECT_FALSE(sink.Has("failed"));
}

TEST(SupervisorTest, LogHookMayCallBackIntoSupervisor) {
  // The hook runs with no lock of the supervisor held, so it may use the supervisor (a
  // logger that reports through a service would); under the lock this would deadlock.
  Supervisor* self = nullptr;
  LogSink sink;
  auto log = sink.Func();
  SupervisorSpec settings = FastSpec(sink);
  settings.log = [&](const std::string& line) {
    // No such token was handed out, so Remove takes the lock, finds nothing and returns an error
    // without changing the supervisor.
    EXPECT_TRUE(self->Remove(ServiceToken{12345}));  // takes the supervisor's lock
    log(line);
  };
  Supervisor sup("root", settings);
  self = &sup;
  auto svc = std::make_shared<FakeService>(
      [](int run) { return run == 1 ? Mode::kReturn : Mode::kBlock; });
  sup.Add(svc);
  sup.ServeBackground();
  svc->WaitForStarts(2);
  sink.WaitFor("failed");
}

TEST(SupervisorTest, ServeTwiceIsABug) {
  Supervisor sup("root");
  auto svc = std::make_shared<FakeService>(Mode::kBlock);
  sup.Add(svc);
  sup.ServeBackground();
  // Makes sure the background Serve is in place first; otherwise the call below might win the race
  // and block, leaving the panic to the background thread.
  svc->WaitForStarts(1);
  EXPECT_THROW(sup.Serve(), PanicError);
}

TEST(SupervisorTest, DefaultNameIsTheTypeName) {
  class Named : public Service {
   public:
    void Serve() override {}
    void Stop() override {}
  };
  // The demangled name of a local class also holds the enclosing function, hence a substring
  // match.
  EXPECT_THAT(Named().String(), HasSubstr("Named"));
}

}  // namespace
}  // namespace qm
