// links: qm_db qm::leveldb
// Updating and reading a large index: records per second and the peak resident memory.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/set.h"
#include "db/structs.h"
#include "util/format.h"

namespace {

using qm::db::FileIntf;
using qm::db::FileSet;
using qm::protocol::DeviceID;
using qm::protocol::FileInfo;
using qm::protocol::LocalDeviceID;

constexpr int kRecords = 100000;
constexpr int kChanged = 10000;

// A new directory under the temporary directory, its name beginning with prefix.
std::string MakeTempDir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

class Store {
 public:
  Store() {
    dir_ = MakeTempDir("qmbench");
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

// A size line of /proc/self/status ("VmRSS:", "VmHWM:") in MB.
double StatusMB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024;
  }
  return 0;
}
// The resident size now, and its peak since the last ResetPeak.
double CurrentMB() { return StatusMB("VmRSS:"); }
double PeakMB() { return StatusMB("VmHWM:"); }
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Check(benchmark::State& state, const qm::Error& err) {
  if (err) state.SkipWithError(err.message().c_str());
}

// The anchor: raw LevelDB writing the pairs an Update writes (record, version list and
// block-map entries under the same key layout), in batches of the same size with the block
// keys of each batch sorted, as the store does.
class RawStore {
 public:
  RawStore() {
    dir_ = MakeTempDir("qmraw");
    // The store's own options. The store reads its tables with pread rather than mapping
    // them, which saves memory, not time.
    leveldb::Options opts;
    opts.create_if_missing = true;
    opts.max_open_files = 100;
    opts.write_buffer_size = 16 << 20;
    opts.compression = leveldb::kNoCompression;
    opts.filter_policy = filter_.get();
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(opts, dir_ + "/db", &raw).ok()) std::abort();
    db_.reset(raw);
  }
  ~RawStore() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Writes files as records replacing old (null: new files), whose block-map entries go;
  // returns the seconds taken.
  double Write(const std::vector<FileInfo>& files, const std::vector<FileInfo>* old) {
    auto start = std::chrono::steady_clock::now();
    leveldb::WriteBatch batch;
    // key, index; an empty index is a deletion
    std::vector<std::pair<std::string, std::string>> blocks;
    int ops = 0;
    auto write = [&] {
      std::stable_sort(blocks.begin(), blocks.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, v] : blocks) {
        if (v.empty()) {
          batch.Delete(k);
        } else {
          batch.Put(k, v);
        }
      }
      blocks.clear();
      if (!db_->Write(leveldb::WriteOptions(), &batch).ok()) std::abort();
      batch.Clear();
      ops = 0;
    };
    auto blockKey = [](const FileInfo& f, size_t i) {
      std::string bk = std::string("\x02\x00\x00\x00\x00", 5);
      bk.append(f.Blocks[i].Hash.begin(), f.Blocks[i].Hash.end());
      bk.append(f.Name);
      return bk;
    };
    for (size_t n = 0; n < files.size(); n++) {
      const FileInfo& f = files[n];
      std::string key = std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00", 9) + f.Name;
      std::string value(f.ProtoSize(), '\0');
      (void)f.MarshalTo(std::span(reinterpret_cast<uint8_t*>(value.data()), value.size()));
      batch.Put(key, value);
      qm::db::VersionList vl;
      vl.Versions.push_back({f.Version, std::string(32, '\xff')});
      batch.Put(std::string("\x01\x00\x00\x00\x00", 5) + f.Name, vl.Marshal());
      ops += 2;
      if (old != nullptr) {
        const FileInfo& o = (*old)[n];
        for (size_t i = 0; i < o.Blocks.size(); i++) blocks.emplace_back(blockKey(o, i), "");
      }
      for (size_t i = 0; i < f.Blocks.size(); i++) {
        blocks.emplace_back(blockKey(f, i), std::string("\x00\x00\x00", 3) + char(i));
      }
      if (ops > 64) write();
    }
    write();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  std::string dir_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_{leveldb::NewBloomFilterPolicy(10)};
  std::unique_ptr<leveldb::DB> db_;
};

