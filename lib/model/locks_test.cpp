#include "sync/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/deadlock.h"
#include "model/testing.h"
#include "model/testpeer.h"
#include "util/panic.h"

// These tests take the model's locks the way the thread-safety analysis forbids on purpose:
// held across a probe, taken again to show the re-entry check, left held for the detector.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace qm::model {
namespace {

using namespace std::chrono_literals;

TEST(DeadlockDetector, ReportsALockHeldPastTheTimeOut) {
  auto a = sync::NewWriterPreferringRWMutex("a", sync::Options{});
  auto b = sync::NewWriterPreferringRWMutex("b", sync::Options{});
  std::mutex mu;
  std::condition_variable cv;
  std::string report;
  deadlockDetector d(80ms, [&](const std::string& text) {
    std::lock_guard lock(mu);
    report = text;
    cv.notify_all();
  });
  d.Watch("fmut", a.get());
  d.Watch("pmut", b.get());
  std::this_thread::sleep_for(150ms);  // several probes pass
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(report, "");
  }
  a->Lock();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !report.empty(); }));
  }
  a->Unlock();
  EXPECT_TRUE(HasPrefix(report, "deadlock detected at fmut\n")) << report;
  EXPECT_NE(report.find("===fmut===\ntask "), std::string::npos) << report;
  EXPECT_NE(report.find("===pmut===\n0 readers"), std::string::npos) << report;
}

TEST(DeadlockDetector, ANonPositiveTimeOutStartsNothing) {
  testing::ModelFixture fx;
  bool reported = false;
  fx.deadlockReport = [&](const std::string&) { reported = true; };
  fx.Make();
  const size_t mark = testing::LogLines::Get().Mark();
  fx.m->StartDeadlockDetector(0s);
  EXPECT_EQ(testing::LogLines::Get().Since(mark, "Not starting deadlock detector").size(), 1u);
  fx.m->StartDeadlockDetector(20min);
  EXPECT_EQ(
      testing::LogLines::Get().Since(mark, "Starting deadlock detector with 20m0s timeout").size(),
      1u);
  EXPECT_FALSE(reported);
}

// The model's two locks are the factory's: with lock logging on, a long hold of either is
// reported on the "sync" facility; with the deadlock switch, a lock that cannot be had within
// the time-out ends the process. Both stay writer-preferring and refuse re-entry.
// Lock logging to a facility of its own, reporting holds of a millisecond or more.
struct LoggingLocks {
  std::mutex mu;
  std::vector<std::string> lines;
  logger::Logger base = logger::New(
      [this](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      },
      {});
  sync::Options opts;

  LoggingLocks() {
    base.SetFlags(0);
    logger::Logger l = base.NewFacility("sync", "Mutexes");
    l.SetDebug("sync", true);
    opts.debug = true;
    opts.threshold = 1ms;
    opts.log = l;
  }
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
};

TEST(ModelLocks, AreWatchedByTheLockSwitches) {
  {
    LoggingLocks logging;
    testing::ModelFixture fx;
    fx.locks = &logging.opts;
    fx.Make();
    ModelTestPeer peer(*fx.m);
    EXPECT_EQ(sync::KindOf(peer.fmut()), sync::Kind::kLogged);
    EXPECT_EQ(sync::KindOf(peer.pmut()), sync::Kind::kLogged);
    for (sync::RWMutex* m : {&peer.fmut(), &peer.pmut()}) {
      m->Lock();
      std::this_thread::sleep_for(5ms);
      m->Unlock();
      EXPECT_THROW(
          {
            sync::ReadLock once(*m);
            m->RLock();
          },
          PanicError);
    }
    EXPECT_GE(logging.Count("RWMutex held for"), 2u);
  }

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto hang = [] {
    sync::Options deadlock;
    deadlock.use_deadlock = true;
    deadlock.deadlock_timeout = 100ms;
    testing::ModelFixture fx;
    fx.locks = &deadlock;
    fx.Make();
    ModelTestPeer peer(*fx.m);
    peer.pmut().Lock();
    std::jthread([&] { (void)fx.m->ConnectedTo(protocol::DeviceID()); }).join();
  };
  EXPECT_EXIT(hang(), ::testing::ExitedWithCode(2), "POTENTIAL DEADLOCK:");
}

}  // namespace
}  // namespace qm::model
