/*
 * Runs real threads to check that the set joins finished ones as new ones start, that JoinAll also
 * waits for threads started meanwhile, and that the destructor waits.
 */
#include "util/threadset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace qm {
namespace {

TEST(ThreadSetTest, FinishedThreadsAreJoinedWhenTheNextStarts) {
  ThreadSet set;
  for (int i = 0; i < 50; i++) {
    std::promise<void> ran;
    auto f = ran.get_future();
    set.Go([&ran] { ran.set_value(); });
    f.wait();
  }
  // Each thread has returned from its work; at most the last few are still marked running.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // The future is shared and captured by value, so the thread holds its own handle; it stays
  // blocked, and so counted, until the gate opens.
  set.Go([opened] { opened.wait(); });
  EXPECT_LT(set.Size(), 50u);
  gate.set_value();
  set.JoinAll();
  EXPECT_EQ(set.Size(), 0u);
}

TEST(ThreadSetTest, JoinAllWaitsForThreadsStartedByItsOwnThreads) {
  std::atomic<int> finished{0};
  ThreadSet set;
  for (int i = 0; i < 8; i++) {
    set.Go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      set.Go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished++;
      });
      finished++;
    });
  }
  set.JoinAll();
  // The 8 outer threads add one each, and so do the 8 inner ones they start: 16.
  EXPECT_EQ(finished.load(), 16);
  EXPECT_EQ(set.Size(), 0u);
}

TEST(ThreadSetTest, DestructorJoinsWhatIsStillRunning) {
  std::atomic<bool> done{false};
  {
    ThreadSet set;
    set.Go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace qm
