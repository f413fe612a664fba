// links: qm_db
// Updating and reading a large index: records per second and the peak resident memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/set.h"
#include "util/format.h"

namespace {

using qm::db::FileIntf;
using qm::db::FileSet;
using qm::protocol::DeviceID;
using qm::protocol::FileInfo;
using qm::protocol::LocalDeviceID;

constexpr int kRecords = 100000;
constexpr int kChanged = 10000;

class Store {
 public:
  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmbench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    auto db = qm::db::Open(dir_ + "/index-v0.14.0.db");
    if (!db) std::abort();
    db_ = *db;
    set_ = qm::db::NewFileSet("default", db_);
  }
  ~Store() {
    set_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  FileSet& set() { return *set_; }

 private:
  std::string dir_;
  std::shared_ptr<qm::db::Instance> db_;
  std::shared_ptr<FileSet> set_;
};

std::vector<FileInfo> Records(int n, uint64_t version, const DeviceID& device) {
  std::vector<FileInfo> files;
  files.reserve(n);
  std::mt19937_64 rng(version);
  for (int i = 0; i < n; i++) {
    FileInfo f;
    f.Name = qm::Sprintf("dir%03d/file%06d.dat", i % 500, i);
    f.Size = 8 * qm::protocol::kBlockSize;
    f.ModifiedS = 1700000000 + i;
    f.Permissions = 0644;
    f.Version.Counters.push_back({device.Short(), version});
    for (int b = 0; b < 8; b++) {
      qm::protocol::BlockInfo block{int64_t(b) * qm::protocol::kBlockSize, qm::protocol::kBlockSize,
                                    std::vector<uint8_t>(32)};
      for (auto& byte : block.Hash) byte = uint8_t(rng());
      f.Blocks.push_back(std::move(block));
    }
    files.push_back(std::move(f));
  }
  return files;
}

void ReportMemory(benchmark::State& state) {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = double(ru.ru_maxrss) / 1024;
}

void BM_UpdateNewRecords(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    auto files = Records(kRecords, 1, LocalDeviceID);
    state.ResumeTiming();
    store->set().Update(LocalDeviceID, files);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["records/s"] = benchmark::Counter(double(kRecords) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  ReportMemory(state);
}
BENCHMARK(BM_UpdateNewRecords)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_UpdateChangedRecords(benchmark::State& state) {
  Store store;
  auto files = Records(kRecords, 1, LocalDeviceID);
  store.set().Update(LocalDeviceID, files);
  uint64_t version = 2;
  for (auto _ : state) {
    state.PauseTiming();
    auto changed = Records(kChanged, version++, LocalDeviceID);
    state.ResumeTiming();
    store.set().Update(LocalDeviceID, changed);
  }
  state.counters["records/s"] = benchmark::Counter(double(kChanged) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  ReportMemory(state);
}
BENCHMARK(BM_UpdateChangedRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

class ReadFixture {
 public:
  static ReadFixture& Get() {
    static ReadFixture f;
    return f;
  }
  Store store;
  DeviceID remote{[] {
    std::array<uint8_t, 32> b{};
    b.fill(0x42);
    return b;
  }()};

 private:
  ReadFixture() {
    auto files = Records(kRecords, 1, remote);
    store.set().Update(remote, files);
  }
};

void BM_WithNeed(benchmark::State& state) {
  auto& f = ReadFixture::Get();
  for (auto _ : state) {
    int64_t n = 0;
    f.store.set().WithNeed(LocalDeviceID, [&](const FileIntf&) {
      n++;
      return true;
    });
    if (n != kRecords) state.SkipWithError("wrong need count");
  }
  state.counters["records/s"] = benchmark::Counter(double(kRecords) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  ReportMemory(state);
}
BENCHMARK(BM_WithNeed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WithNeedTruncated(benchmark::State& state) {
  auto& f = ReadFixture::Get();
  for (auto _ : state) {
    int64_t n = 0;
    f.store.set().WithNeedTruncated(LocalDeviceID, [&](const FileIntf&) {
      n++;
      return true;
    });
    if (n != kRecords) state.SkipWithError("wrong need count");
  }
  state.counters["records/s"] = benchmark::Counter(double(kRecords) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WithNeedTruncated)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetByName(benchmark::State& state) {
  auto& f = ReadFixture::Get();
  std::mt19937 rng(1);
  std::vector<std::string> names;
  for (int i = 0; i < 1000; i++) {
    int n = int(rng() % kRecords);
    names.push_back(qm::Sprintf("dir%03d/file%06d.dat", n % 500, n));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto got = f.store.set().Get(f.remote, names[i++ % names.size()]);
    if (!got) state.SkipWithError("record missing");
    benchmark::DoNotOptimize(got);
  }
  state.counters["records/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetByName);

}  // namespace
