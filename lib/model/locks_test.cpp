#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/deadlock.h"
#include "model/rwmutex.h"
#include "model/testing.h"
#include "util/panic.h"

namespace qm::model {
namespace {

using namespace std::chrono_literals;

TEST(WriterPreferringRWMutex, AWaitingWriterHoldsOffNewReaders) {
  writerPreferringRWMutex mu("test");
  mu.RLock();
  std::atomic<bool> writerIn{false}, readerIn{false};
  std::jthread writer([&] {
    mu.Lock();
    writerIn = true;
    std::this_thread::sleep_for(20ms);
    mu.Unlock();
  });
  while (mu.Holders().find("1 writers waiting") == std::string::npos) std::this_thread::yield();
  std::jthread reader([&] {
    mu.RLock();
    readerIn = true;
    EXPECT_TRUE(writerIn);  // the writer went first
    mu.RUnlock();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(readerIn);
  mu.RUnlock();
  writer.join();
  reader.join();
  EXPECT_TRUE(readerIn);
}

TEST(WriterPreferringRWMutex, TakingItAgainIsABug) {
  writerPreferringRWMutex mu("test");
  mu.RLock();
  EXPECT_THROW(mu.RLock(), PanicError);
  EXPECT_THROW(mu.Lock(), PanicError);
  mu.RUnlock();
  mu.Lock();
  EXPECT_NE(mu.Holders().find("(writer)"), std::string::npos);
  mu.Unlock();
}

TEST(DeadlockDetector, ReportsALockHeldPastTheTimeOut) {
  writerPreferringRWMutex a("a"), b("b");
  std::mutex mu;
  std::condition_variable cv;
  std::string report;
  deadlockDetector d(80ms, [&](const std::string& text) {
    std::lock_guard lock(mu);
    report = text;
    cv.notify_all();
  });
  d.Watch("fmut", &a);
  d.Watch("pmut", &b);
  std::this_thread::sleep_for(150ms);  // several probes pass
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(report, "");
  }
  a.Lock();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !report.empty(); }));
  }
  a.Unlock();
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

}  // namespace
}  // namespace qm::model
