// links: qm_model qm_sha256 qm_testing
// Two devices in one process, each a whole model with its own store and send-receive folder,
// joined over loopback TCP: the time from the first index exchange to the pulling side's last
// index write, beside `rsync -a src/ dst/` of the same tree in the same run ("x_rsync" is our
// time over rsync's; below 1 is faster).
//
// BM_SyncLargeFiles: 1,024 files of 1 MiB. BM_SyncManyFiles: 20,000 files of 1 KiB to 64 KiB
// with every hundredth of 1 MiB (about 560 MiB). QM_SYNC_BENCH_SCALE divides both counts.
// Counters: index_flushes, the pulling side's index writes (LocalIndexUpdated events), and
// peak_rss_MB of the process holding both devices; cpu_us_per_file and switches_per_file, the
// processor time and context switches of both devices together over the pull (rsync's are not
// counted: it runs as a child), which show a change through the noise of a shared machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "model/sync_testing.h"
#include "sha256/sha256.h"

namespace {

using namespace qm;
using namespace qm::model::synctest;

const protocol::DeviceID kA = DeviceOf(0x41), kB = DeviceOf(0x42);

const bool kHashChosen = [] {
  sha256::SelectAlgo();
  return true;
}();

int Scale() {
  const char* s = std::getenv("QM_SYNC_BENCH_SCALE");
  return s ? std::max(1, std::atoi(s)) : 1;
}

struct Usage {
  double cpu = 0;  // user and system seconds
  double switches = 0;
};

Usage SelfUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return {sec(ru.ru_utime) + sec(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

double PeakRSSMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The holding device with the tree written and scanned.
struct Source {
  Source(int files, const std::function<size_t(int)>& sizeOf) : a(kA, kB, "alpha") {
    const std::string pattern = Pattern(1 << 20, 1);
    for (int i = 0; i < files; i++) {
      // Each file differs from the others in its first bytes, so no block is found locally.
      std::string content = pattern.substr(0, sizeOf(i));
      const std::string tag = std::to_string(i) + ":";
      content.replace(0, std::min(tag.size(), content.size()), tag.substr(0, content.size()));
      for (size_t off = 131072; off < content.size(); off += 131072) {
        content.replace(off, std::min(tag.size(), content.size() - off), tag);
      }
      a.Write("d" + std::to_string(i % 64) + "/f" + std::to_string(i), content);
      count++;
      bytes += static_cast<int64_t>(content.size());
    }
    if (a.Scan()) std::abort();
  }
  SyncNode a;
  int count = 0;
  int64_t bytes = 0;
};

void Run(benchmark::State& state, Source& src) {
  using SteadyClock = std::chrono::steady_clock;
  double ours = 0, theirs = 0;
  int64_t flushes = 0;
  Usage used;
  for (auto _ : state) {
    auto b = std::make_unique<SyncNode>(kB, kA, "beta");
    const size_t mark = b->events.Mark();
    const Usage u0 = SelfUsage();
    const auto t0 = SteadyClock::now();
    SyncLink link = Join(src.a, *b);
    while (b->m->LocalSize("default").Files < src.count ||
           b->m->NeedSize("default") != db::Counts{}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double o = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const Usage u1 = SelfUsage();
    used.cpu += u1.cpu - u0.cpu;
    used.switches += u1.switches - u0.switches;
    flushes += static_cast<int64_t>(b->events.Of(events::LocalIndexUpdated, mark).size());
    b.reset();

    testing::TempDir dst("qmsyncbench-rsync");
    const std::string cmd = "rsync -a '" + src.a.Path("") + "/' '" + dst.Join("t") + "/'";
    const auto t1 = SteadyClock::now();
    if (std::system(cmd.c_str()) != 0) std::abort();
    theirs += std::chrono::duration<double>(SteadyClock::now() - t1).count();
    ours += o;
    state.SetIterationTime(o);
  }
  state.SetBytesProcessed(state.iterations() * src.bytes);
  state.counters["files"] = src.count;
  state.counters["x_rsync"] = ours / theirs;
  state.counters["rsync_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["index_flushes"] =
      static_cast<double>(flushes) / static_cast<double>(state.iterations());
  state.counters["peak_rss_MB"] = PeakRSSMB();
  const double pulled = static_cast<double>(src.count) * static_cast<double>(state.iterations());
  state.counters["cpu_us_per_file"] = used.cpu * 1e6 / pulled;
  state.counters["switches_per_file"] = used.switches / pulled;
  state.SetLabel(std::string(sha256::SelectedImpl()));
  (void)kHashChosen;
}

void BM_SyncLargeFiles(benchmark::State& state) {
  Source src(1024 / Scale(), [](int) { return size_t{1} << 20; });
  Run(state, src);
}
BENCHMARK(BM_SyncLargeFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SyncManyFiles(benchmark::State& state) {
  Source src(20000 / Scale(), [](int i) {
    return i % 100 == 99 ? size_t{1} << 20 : size_t{1024} << (i % 7);
  });
  Run(state, src);
}
BENCHMARK(BM_SyncManyFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
