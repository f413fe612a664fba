// links: qm_model qm_scanner
//
// The folder model's scans beside the bare walker: a rescan of an unchanged tree of 100,000
// files through the model (index lookups, the second pass over the index, events) against the
// walker alone with an in-memory index, and the initial scan of 10,000 files of 64 KiB
// committed to LevelDB. Also the cost of ConnectedTo for a connected device, which refreshes
// the device's "last seen" time without a store write per call.
//
// Data is made once per run under $TMPDIR and removed at the end. QM_BENCH_SMALL=1 shrinks the
// data sets by 16 for a quick look.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/wrapper.h"
#include "db/instance.h"
#include "model/model.h"
#include "model/testpeer.h"
#include "util/clock.h"
#include "walk_common.h"

namespace {

using namespace qm::bench;

double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A model over its own store and configuration, with one send-only folder at dir. By default
// its timers run on a clock that never moves, so only the benchmark's requests scan.
struct Bench {
  // With real_clock the system clock drives the model (and its runner's timer).
  Bench(const std::string& name, const std::string& dir, bool real_clock = false) {
    home = Root().path() + "/" + name + "-home";
    std::filesystem::create_directories(home);
    auto opened = qm::db::Open(home + "/index-v0.14.0.db");
    if (!opened) std::abort();
    db = *opened;
    const auto own = OwnID();
    qm::config::Configuration c = qm::config::New(own);
    auto f = qm::config::NewFolderConfiguration("bench", dir);
    f.Type = qm::config::FolderTypeReadOnly;
    f.Devices.push_back({own, {}});
    f.Hashers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    c.Folders = {f};
    if (qm::Error err = c.prepare(own)) std::abort();
    cfg = qm::config::Wrap(home + "/config.xml", c);
    qm::model::ModelOptions opts;
    if (!real_clock) opts.clock = &clock;
    opts.publish = [](qm::events::EventType, qm::events::Data) {};
    m = qm::model::NewModel(cfg, own, "bench", "quillmere", "bench", db, {}, std::move(opts));
    m->AddFolder(f);
    m->StartFolder("bench");
    serving = std::jthread([this] { m->Serve(); });
  }
  ~Bench() {
    m->Stop();
    serving.join();
    cfg->Stop();
    m.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  static qm::protocol::DeviceID OwnID() {
    std::array<uint8_t, 32> b;
    b.fill(1);
    return qm::protocol::DeviceID(b);
  }

  std::string home;
  qm::FakeClock clock;
  std::shared_ptr<qm::db::Instance> db;
  std::shared_ptr<qm::config::Wrapper> cfg;
  std::shared_ptr<qm::model::Model> m;
  std::jthread serving;
};

// The walker alone over the unchanged tree, its index in memory: the floor for a rescan.
void BM_BareWalkerRescanUnchanged(benchmark::State& state) {
  Tree& t = Unchanged();
  for (auto _ : state) {
    if (WalkOnce(t.dir, 1, &t.index) != 0) state.SkipWithError("unchanged tree reported files");
  }
  state.counters["files"] = static_cast<double>(t.files);
}
BENCHMARK(BM_BareWalkerRescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rescan through the model: the walk with index lookups in LevelDB, then the second
// pass over every stored record.
void BM_ModelRescanUnchanged(benchmark::State& state) {
  const std::string& dir = Unchanged().dir;
  std::ofstream(dir + "/.qmfolder");  // the walker never reports the marker
  Bench b("rescan", dir);
  if (b.m->ScanFolder("bench")) state.SkipWithError("initial scan failed");
  const int64_t seq = b.m->CurrentSequence("bench").first;
  for (auto _ : state) {
    if (qm::Error err = b.m->ScanFolder("bench")) state.SkipWithError(err.message().c_str());
  }
  if (b.m->CurrentSequence("bench").first != seq) state.SkipWithError("unchanged tree changed");
  state.counters["files"] = static_cast<double>(seq);
}
BENCHMARK(BM_ModelRescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 files of 64 KiB, hashed and committed to a fresh store on each iteration.
void BM_ModelInitialScan64KiB(benchmark::State& state) {
  const int n = 10000 / Scale();
  static std::string dir = [n] {
    std::string d = Root().path() + "/files64k";
    std::vector<char> buf(64 * 1024);
    uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < n; i++) {
      if (i % 100 == 0) std::filesystem::create_directories(d + "/d" + std::to_string(i / 100));
      for (auto& c : buf) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      std::ofstream(d + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i), std::ios::binary)
          .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    std::ofstream(d + "/.qmfolder");
    return d;
  }();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>("initial" + std::to_string(run++), dir);
    state.ResumeTiming();
    if (qm::Error err = b->m->ScanFolder("bench")) state.SkipWithError(err.message().c_str());
    state.PauseTiming();
    if (b->m->CurrentSequence("bench").first < n) state.SkipWithError("records missing");
    b.reset();
    state.ResumeTiming();
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_ModelInitialScan64KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class idleConn final : public qm::model::ConnectionRecord {
 public:
  qm::Error SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }
  qm::Error Close() override { return {}; }
};

// ConnectedTo of a connected device: "last seen" is stored at most once a second, so a call
// costs a lock and a map lookup, not a store write.
void BM_ConnectedTo(benchmark::State& state) {
  static std::string dir = [] {
    std::string d = Root().path() + "/empty";
    std::filesystem::create_directories(d);
    std::ofstream(d + "/.qmfolder");
    return d;
  }();
  Bench b("connected", dir, /*real_clock=*/true);
  std::array<uint8_t, 32> bytes;
  bytes.fill(7);
  const qm::protocol::DeviceID dev(bytes);
  qm::model::ModelTestPeer(*b.m).addConnection(dev, std::make_shared<idleConn>());
  for (auto _ : state) benchmark::DoNotOptimize(b.m->ConnectedTo(dev));
}
BENCHMARK(BM_ConnectedTo);

}  // namespace
