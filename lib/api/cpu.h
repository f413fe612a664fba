// The process's own CPU usage, sampled once a second for the status endpoint: the ten
// latest samples, each in percent of one CPU, newest first.
//
//   api::StartCPUSampler(l);                       // at the top of main(), for every role
//   double pct = api::ProcessCPUSampler().Percent(api::NumCPU());
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "logger/logger.h"
#include "sync/sync.h"
#include "util/error.h"

namespace qm::api {

// A reading: CPU time the process has used, and the time on a clock that does not jump.
struct CPUTimes {
  int64_t cpu_ns = 0;
  int64_t wall_ns = 0;
};
using CPUReader = std::function<Result<CPUTimes>()>;

// The process's CPU time (CLOCK_PROCESS_CPUTIME_ID) and CLOCK_MONOTONIC now.
Result<CPUTimes> ReadProcessCPUTimes();
// When the process was created, on CLOCK_MONOTONIC (from field 22 of /proc/self/stat).
Result<int64_t> ProcessStartMonotonic();
// The processors this process may run on.
int NumCPU();

class CPUSampler {
 public:
  static constexpr int kSamples = 10;

  // The first sample is measured from prev; a reader that fails skips that sample.
  CPUSampler(CPUReader read, CPUTimes prev);
  ~CPUSampler();  // stops the sampling thread
  CPUSampler(const CPUSampler&) = delete;
  CPUSampler& operator=(const CPUSampler&) = delete;

  // Takes one reading and stores its sample in front; false when the reading was skipped
  // (failed, or no time passed).
  bool Sample();
  // Calls Sample every period on a thread of its own, until destruction.
  void Run(std::chrono::nanoseconds period);

  std::array<double, kSamples> Samples() const EXCLUDES(*mu_);
  // The samples' sum / kSamples / cpus; samples not yet taken count as 0.
  double Percent(int cpus) const EXCLUDES(*mu_);

 private:
  CPUReader read_;
  CPUTimes prev_;  // only the sampling thread (or the caller of Sample) touches it
  const std::unique_ptr<sync::RWMutex> mu_;
  std::array<double, kSamples> samples_ GUARDED_BY(*mu_){};
  std::jthread thread_;
};

// Starts the process-wide sampler (once; later calls do nothing). When the CPU times cannot
// be read it logs the warning "Cannot track CPU usage:" on log and leaves every sample 0.
void StartCPUSampler(const logger::Logger& log);
// The process-wide sampler, or null before StartCPUSampler or after its failure.
const CPUSampler* ProcessCPUSampler();

}  // namespace qm::api
