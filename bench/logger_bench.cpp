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

// A busy log line naming a plain file, quoted as every outside name is: the common case of the
// puller's lines.
void BM_EnabledDebuglnName(benchmark::State& state) {
  qm::logger::Logger base = qm::logger::New([](std::string_view) {}, {});
  qm::logger::Logger l = base.NewFacility("bench", "Benchmarks");
  l.SetDebug("bench", true);
  std::string folder = "default";
  std::string name = "some/directory/with/a/longer/file-name_0123.txt";
  for (auto _ : state) l.Debugln("handling", folder, qm::logger::Quoted(name));
}
BENCHMARK(BM_EnabledDebuglnName);

void BM_InfofName(benchmark::State& state) {
  qm::logger::Logger l = qm::logger::New([](std::string_view) {}, {});
  std::string folder = "default";
  std::string name = "some/directory/with/a/longer/file-name_0123.txt";
  for (auto _ : state) {
    l.Infof("Resurrecting directory %s in folder %s", qm::logger::Quoted(name), folder);
  }
}
BENCHMARK(BM_InfofName);

}  // namespace
