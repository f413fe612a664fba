// links: qm_upgrade qm_testing
// Verifying an upgrade archive near the download limit: unzip, SHA-256 and ECDSA check.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "rand/rand.h"
#include "sha256/sha256.h"
#include "signature/test_keys.h"
#include "testing/tempdir.h"
#include "upgrade/test_server.h"

namespace {

using namespace qm;

// A line of /proc/self/status in MiB ("VmHWM", "VmRSS").
double StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024;
  }
  return -1;
}

// Starts a new peak-memory measurement (the kernel resets VmHWM to the current RSS).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_VerifyArchive(benchmark::State& state) {
  sha256::SelectAlgo();  // as the daemon does at start
  auto keys = signature::testing::NewKeyPair();
  std::string name = "quillmere-linux-amd64-v9.9.9.zip";
  std::string binary(static_cast<size_t>(state.range(0)) << 20, '\0');
  rand::Read(std::span(reinterpret_cast<uint8_t*>(binary.data()), binary.size()));
  std::string sig =
      signature::Sign(keys.private_pem, signature::StringReader(name + "\n" + binary)).value();
  std::string zip = upgrade::testing::MakeZip({{"quillmere", binary}, {"release.sig", sig}});
  binary.clear();
  binary.shrink_to_fit();
  qm::testing::TempDir dir("qmupgbench");
  // The set-up held the binary, its signed form and the archive at once; only what the
  // verification itself adds to the archive held in memory counts.
  ResetPeak();
  double before = StatusMiB("VmRSS");
  for (auto _ : state) {
    auto path = upgrade::detail::readZip(keys.public_pem, name, dir.path(), zip);
    if (!path) state.SkipWithError(path.error().message().c_str());
    ::unlink(path->c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(zip.size()));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["archive_MiB"] = double(zip.size()) / (1 << 20);
  state.counters["process_peak_rss_MiB"] = double(ru.ru_maxrss) / 1024;
  state.counters["rss_before_MiB"] = before;
  state.counters["verify_peak_rss_MiB"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_VerifyArchive)->Arg(63)->Unit(benchmark::kMillisecond);

// Anchor: hashing the same number of bytes, the part of the verification no layout can avoid.
void BM_HashOnly(benchmark::State& state) {
  sha256::SelectAlgo();
  std::string data(static_cast<size_t>(state.range(0)) << 20, '\x5a');
  for (auto _ : state) {
    auto h = sha256::New();
    h->Write(data);
    benchmark::DoNotOptimize(h->Sum());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_HashOnly)->Arg(63)->Unit(benchmark::kMillisecond);

}  // namespace
