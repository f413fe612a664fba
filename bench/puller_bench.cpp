// links: qm_model qm_sha256 qm_testing
// The send-receive runner's file pipeline in one process: files planned by handleFile, their
// blocks passed through one copier to 16 pullers that fetch them from a fake device serving
// from memory, verify them and write them into temporary files. Beside it, in the same run,
// the raw SHA-256 rate of 128 KiB blocks (every pulled block is hashed once).
//
// BM_PullLargeFiles: 1,024 files of 1 MiB (QM_PULLER_BENCH_FILES changes the count).
// BM_PullSmallFiles: 20,000 files of 8 KiB.
// The counter peak_rss_MB is the process's peak resident set after the run; cores_busy is the
// process's CPU time over the wall time of the pulls, which tells a pipeline that waits on
// itself from one that is short of processor.
//
// Beside them, in the same run:
// BM_SHA256Blocks: the raw SHA-256 rate of 128 KiB blocks (every pulled block is hashed once).
// BM_DeviceServe: the fake device's own serving path on 16 threads, which must be well above
//   the pipeline's figure for that figure to be the pipeline's.
// BM_ServeHashWriteFloor: 16 threads doing only what every pulled block costs (serve, hash,
//   positional write into a pre-sized file) with no pipeline between them: the ceiling the
//   pipeline approaches on this machine under its present load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "config/wrapper.h"
#include "db/instance.h"
#include "model/model.h"
#include "model/rwfolder.h"
#include "sha256/sha256.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "util/format.h"

namespace {

using namespace qm;
using model::Availability;
using protocol::BlockInfo;
using protocol::FileInfo;

constexpr int kBlock = 131072;
constexpr int kPool = 64;  // distinct block contents the device serves

const protocol::DeviceID kDevice = [] {
  std::array<uint8_t, 32> b;
  b.fill(7);
  return protocol::DeviceID(b);
}();

// The hashing the daemon would use: start-up picks the faster implementation.
const bool kHashChosen = [] {
  sha256::SelectAlgo();
  return true;
}();

double PeakRSSMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A pool of random blocks of one size with their hashes; file j's block i is pool entry
// (j * 7 + i) % kPool, so the device serves any amount of data from a few MiB.
struct BlockPool {
  explicit BlockPool(int size) {
    std::mt19937_64 gen(static_cast<uint64_t>(size));
    for (int p = 0; p < kPool; p++) {
      std::vector<uint8_t> b(static_cast<size_t>(size));
      for (auto& c : b) c = static_cast<uint8_t>(gen() | 1);  // never an all-zero block
      const auto sum = sha256::Sum256(b);
      hashes.emplace_back(sum.begin(), sum.end());
      blocks.push_back(std::move(b));
    }
  }
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<std::vector<uint8_t>> hashes;
};

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The 32 directories the files are spread over, and file j's name in them.
std::string DirName(int d) { return fmt::format("d{}", d); }
std::string FileName(int j) { return fmt::format("d{}/file{}", j % 32, j); }

// The model's side of the pipeline: no local records, one device that has every block.
class memoryDevice final : public model::pullerServices {
 public:
  memoryDevice(const BlockPool& pool, std::map<std::string, int> fileIndex)
      : pool_(pool), fileIndex_(std::move(fileIndex)) {}
  std::optional<FileInfo> CurrentFolderFile(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::vector<Availability> availability(const std::string&, const std::string&,
                                         const protocol::Vector&, const BlockInfo&) override {
    return {Availability{kDevice, false}};
  }
  std::optional<Availability> leastBusy(const std::vector<Availability>& from) override {
    if (from.empty()) return std::nullopt;
    return from.front();
  }
  void using_(const Availability&) override {}
  void done(const Availability&) override {}
  Result<std::vector<uint8_t>> requestGlobal(const protocol::DeviceID&, const std::string&,
                                             const std::string& name, int64_t offset, int,
                                             std::span<const uint8_t>, bool) override {
    const int j = fileIndex_.at(name);
    const int i = static_cast<int>(offset / pool_.blocks[0].size());
    return pool_.blocks[static_cast<size_t>((j * 7 + i) % kPool)];
  }
  std::pair<std::map<std::string, std::string>, std::vector<std::string>> folderPaths()
      override {
    return {};
  }
  db::BlockFinder* finder() override { return nullptr; }
  void registerProgress(const std::shared_ptr<model::sharedPullerState>&) override {}
  void deregisterProgress(const std::shared_ptr<model::sharedPullerState>&) override {}
  Result<int64_t> diskFreeBytes(const std::string&) override { return int64_t{1} << 50; }
  Error updateLocalsFromPulling(const std::string&, std::vector<FileInfo>) override {
    return {};
  }
  void publish(events::EventType, events::Data) override {}

 private:
  const BlockPool& pool_;
  const std::map<std::string, int> fileIndex_;
};

// A model with one send-receive folder, and the files to pull into it.
struct Bench {
  Bench(int files, int blocksPerFile, int blockSize) : pool(blockSize) {
    const std::string dir = home.Join("f");
    ::mkdir(dir.c_str(), 0755);
    testing::WriteFile(dir + "/.qmfolder", "");
    auto db = db::Open(home.Join("index"));
    if (!db) std::abort();
    config::Configuration cfg = config::New(protocol::LocalDeviceID);
    folderCfg = config::NewFolderConfiguration("f", dir);
    folderCfg.MinDiskFreePct = 0;
    folderCfg.Pullers = 16;
    folderCfg.Copiers = 1;
    cfg.Folders = {folderCfg};
    if (cfg.prepare(protocol::LocalDeviceID)) std::abort();
    folderCfg = cfg.Folders[0];
    wrapper = config::Wrap(home.Join("config.xml"), cfg);
    m = model::NewModel(wrapper, protocol::LocalDeviceID, "bench", "quillmere", "v0", *db, {});
    m->AddFolder(folderCfg);

    std::map<std::string, int> index;
    for (int j = 0; j < files; j++) {
      FileInfo f;
      f.Name = FileName(j);
      f.Size = int64_t{blocksPerFile} * blockSize;
      f.Permissions = 0644;
      f.ModifiedS = 1700000000;
      f.Version = f.Version.Update(9);
      for (int i = 0; i < blocksPerFile; i++) {
        f.Blocks.push_back({int64_t{i} * blockSize, blockSize,
                            pool.hashes[static_cast<size_t>((j * 7 + i) % kPool)]});
      }
      index[f.Name] = j;
      needed.push_back(std::move(f));
    }
    for (int d = 0; d < 32; d++) ::mkdir((dir + "/" + DirName(d)).c_str(), 0755);
    services = std::make_shared<memoryDevice>(pool, std::move(index));
  }
  ~Bench() {
    wrapper->Stop();
    m.reset();
  }

