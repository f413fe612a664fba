// The CPU sampler: the sample formula and its ten slots, and a real half-busy thread.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "api/cpu.h"
#include "testing/wait.h"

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

TEST(CPUSampler, AThreadBusyHalfTheTimeIsMeasuredAsTheProcessUsedIt) {
  std::atomic<bool> done{false};
  std::thread busy([&] {
    // 20 ms of work, 20 ms of rest: about 50 % of one CPU on an idle machine.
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
  for (int i = 0; i < CPUSampler::kSamples; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(s.Sample());
  }
  auto last = ReadProcessCPUTimes();
  done = true;
  busy.join();
  // On a loaded machine the thread gets less than its half; the samples must say what it got.
  double used = 100.0 * static_cast<double>(last->cpu_ns - first->cpu_ns) /
                static_cast<double>(last->wall_ns - first->wall_ns);
  auto got = s.Samples();
  double sum = 0;
  for (double v : got) sum += v;
  EXPECT_GT(used, 5);
  EXPECT_NEAR(sum / CPUSampler::kSamples, used, 5) << got[0] << " " << got[9];
  for (double v : got) EXPECT_GT(v, 0);
}

TEST(CPUSampler, RunSamplesOnItsOwn) {
  // A reader that always reports half a CPU.
  std::atomic<int64_t> t{0};
  CPUSampler s([&t]() -> Result<CPUTimes> {
    int64_t now = t += 1'000'000;
    return CPUTimes{now / 2, now};
  }, CPUTimes{0, 0});
  s.Run(std::chrono::milliseconds(5));
  EXPECT_TRUE(qm::testing::Eventually([&] { return s.Samples()[CPUSampler::kSamples - 1] > 0; }));
  for (double v : s.Samples()) EXPECT_DOUBLE_EQ(v, 50);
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
