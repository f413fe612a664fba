// links: qm_cmd
// The monitor's copying of a child's output and the audit service's writing of events.
//
// Copy: 50 MB of 100-byte lines through the stdout copier to a console (/dev/null) and the
// log file (CRLF, on the temporary directory); "copier_cpu_s_per_50MB" is the CPU time of the
// copying thread alone. Anchor: the same bytes moved by a plain read/write loop between the
// same descriptors.
// Latency: one line at a time, from the child's pipe to the console pipe, through the
// copier and, for the anchor, through a plain read/write relay.
// Audit: events published at 20,000 per second to the audit service writing a file; the
// counter "dropped" must stay 0 when the machine has a core to spare; "service_cpu_pct" is
// the CPU the rest of the process used meanwhile, in percent of one core. Anchors: the same
// publishing to a subscriber that only counts ("max_delay_ms": the longest an event waited
// for it; beyond 3.2 ms its queue of 64 overflows at this rate, whatever the reader costs),
// and encoding the same events without the bus.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "diagnostics.h"
#include "monitor.h"
#include "quillmere.h"
#include "util/supervisor.h"

namespace qm::cmd {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTotal = 50'000'000;

std::string tempDir() {
  char tmpl[] = "/tmp/qm-monbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double threadCPUSeconds() { return cpuSeconds(RUSAGE_THREAD); }

events::Data sampleData(int i) {
  return {{"folder", "default"},
          {"item", "docs/report-" + std::to_string(i) + ".txt"},
          {"type", "file"},
          {"action", "update"},
          {"error", nullptr}};
}

// Publishes 20,000 events in one second, each at its time, from the calling thread, and
// returns the CPU seconds that every other thread of the process used meanwhile: what
// receiving (and, for the audit, encoding and writing) the events cost.
double publishOneSecond(events::Logger& bus, int64_t& published) {
  constexpr int kPerSecond = 20'000;
  double before = cpuSeconds(RUSAGE_SELF) - threadCPUSeconds();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPerSecond; i++) {
    auto due = start + std::chrono::microseconds(int64_t(i) * 1'000'000 / kPerSecond);
    while (std::chrono::steady_clock::now() < due) {
    }
    bus.Log(events::ItemFinished, sampleData(i));
    published++;
  }
  return cpuSeconds(RUSAGE_SELF) - threadCPUSeconds() - before;
}

// Writes kTotal bytes of 100-byte lines into fd, then closes it.
std::thread produce(int fd) {
  return std::thread([fd] {
    std::string block;
    for (int i = 0; i < 650; i++) block += std::string(99, char('a' + i % 26)) + "\n";
    for (size_t done = 0; done < kTotal;) {
      size_t n = std::min(block.size(), kTotal - done);
      ssize_t w = ::write(fd, block.data(), n);
      if (w <= 0) break;
      done += size_t(w);
    }
    ::close(fd);
  });
}

void BM_CopyToConsoleAndLogFile(benchmark::State& state) {
  std::string dir = tempDir();
  int devnull = ::open("/dev/null", O_WRONLY);
  double cpu = 0;
  for (auto _ : state) {
    AutoclosedFile file(dir + "/quillmere.log", 5s, 60s);
    auto dst = newDestination(devnull, &file);
    OutputCopier copier([&] { return dir + "/panic.log"; }, l);
    int p[2];
    if (::pipe(p) != 0) std::abort();
    auto producer = produce(p[1]);
    double before = threadCPUSeconds();
    copier.CopyStdout(p[0], *dst);
    cpu += threadCPUSeconds() - before;
    producer.join();
    ::close(p[0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  state.counters["copier_cpu_s_per_50MB"] = cpu / double(state.iterations());
  ::close(devnull);
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_CopyToConsoleAndLogFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyAnchorPlainRelay(benchmark::State& state) {
  std::string dir = tempDir();
  int devnull = ::open("/dev/null", O_WRONLY);
  double cpu = 0;
  for (auto _ : state) {
    int file = ::open((dir + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int p[2];
    if (::pipe(p) != 0) std::abort();
    auto producer = produce(p[1]);
    double before = threadCPUSeconds();
    char buf[64 * 1024];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
      (void)!::write(devnull, buf, size_t(n));
      (void)!::write(file, buf, size_t(n));
    }
    cpu += threadCPUSeconds() - before;
    producer.join();
    ::close(p[0]);
    ::close(file);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  state.counters["copier_cpu_s_per_50MB"] = cpu / double(state.iterations());
  ::close(devnull);
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_CopyAnchorPlainRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

// One line in, wait until it is out: the time a line spends in the monitor.
void lineLatency(benchmark::State& state, bool throughCopier) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  std::string dir = tempDir();
  std::thread relay;
  std::unique_ptr<AutoclosedFile> file;
  std::unique_ptr<osutil::Writer> dst;
  std::unique_ptr<OutputCopier> copier;
  if (throughCopier) {
    file = std::make_unique<AutoclosedFile>(dir + "/quillmere.log", 5s, 60s);
    dst = newDestination(out[1], file.get());
    copier = std::make_unique<OutputCopier>([&] { return dir + "/panic.log"; }, l);
    relay = std::thread([&] { copier->CopyStdout(in[0], *dst); });
  } else {
    relay = std::thread([&] {
      char buf[4096];
      for (ssize_t n; (n = ::read(in[0], buf, sizeof buf)) > 0;)
        (void)!::write(out[1], buf, size_t(n));
    });
  }
  const std::string line = std::string(99, 'x') + "\n";
  char buf[256];
  for (auto _ : state) {
    (void)!::write(in[1], line.data(), line.size());
    size_t got = 0;
    while (got < line.size()) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) std::abort();
      got += size_t(n);
    }
  }
  ::close(in[1]);
  relay.join();
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
  std::system(("rm -rf " + dir).c_str());
}
void BM_LineLatencyThroughCopier(benchmark::State& state) { lineLatency(state, true); }
void BM_LineLatencyAnchorPlainRelay(benchmark::State& state) { lineLatency(state, false); }
BENCHMARK(BM_LineLatencyThroughCopier)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineLatencyAnchorPlainRelay)->Unit(benchmark::kMicrosecond);

class FileSink final : public osutil::Writer {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  using Writer::Write;
  std::pair<size_t, Error> Write(std::span<const uint8_t> p) override {
    lines_.fetch_add(std::count(p.begin(), p.end(), uint8_t('\n')), std::memory_order_relaxed);
    ssize_t n = ::write(fd_, p.data(), p.size());
    return {n < 0 ? 0 : size_t(n), {}};
  }
  int64_t Lines() const { return lines_.load(); }

 private:
  int fd_;
  std::atomic<int64_t> lines_{0};
};

void BM_AuditAt20000PerSecond(benchmark::State& state) {
  std::string dir = tempDir();
  int fd = ::open((dir + "/audit.log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  auto bus = events::NewLogger();
  auto sink = std::make_shared<FileSink>(fd);
  auto svc = std::make_shared<auditService>(sink, *bus);
  Supervisor sup("bench");
  sup.Add(svc);
  sup.ServeBackground();
  svc->WaitForStart();
  int64_t published = 0;
  double cpu = 0;
  for (auto _ : state) cpu += publishOneSecond(*bus, published);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sink->Lines() < published && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  state.counters["published"] = double(published);
  state.counters["dropped"] = double(published - sink->Lines());
  state.counters["service_cpu_pct"] = 100 * cpu / double(state.iterations());
  state.SetItemsProcessed(published);
  sup.Stop();
  svc->WaitForStop();
  ::close(fd);
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_AuditAt20000PerSecond)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same publishing to a subscriber that only counts: what the bus and the machine allow.
void BM_AuditAnchorCountingSubscriber(benchmark::State& state) {
  auto bus = events::NewLogger();
  auto sub = bus->Subscribe(events::AllEvents);
  std::atomic<int64_t> seen{0};
  // The longest an event waited in the queue: beyond 64 events' worth (3.2 ms at this rate)
  // the queue overflows, whatever the reader does once it runs.
  std::atomic<int64_t> maxDelayNs{0};
  std::thread reader([&] {
    while (auto ev = sub->C().Recv()) {
      int64_t d = (std::chrono::system_clock::now() - ev->Time).count();
      if (d > maxDelayNs.load(std::memory_order_relaxed)) maxDelayNs.store(d);
      seen.fetch_add(1, std::memory_order_relaxed);
    }
  });
  int64_t published = 0;
  double cpu = 0;
  for (auto _ : state) cpu += publishOneSecond(*bus, published);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen.load() < published && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  state.counters["published"] = double(published);
  state.counters["dropped"] = double(published - seen.load());
  state.counters["service_cpu_pct"] = 100 * cpu / double(state.iterations());
  state.counters["max_delay_ms"] = double(maxDelayNs.load()) / 1e6;
  bus->Unsubscribe(sub);
  reader.join();
}
BENCHMARK(BM_AuditAnchorCountingSubscriber)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The service's own encoding, in batches of 20 lines (a nap's worth at 20,000 a second).
void BM_AuditAnchorEncodeOnly(benchmark::State& state) {
  events::Event ev;
  ev.Type = events::ItemFinished;
  ev.Time = std::chrono::system_clock::now();
  auditBatch lines;
  int i = 0;
  for (auto _ : state) {
    if (i % 20 == 0) lines.Clear();
    ev.Data = sampleData(i++);
    lines.Add(ev);
    benchmark::DoNotOptimize(lines.Text().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditAnchorEncodeOnly);

}  // namespace
}  // namespace qm::cmd
