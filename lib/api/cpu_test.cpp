// The CPU sampler: the sample formula and its ten slots, and a real half-busy thread.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "api/cpu.h"

namespace qm::api {
namespace {

TEST(CPUSampler, SamplesShiftInNewestFirstAndEmptySlotsCountAsZero) {
  // Each reading moves the clock by a second and the CPU time by the scripted amount.
  std::vector<int64_t> cpu_ms = {500, 250, 1500};
  size_t next = 0;
  int64_t cpu = 0, wall = 0;
  bool fail = false, stall = false;
  CPUSampler s([&]() -> Result<CPUTimes> {
    if (fail) return Unexpected(Error("no times"));
    if (!stall) {
      wall += 1'000'000'000;
      cpu += cpu_ms[next++ % cpu_ms.size()] * 1'000'000;
    }
    return CPUTimes{cpu, wall};
  }, CPUTimes{0, 0});
  for (int i = 0; i < 3; i++) ASSERT_TRUE(s.Sample());
  auto got = s.Samples();
  EXPECT_DOUBLE_EQ(got[0], 150);  // two CPUs busy
  EXPECT_DOUBLE_EQ(got[1], 25);
  EXPECT_DOUBLE_EQ(got[2], 50);
  for (int i = 3; i < 10; i++) EXPECT_EQ(got[i], 0) << i;
  EXPECT_DOUBLE_EQ(s.Percent(4), (150 + 25 + 50) / 10.0 / 4);

  // A failed reading and one where no time passed are skipped.
  fail = true;
  EXPECT_FALSE(s.Sample());
  fail = false;
  stall = true;
  EXPECT_FALSE(s.Sample());
  stall = false;
  EXPECT_EQ(s.Samples(), got);

  // Ten more push every old sample out.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(s.Sample());
  for (double v : s.Samples()) EXPECT_GT(v, 0);
}

TEST(CPUSampler, TheFirstSampleIsMeasuredFromTheStartPoint) {
  // Started 0.5 s before the first reading, with 0.25 s of CPU used since that reading.
  int calls = 0;
  CPUSampler s([&]() -> Result<CPUTimes> {
    calls++;
    return CPUTimes{250'000'000, 1'000'000'000};
  }, CPUTimes{0, 500'000'000});
  ASSERT_TRUE(s.Sample());
  EXPECT_DOUBLE_EQ(s.Samples()[0], 50);
}

TEST(CPUSampler, AThreadBusyHalfTheTimeReadsNearFifty) {
  std::atomic<bool> done{false};
  std::thread busy([&] {
    // 20 ms of work, 20 ms of rest.
    while (!done) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto first = ReadProcessCPUTimes();
  ASSERT_TRUE(first) << first.error().message();
  CPUSampler s(ReadProcessCPUTimes, *first);
  // Sampling every 200 ms keeps the test short; the formula does not depend on the period.
  s.Run(std::chrono::milliseconds(200));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  auto got = s.Samples();
  done = true;
  busy.join();
  double sum = 0;
  for (double v : got) sum += v;
  EXPECT_NEAR(sum / 10, 50, 15) << got[0] << " " << got[9];
  for (double v : got) EXPECT_GT(v, 20);
}

TEST(CPUSampler, ProcessStartLiesBeforeNow) {
  auto start = ProcessStartMonotonic();
  ASSERT_TRUE(start) << start.error().message();
  auto now = ReadProcessCPUTimes();
  ASSERT_TRUE(now);
  EXPECT_LE(*start, now->wall_ns);
  EXPECT_GT(*start, now->wall_ns - int64_t(3600) * 1'000'000'000);  // this test process is young
  EXPECT_GE(NumCPU(), 1);
}

}  // namespace
}  // namespace qm::api