// Records per second of raw LevelDB writing files as new records.
double RawWriteRate(const std::vector<FileInfo>& files) {
  RawStore raw;
  return double(files.size()) / raw.Write(files, nullptr);
}

// Targets: at least 50,000 records/s; memory beyond the input under 60 MB at 100,000 records
// and under 150 MB at 1,000,000.
void BM_UpdateNewRecords(benchmark::State& state) {
  const int n = int(state.range(0));
  double raw_rate = 0;
  double beyond_input = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto files = Records(n, 1, LocalDeviceID);
    raw_rate = RawWriteRate(files);
    auto store = std::make_unique<Store>();
    double before = CurrentMB();
    ResetPeak();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    Check(state, store->set().Update(LocalDeviceID, files));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    beyond_input = PeakMB() - before;
    store.reset();
    state.ResumeTiming();
  }
  double rate = double(n) * double(state.iterations()) / seconds;
  state.counters["records/s"] = rate;
  state.counters["raw_records/s"] = raw_rate;
  state.counters["vs_raw"] = rate / raw_rate;
  state.counters["beyond_input_MB"] = beyond_input;
  ReportMemory(state);
}
BENCHMARK(BM_UpdateNewRecords)->Arg(kRecords)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The 1,000,000-record case takes minutes and about 2 GB of input: run it with
// QM_BENCH_MILLION=1.
[[maybe_unused]] const bool kMillion = [] {
  if (std::getenv("QM_BENCH_MILLION") == nullptr) return false;
  benchmark::RegisterBenchmark("BM_UpdateNewRecords", BM_UpdateNewRecords)
      ->Arg(1000000)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  return true;
}();

// Records per second of raw LevelDB writing rounds of changed records over the same set-up.
double RawChangedRate(int rounds) {
  RawStore raw;
  auto files = Records(kRecords, 1, LocalDeviceID);
  (void)raw.Write(files, nullptr);
  files.resize(kChanged);
  double seconds = 0;
  for (int r = 0; r < rounds; r++) {
    auto changed = Records(kChanged, uint64_t(r) + 2, LocalDeviceID);
    seconds += raw.Write(changed, &files);
    files = std::move(changed);
  }
  return double(kChanged) * rounds / seconds;
}

// Target: at least 20,000 records/s. Every block of a changed record changes, so each
// record deletes and puts all its block-map entries.
void BM_UpdateChangedRecords(benchmark::State& state) {
  const double raw_rate = RawChangedRate(int(state.max_iterations));
  Store store;
  auto files = Records(kRecords, 1, LocalDeviceID);
  Check(state, store.set().Update(LocalDeviceID, files));
  uint64_t version = 2;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto changed = Records(kChanged, version++, LocalDeviceID);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    Check(state, store.set().Update(LocalDeviceID, changed));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double rate = double(kChanged) * double(state.iterations()) / seconds;
  state.counters["records/s"] = rate;
  state.counters["raw_records/s"] = raw_rate;
  state.counters["vs_raw"] = rate / raw_rate;
  ReportMemory(state);
}
// Several rounds: the set-up's 100,000 new records leave compaction work behind, which a
// single round would charge to the changed records alone.
BENCHMARK(BM_UpdateChangedRecords)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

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
    if (store.set().Update(remote, files)) std::abort();
  }
};

