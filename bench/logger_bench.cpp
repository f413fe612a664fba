// links: qm_logger
// The cost of a debug call whose facility is switched off (it formats nothing), beside one that
// is switched on and writes to a discarding output.
#include <benchmark/benchmark.h>

#include "logger/logger.h"

namespace {

void BM_DisabledDebugln(benchmark::State& state) {
  qm::logger::Logger base = qm::logger::New([](std::string_view) {}, {});
  qm::logger::Logger l = base.NewFacility("bench", "Benchmarks");
  std::string name = "some/file/name";
  int64_t n = 12345;
  for (auto _ : state) l.Debugln("pulling", name, "block", n);
}
BENCHMARK(BM_DisabledDebugln);

void BM_DisabledDebugf(benchmark::State& state) {
  qm::logger::Logger base = qm::logger::New([](std::string_view) {}, {});
  qm::logger::Logger l = base.NewFacility("bench", "Benchmarks");
  std::string name = "some/file/name";
  for (auto _ : state) l.Debugf("pulling %q block %d", name, 12345);
}
BENCHMARK(BM_DisabledDebugf);

void BM_EnabledDebugf(benchmark::State& state) {
  qm::logger::Logger base = qm::logger::New([](std::string_view) {}, {});
  qm::logger::Logger l = base.NewFacility("bench", "Benchmarks");
  l.SetDebug("bench", true);
  std::string name = "some/file/name";
  for (auto _ : state) l.Debugf("pulling %q block %d", name, 12345);
}
BENCHMARK(BM_EnabledDebugf);

}  // namespace