  // One run of the pipeline over every file: the temporary files closed, none failed.
  void Pull() {
    auto rw = std::make_shared<model::rwFolder>(*m, folderCfg, nullptr, nullptr, services);
    Chan<model::copyBlocksState> copyChan;
    Chan<model::pullBlockState> pullChan;
    Chan<std::shared_ptr<model::sharedPullerState>> finChan;
    std::vector<std::jthread> copiers, pullers;
    for (int i = 0; i < rw->copiers(); i++) {
      copiers.emplace_back([&] {
        ::pthread_setname_np(::pthread_self(), "copier");
        rw->copierRoutine(copyChan, pullChan, finChan);
      });
    }
    for (int i = 0; i < rw->pullers(); i++) {
      pullers.emplace_back([&] {
        ::pthread_setname_np(::pthread_self(), "puller");
        rw->pullerRoutine(pullChan, finChan);
      });
    }
    int finished = 0, failed = 0;
    std::jthread finisher([&] {
      ::pthread_setname_np(::pthread_self(), "finisher");
      while (auto s = finChan.Recv()) {
        auto [done, err] = (*s)->finalClose();
        if (!done) continue;
        finished++;
        if (err) failed++;
        rw->queue().Done((*s)->file().Name);
      }
    });
    // As a pass plans them: every file counted in before the first is planned.
    model::leftoverTemps temps;
    for (const auto& f : needed) temps.plan(f.Name);
    for (const auto& f : needed) {
      rw->queue().Push(f.Name, f.Size, {});
      (void)rw->queue().Pop();
      rw->handleFile(f, copyChan, &temps);
    }
    copyChan.Close();
    copiers.clear();
    pullChan.Close();
    pullers.clear();
    finChan.Close();
    finisher.join();
    if (finished != static_cast<int>(needed.size()) || failed != 0) std::abort();
  }
  // Removes the temporary files, so that the next run starts afresh.
  void Clear() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(folderCfg.Path())) {
      if (e.is_regular_file() && e.path().filename().string().starts_with("~quillmere~")) {
        std::filesystem::remove(e.path());
      }
    }
  }

  testing::TempDir home{"qmpullbench"};
  BlockPool pool;
  config::FolderConfiguration folderCfg;
  std::shared_ptr<config::Wrapper> wrapper;
  std::shared_ptr<model::Model> m;
  std::vector<FileInfo> needed;
  std::shared_ptr<memoryDevice> services;
};

int LargeFiles() {
  const char* s = std::getenv("QM_PULLER_BENCH_FILES");
  return s ? std::atoi(s) : 1024;
}

