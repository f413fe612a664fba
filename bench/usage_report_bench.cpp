// links: qm_cmd qm_testing
// Building the usage report of a large installation, alone and with ten callers at once (the
// REST API can be asked for it by several clients together).
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "usage_report.h"
#include "sha256/sha256.h"
#include "testing/ids.h"
#include "testing/tempdir.h"

namespace {

using namespace qm;

std::shared_ptr<config::Wrapper> LargeConfig(const qm::testing::TempDir& dir) {
  auto own = qm::testing::Device(1);
  config::Configuration cfg = config::New(own);
  for (int i = 0; i < 1000; i++) {
    config::DeviceConfiguration d;
    std::array<uint8_t, 32> id{};
    id[0] = uint8_t(i >> 8);
    id[1] = uint8_t(i);
    id[2] = 0xAA;
    d.DeviceID = protocol::DeviceID(id);
    d.Addresses = {"dynamic", "tcp://192.0.2." + std::to_string(i % 250) + ":22000"};
    d.Introducer = i % 7 == 0;
    cfg.Devices.push_back(d);
  }
  for (int i = 0; i < 100; i++) {
    auto f = config::NewFolderConfiguration("folder-" + std::to_string(i),
                                            "/srv/folder-" + std::to_string(i));
    f.RescanIntervalS = 60 + i;
    if (i % 3 == 0) f.Versioning.Type = "staggered";
    for (int j = 0; j < 1000; j += 10) f.Devices.push_back({cfg.Devices[size_t(j)].DeviceID, {}});
    cfg.Folders.push_back(f);
  }
  if (cfg.prepare(own)) std::abort();
  return config::Wrap(dir / "config.xml", cfg);
}

db::Counts Size(const std::string& folder) {
  return {.Files = int64_t(folder.size()) * 1000, .Bytes = int64_t(folder.size()) << 30};
}

void BM_ReportData(benchmark::State& state) {
  sha256::SelectAlgo();  // as the daemon does at start
  qm::testing::TempDir dir("qmurbench");
  auto cfg = LargeConfig(dir);
  size_t bytes = 0;
  for (auto _ : state) {
    auto report = cmd::reportData(*cfg, Size);
    bytes = cmd::encodeReport(report).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["folders"] = 100;
  state.counters["devices"] = 1000;
  state.counters["report_bytes"] = double(bytes);
}
BENCHMARK(BM_ReportData)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Anchor: the hashing-speed measurement alone, the fixed part of every report.
void BM_CpuBenchAlone(benchmark::State& state) {
  sha256::SelectAlgo();  // as the daemon does at start
  for (auto _ : state) benchmark::DoNotOptimize(cmd::cpuBench(5, std::chrono::milliseconds(125)));
}
BENCHMARK(BM_CpuBenchAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Ten callers at once share one hashing-speed measurement.
void BM_ReportDataTenConcurrent(benchmark::State& state) {
  sha256::SelectAlgo();  // as the daemon does at start
  qm::testing::TempDir dir("qmurbench");
  auto cfg = LargeConfig(dir);
  for (auto _ : state) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 10; i++)
      callers.emplace_back([&] { benchmark::DoNotOptimize(cmd::reportData(*cfg, Size)); });
    for (auto& t : callers) t.join();
  }
}
BENCHMARK(BM_ReportDataTenConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
