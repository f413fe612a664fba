/*
 * Measures CPU use by comparing successive readings of the process's CPU clock and a monotonic
 * clock. StartCPUSampler creates the one shared sampler and its thread, which calls Sample at a
 * fixed period; until that has succeeded, ProcessCPUSampler returns null. Sample pushes each
 * percentage into a short history under a write lock, and Samples and Percent read it under a read
 * lock.
 */
#include "api/cpu.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "util/format.h"

namespace qm::api {

namespace {

Result<int64_t> clockNs(clockid_t id, const char* name) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return Unexpected(Error::FromErrno(errno, name));
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Result<CPUTimes> ReadProcessCPUTimes() {
  auto cpu = clockNs(CLOCK_PROCESS_CPUTIME_ID, "process cpu clock");
  if (!cpu) return Unexpected(cpu.error());
  auto wall = clockNs(CLOCK_MONOTONIC, "monotonic clock");
  if (!wall) return Unexpected(wall.error());
  return CPUTimes{*cpu, *wall};
}

// Example: 5000 ticks at 100 per second put the start 50 s after boot. With the boot clock at 80 s
// the age is 30 s, and with the monotonic clock at 70 s the result is 40 s.
Result<int64_t> ProcessStartMonotonic() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks; count from after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return Unexpected(Error("reading /proc/self/stat: no command field"));
  std::istringstream fields(stat.substr(close + 1));
  std::string f;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22; i++) {
    if (!(fields >> f)) return Unexpected(Error("reading /proc/self/stat: too few fields"));
    // Only field 22 is converted, as the ones skipped include text such as the state letter.
    if (i == 22) start_ticks = std::stoull(f);
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return Unexpected(Error("no clock tick rate"));
  // The start is counted from boot including suspended time; find its age on that clock and
  // step back as far on the monotonic clock.
  auto boot = clockNs(CLOCK_BOOTTIME, "boot clock");
  if (!boot) return Unexpected(boot.error());
  auto mono = clockNs(CLOCK_MONOTONIC, "monotonic clock");
  if (!mono) return Unexpected(mono.error());
  int64_t start_boot = static_cast<int64_t>(start_ticks) * (1'000'000'000 / hz);
  int64_t age = *boot - start_boot;
  // Keeps the result from lying after the present.
  if (age < 0) age = 0;
  return *mono - age;
}

// The affinity mask comes first, so a process pinned to 2 of 8 processors gets 2. The result is at
// least 1.
int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

CPUSampler::CPUSampler(CPUReader read, CPUTimes prev)
    : read_(std::move(read)), prev_(prev), mu_(sync::NewRWMutex()) {}

CPUSampler::~CPUSampler() {
  // Without a call to Run there is no thread to join. The stop request also wakes a thread that is
  // waiting for its next deadline.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

// Several busy threads can exceed 100: 1.5 s of CPU time in 1 s gives 150. A skipped reading
// leaves prev_ alone, so the next sample spans the longer gap.
bool CPUSampler::Sample() {
  auto now = read_();
  if (!now) return false;
  if (now->wall_ns == prev_.wall_ns) return false;
  double sample = 100.0 * static_cast<double>(now->cpu_ns - prev_.cpu_ns) /
                  static_cast<double>(now->wall_ns - prev_.wall_ns);
  {
    sync::WriteLock g(*mu_);
    // Runs from the back so that no slot is overwritten before it has been copied.
    for (int i = kSamples - 1; i > 0; i--) samples_[i] = samples_[i - 1];
    samples_[0] = sample;
  }
  prev_ = *now;
  return true;
}

void CPUSampler::Run(std::chrono::nanoseconds period) {
  thread_ = std::jthread([this, period](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + period;
    std::unique_lock g(m);
    while (!stop.stop_requested()) {
      // The predicate is constantly false, so the wait ends only at the deadline or on a stop
      // request and returns false both times. The next check tells the two apart.
      if (cv.wait_until(g, stop, next, [] { return false; })) break;
      if (stop.stop_requested()) break;
      (void)Sample();
      // Counting from the previous deadline, not from now, keeps the time spent in Sample from
      // adding up as drift.
      next += period;
    }
  });
}

std::array<double, CPUSampler::kSamples> CPUSampler::Samples() const {
  sync::ReadLock g(*mu_);
  return samples_;
}

double CPUSampler::Percent(int cpus) const {
  double sum = 0;
  {
    sync::ReadLock g(*mu_);
    for (double s : samples_) sum += s;
  }
  // The divisor stays kSamples even while slots are empty, so the figure starts low and builds up
  // over the first ten samples.
  return sum / kSamples / (cpus > 0 ? cpus : 1);
}

namespace {
std::once_flag sampler_once;
CPUSampler* process_sampler = nullptr;  // lives as long as the process
}  // namespace

void StartCPUSampler(const logger::Logger& log) {
  // A failed first reading also uses up the once flag, so later calls do not try again.
  std::call_once(sampler_once, [&] {
    auto first = ReadProcessCPUTimes();
    if (!first) {
      log.Warnln("Cannot track CPU usage:", first.error());
      return;
    }
    // The first sample covers the time since the process was created.
    CPUTimes prev = *first;
    if (auto start = ProcessStartMonotonic(); start && *start < first->wall_ns) prev.wall_ns = *start;
    static CPUSampler sampler(ReadProcessCPUTimes, prev);
    sampler.Run(std::chrono::seconds(1));
    process_sampler = &sampler;
  });
}

const CPUSampler* ProcessCPUSampler() { return process_sampler; }

}  // namespace qm::api