void Run(benchmark::State& state, int files, int blocksPerFile, int blockSize) {
  Bench b(files, blocksPerFile, blockSize);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpu0 = CPUSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    b.Pull();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += CPUSeconds() - cpu0;
    state.PauseTiming();
    b.Clear();
    state.ResumeTiming();
  }
  state.counters["cores_busy"] = wall > 0 ? cpu / wall : 0;
  state.SetBytesProcessed(state.iterations() * files * int64_t{blocksPerFile} * blockSize);
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * files), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = PeakRSSMB();
  state.SetLabel(std::string(sha256::SelectedImpl()));
  (void)kHashChosen;
}

void BM_PullLargeFiles(benchmark::State& state) { Run(state, LargeFiles(), 8, kBlock); }
BENCHMARK(BM_PullLargeFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PullSmallFiles(benchmark::State& state) { Run(state, 20000, 1, 8192); }
BENCHMARK(BM_PullSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The anchor: hashing the same 128 KiB blocks on one thread and on 16.
void BM_SHA256Blocks(benchmark::State& state) {
  static const BlockPool pool(kBlock);
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    auto sum = sha256::Sum256(pool.blocks[i++ % kPool]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
  state.SetLabel(std::string(sha256::SelectedImpl()));
}
BENCHMARK(BM_SHA256Blocks)->Threads(1)->Threads(16)->UseRealTime();

// The device the pipeline benchmarks pull from, alone: 16 threads asking it for blocks.
const BlockPool& ServePool() {
  static const BlockPool pool(kBlock);
  return pool;
}
memoryDevice& ServeDevice() {
  static memoryDevice device = [] {
    std::map<std::string, int> index;
    for (int j = 0; j < LargeFiles(); j++) index[FileName(j)] = j;
    return memoryDevice(ServePool(), std::move(index));
  }();
  return device;
}

void BM_DeviceServe(benchmark::State& state) {
  memoryDevice& device = ServeDevice();
  const int files = LargeFiles();
  std::vector<std::string> names;
  for (int j = 0; j < files; j++) names.push_back(FileName(j));
  int64_t k = state.thread_index();
  for (auto _ : state) {
    const auto j = static_cast<size_t>((k / 8) % files);
    auto data = device.requestGlobal(kDevice, "f", names[j], (k % 8) * kBlock, kBlock, {}, false);
    benchmark::DoNotOptimize(data);
    k += 16;
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_DeviceServe)->Threads(16)->UseRealTime();

// Serve, verify and write every block of the large-file case from 16 threads that share
// nothing but a block counter, into files made and pre-sized before the clock starts.
void BM_ServeHashWriteFloor(benchmark::State& state) {
  memoryDevice& device = ServeDevice();
  const BlockPool& pool = ServePool();
  const int files = LargeFiles();
  constexpr int kBlocksPerFile = 8;
  testing::TempDir dir{"qmpullfloor"};
  for (int d = 0; d < 32; d++) ::mkdir(dir.Join(DirName(d)).c_str(), 0755);
  std::vector<std::string> names;
  for (int j = 0; j < files; j++) names.push_back(FileName(j));
  std::vector<int> fds(static_cast<size_t>(files), -1);
  std::atomic<int> failures{0};
  for (auto _ : state) {
    state.PauseTiming();
    for (int j = 0; j < files; j++) {
      const std::string path = dir.Join(names[static_cast<size_t>(j)]);
      fds[static_cast<size_t>(j)] = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fds[static_cast<size_t>(j)] < 0 ||
          ::ftruncate(fds[static_cast<size_t>(j)], int64_t{kBlocksPerFile} * kBlock) != 0) {
        std::abort();
      }
    }
    state.ResumeTiming();
    std::atomic<int64_t> next{0};
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < 16; t++) {
        workers.emplace_back([&] {
          for (int64_t k; (k = next.fetch_add(1)) < int64_t{files} * kBlocksPerFile;) {
            const auto j = static_cast<size_t>(k / kBlocksPerFile);
            const int64_t offset = (k % kBlocksPerFile) * kBlock;
            auto data = device.requestGlobal(kDevice, "f", names[j], offset, kBlock, {}, false);
            const auto sum = sha256::Sum256(*data);
            const auto& want = pool.hashes[static_cast<size_t>(
                (static_cast<int64_t>(j) * 7 + k % kBlocksPerFile) % kPool)];
            if (!std::equal(sum.begin(), sum.end(), want.begin(), want.end()) ||
                ::pwrite(fds[j], data->data(), data->size(), offset) != kBlock) {
              failures++;
            }
          }
        });
      }
    }
    state.PauseTiming();
    for (int j = 0; j < files; j++) {
      ::close(fds[static_cast<size_t>(j)]);
      ::unlink(dir.Join(names[static_cast<size_t>(j)]).c_str());
    }
    state.ResumeTiming();
  }
  if (failures != 0) std::abort();
  state.SetBytesProcessed(state.iterations() * files * int64_t{kBlocksPerFile} * kBlock);
  state.SetLabel(std::string(sha256::SelectedImpl()));
}
BENCHMARK(BM_ServeHashWriteFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