void BM_WithNeed(benchmark::State& state) {
  auto& f = ReadFixture::Get();
  for (auto _ : state) {
    int64_t n = 0;
    Check(state, f.store.set().WithNeed(LocalDeviceID, [&](const FileIntf&) {
      n++;
      return true;
    }));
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
    Check(state, f.store.set().WithNeedTruncated(LocalDeviceID, [&](const FileIntf&) {
      n++;
      return true;
    }));
    if (n != kRecords) state.SkipWithError("wrong need count");
  }
  state.counters["records/s"] = benchmark::Counter(double(kRecords) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WithNeedTruncated)->Unit(benchmark::kMillisecond)->UseRealTime();

// The walk that a device in sync makes after each index update of a peer: every global entry
// is read and none is needed.
void BM_WithNeedInSync(benchmark::State& state) {
  static Store store;
  static const bool filled = [] {
    DeviceID remote{[] {
      std::array<uint8_t, 32> b{};
      b.fill(0x42);
      return b;
    }()};
    auto files = Records(kRecords, 1, remote);
    return !store.set().Update(remote, files) && !store.set().Update(LocalDeviceID, files);
  }();
  if (!filled) std::abort();
  for (auto _ : state) {
    int64_t n = 0;
    Check(state, store.set().WithNeed(LocalDeviceID, [&](const FileIntf&) {
      n++;
      return true;
    }));
    if (n != 0) state.SkipWithError("a device in sync needs files");
  }
  state.counters["records/s"] = benchmark::Counter(double(kRecords) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WithNeedInSync)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// A local folder of kRecords files, for the reads that serve peers.
Store& LocalStore() {
  static Store store;
  static const bool filled = [] {
    auto files = Records(kRecords, 1, LocalDeviceID);
    return !store.set().Update(LocalDeviceID, files);
  }();
  if (!filled) std::abort();
  return store;
}

// Names spread over the whole store, as a peer's block requests for a pull of the folder are:
// far more table blocks than a small cache keeps.
std::vector<std::string> SpreadNames() {
  std::mt19937 rng(2);
  std::vector<std::string> names;
  for (int i = 0; i < kRecords; i++) {
    int n = int(rng() % kRecords);
    names.push_back(qm::Sprintf("dir%03d/file%06d.dat", n % 500, n));
  }
  return names;
}

// The lookup of a block request: the served file's local record without its blocks, by a
// point read, and by the prefix walk that stops at the first record.
void BM_ServedRecordPointRead(benchmark::State& state) {
  Store& store = LocalStore();
  static const std::vector<std::string> names = SpreadNames();
  size_t i = 0;
  for (auto _ : state) {
    auto got = store.set().GetTruncated(LocalDeviceID, names[i++ % names.size()]);
    if (!got) state.SkipWithError("record missing");
    benchmark::DoNotOptimize(got);
  }
  state.counters["records/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServedRecordPointRead);

void BM_ServedRecordPrefixWalk(benchmark::State& state) {
  Store& store = LocalStore();
  static const std::vector<std::string> names = SpreadNames();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& name = names[i++ % names.size()];
    std::optional<qm::db::FileInfoTruncated> got;
    Check(state, store.set().WithPrefixedHaveTruncated(LocalDeviceID, name, [&](const FileIntf& f) {
      if (f.FileName() == name && f.AsTruncated()) got = *f.AsTruncated();
      return false;
    }));
    if (!got) state.SkipWithError("record missing");
    benchmark::DoNotOptimize(got);
  }
  state.counters["records/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServedRecordPrefixWalk);

// The index sender's pass after a local change of ten files: the records above the sequence
// sent before, against a walk of the whole list that keeps only those.
void BM_SendPassAfterTenChanges(benchmark::State& state) {
  Store& store = LocalStore();
  const int64_t above = store.set().Sequence(LocalDeviceID) - 10;
  for (auto _ : state) {
    int64_t n = 0;
    auto keep = [&](const FileIntf& f) {
      if (f.AsFileInfo()->Sequence > above) n++;
      return true;
    };
    Check(state, state.range(0) ? store.set().WithHaveAbove(LocalDeviceID, above, keep)
                                : store.set().WithHave(LocalDeviceID, keep));
    if (n != 10) state.SkipWithError("wrong record count");
  }
  state.counters["records/s"] = benchmark::Counter(double(kRecords) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendPassAfterTenChanges)
    ->ArgName("above")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
