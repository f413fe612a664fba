#include "connections/bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "connections/internal/internal.h"

namespace qm::connections {
namespace {

using namespace std::chrono_literals;

// A clock whose Sleep records the time asked for and moves the clock by it.
class StepClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  FuncId AfterFunc(Duration, std::function<void()>) override { return 0; }
  bool Cancel(FuncId) override { return false; }
  void Sleep(Duration d) override {
    std::lock_guard lock(mu_);
    slept_ += d;
    now_ += d;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The sleeping done since the last call.
  Duration TakeSlept() {
    std::lock_guard lock(mu_);
    return std::exchange(slept_, Duration::zero());
  }

 private:
  std::mutex mu_;
  TimePoint now_ = TimePoint(1h);
  Duration slept_ = Duration::zero();
};

void ExpectAbout(Clock::Duration got, Clock::Duration want) {
  EXPECT_NEAR(std::chrono::duration<double>(got).count(),
              std::chrono::duration<double>(want).count(), 0.01);
}

TEST(TokenBucket, ASendLimitOf100Kbps) {
  StepClock clock;
  TokenBucket b(100 * 1024, 100 * 5120, clock);
  EXPECT_EQ(b.Capacity(), 512000);
  b.Wait(512000);  // a full bucket lets five seconds' worth pass at once
  ExpectAbout(clock.TakeSlept(), 0s);
  b.Wait(102400);
  ExpectAbout(clock.TakeSlept(), 1s);
  b.Wait(1048576);  // above the capacity: waits for the whole deficit
  ExpectAbout(clock.TakeSlept(), 10240ms);
  // The bucket refills up to its capacity, not beyond.
  clock.Advance(1h);
  b.Wait(512000);
  ExpectAbout(clock.TakeSlept(), 0s);
  b.Wait(1);
  EXPECT_GT(clock.TakeSlept(), 0s);
}

TEST(TokenBucket, TakeAvailableNeverWaits) {
  StepClock clock;
  TokenBucket b(1.0 / 900, 1, clock);  // the warning limiter: one per quarter hour
  EXPECT_EQ(b.TakeAvailable(1), 1);
  EXPECT_EQ(b.TakeAvailable(1), 0);
  clock.Advance(899s);
  EXPECT_EQ(b.TakeAvailable(1), 0);
  clock.Advance(1s);
  EXPECT_EQ(b.TakeAvailable(5), 1) << "at most what is there";
  EXPECT_EQ(clock.TakeSlept(), Clock::Duration::zero());
}

TEST(TokenBucket, AStopEndsAWaitAtOnceAndGivesTheTokensBack) {
  // The fake clock never moves: only the stop can end the waits below.
  FakeClock clock;
  TokenBucket b(10 * 1024, 10 * 5120, clock);
  ASSERT_TRUE(b.Wait(b.Capacity()));
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::jthread waiter([&] { result = b.Wait(1 << 20, stop.get_token()) ? 1 : 0; });
  clock.WaitForPending(1);  // the waiter sleeps on the clock
  EXPECT_EQ(result, -1);
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.Pending(), 0u) << "the waiter's timer is cancelled";
  EXPECT_NEAR(b.Available(), 0, 1) << "the stopped request no longer holds later ones back";

  // Stopped before it waits, a wait does not begin; one that needs no wait still takes.
  EXPECT_FALSE(b.Wait(1, stop.get_token()));
  clock.Advance(1s);
  EXPECT_TRUE(b.Wait(1024, stop.get_token()));
}

TEST(LimitedStreams, ACloseEndsAWriteThatWaitsForTokens) {
  FakeClock clock;
  auto bucket = std::make_shared<TokenBucket>(10 * 1024, 10 * 5120, clock);
  ASSERT_TRUE(bucket->Wait(bucket->Capacity()));
  auto sp = SocketPair();
  ASSERT_TRUE(sp);
  std::shared_ptr<Stream> a = std::move(sp->first);
  std::stop_source closing;
  internal::LimitedWriter w(a, bucket, closing.get_token());
  qm::Error err;
  std::jthread writer([&] { err = w.Write(std::vector<uint8_t>(1 << 20, 'x')); });
  clock.WaitForPending(1);
  closing.request_stop();
  writer.join();
  EXPECT_TRUE(err.Is(ErrClosed)) << err.message();
}

TEST(WarningLimiter, OneWarningPerQuarterHourForAtMostAThousandDevices) {
  FakeClock clock;
  WarningLimiter lim(clock);
  auto id = [](uint32_t n) {
    std::array<uint8_t, 32> b{};
    std::memcpy(b.data(), &n, sizeof n);
    return DeviceID(b);
  };
  EXPECT_TRUE(lim.Allow(id(0)));
  EXPECT_FALSE(lim.Allow(id(0)));
  clock.Advance(899s);
  EXPECT_FALSE(lim.Allow(id(0)));
  clock.Advance(1s);
  EXPECT_TRUE(lim.Allow(id(0)));

  // A stream of fresh certificates: the table stays at its bound, the latest devices are still
  // limited, and the one held longest made room.
  for (uint32_t n = 1; n <= 5000; n++) EXPECT_TRUE(lim.Allow(id(n)));
  EXPECT_EQ(lim.Size(), WarningLimiter::kMaxDevices);
  EXPECT_FALSE(lim.Allow(id(5000)));
  EXPECT_FALSE(lim.Allow(id(4001)));
  EXPECT_EQ(lim.Size(), WarningLimiter::kMaxDevices);
  EXPECT_TRUE(lim.Allow(id(0))) << "evicted long ago, so it starts afresh";
  EXPECT_EQ(lim.Size(), WarningLimiter::kMaxDevices);
  EXPECT_TRUE(lim.Allow(id(4001))) << "the oldest entry made room for the one above";

  lim.Forget(id(5000));
  EXPECT_EQ(lim.Size(), WarningLimiter::kMaxDevices - 1);
  EXPECT_TRUE(lim.Allow(id(5000)));
}

TEST(LimitedStreams, TakeTokensPerByte) {
  StepClock clock;
  auto bucket = std::make_shared<TokenBucket>(1000, 1000, clock);
  auto sp = SocketPair();
  ASSERT_TRUE(sp);
  std::shared_ptr<Stream> a = std::move(sp->first), b = std::move(sp->second);
  internal::LimitedWriter w(a, bucket);
  internal::LimitedReader r(b, bucket);
  std::vector<uint8_t> data(1500, 'x');
  ASSERT_FALSE(w.Write(data));
  ExpectAbout(clock.TakeSlept(), 500ms);
  std::vector<uint8_t> got(1500);
  size_t total = 0;
  while (total < got.size()) {
    auto n = r.Read(std::span(got).subspan(total));
    ASSERT_TRUE(n);
    total += *n;
  }
  ExpectAbout(clock.TakeSlept(), 1500ms);  // the reads paid for every byte too
}

}  // namespace
}  // namespace qm::connections
