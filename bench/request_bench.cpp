// links: qm_model qm_protocol qm_testing
// Block requests served by the folder model from a large file: the model's Request against a
// bare pread of the same blocks (the model's overhead per request), and the same requests from
// 16 requesters over a peer connection on a socket pair. QM_REQUEST_BENCH_MIB sets the file's
// size (default 1024). The same requests answered from memory over the same kind of connection
// are the anchor of the connection figure. The small-file pair does the same for a tree of
// 4,096 files of 16 KiB, one request per file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "config/wrapper.h"
#include "db/instance.h"
#include "model/model.h"
#include "model/testpeer.h"
#include "protocol/connection.h"
#include "testing/tempdir.h"
#include "util/format.h"
#include "util/stream.h"

namespace {

using namespace qm;
using qm::model::Model;

constexpr int64_t kBlock = 131072;
constexpr int kRequesters = 16;

const protocol::DeviceID kPeer = [] {
  std::array<uint8_t, 32> b;
  b.fill(2);
  return protocol::DeviceID(b);
}();

int64_t FileBytes() {
  const char* s = std::getenv("QM_REQUEST_BENCH_MIB");
  return (s ? std::atoll(s) : 1024) << 20;
}

// A model with one folder shared with kPeer holding one large indexed file "big".
struct Served {
  Served() {
    const std::string dir = home.Join("f");
    ::mkdir(dir.c_str(), 0755);
    ::close(::open((dir + "/.qmfolder").c_str(), O_CREAT | O_WRONLY, 0644));
    path = dir + "/big";
    {
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      std::vector<uint8_t> chunk(8 << 20);
      std::mt19937 gen(1);
      for (auto& b : chunk) b = static_cast<uint8_t>(gen());
      for (int64_t done = 0; done < FileBytes(); done += static_cast<int64_t>(chunk.size())) {
        if (::write(fd, chunk.data(), chunk.size()) < 0) std::abort();
      }
      ::close(fd);
    }
    auto db = db::Open(home.Join("index"));
    if (!db) std::abort();
    config::Configuration cfg = config::New(protocol::LocalDeviceID);
    auto f = config::NewFolderConfiguration("f", dir);
    f.Devices.push_back({kPeer, {}});
    cfg.Folders = {f};
    config::DeviceConfiguration peer;
    peer.DeviceID = kPeer;
    cfg.Devices.push_back(peer);
    if (cfg.prepare(protocol::LocalDeviceID)) std::abort();
    wrapper = config::Wrap(home.Join("config.xml"), cfg);
    m = model::NewModel(wrapper, protocol::LocalDeviceID, "bench", "quillmere", "v0", *db, {});
    m->AddFolder(cfg.Folders[0]);
    protocol::FileInfo rec;
    rec.Name = "big";
    rec.Size = FileBytes();
    rec.Version = rec.Version.Update(1);
    std::vector<protocol::FileInfo> recs{rec};
    if (model::ModelTestPeer(*m).fileSet("f")->Update(protocol::LocalDeviceID, recs)) std::abort();
  }
  ~Served() {
    wrapper->Stop();
    m.reset();
  }
  int64_t blocks() const { return FileBytes() / kBlock; }

  testing::TempDir home{"qmreqbench"};
  std::string path;
  std::shared_ptr<config::Wrapper> wrapper;
  std::shared_ptr<Model> m;
};

Served& S() {
  // Kept to the end of the process (the model's threads may outlive static destruction), but
  // its gigabyte goes with the process.
  static Served* s = [] {
    auto* made = new Served;
    static const std::string home = made->home.path();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    });
    return made;
  }();
  return *s;
}


// Many small files of one block each, spread over directories, as a tree of small files is
// served: every request is for another file, so what the model pays per request (finding the
// folder's root, the index record, resolving the name) is not spread over many blocks.
// BM_DirectPreadSmallFiles is its anchor: open, pread and close of the same files by path.
constexpr int kSmallFiles = 4096;
constexpr int kSmallSize = 16384;

struct SmallServed {
  SmallServed() {
    Served& s = S();
    const std::string dir = s.home.Join("f");
    std::vector<protocol::FileInfo> recs;
    std::vector<uint8_t> content(kSmallSize);
    for (int i = 0; i < kSmallFiles; i++) {
      const std::string name = fmt::format("s{}/file{}", i % 64, i);
      if (i < 64) ::mkdir(fmt::format("{}/s{}", dir, i).c_str(), 0755);
      const std::string path = dir + "/" + name;
      std::fill(content.begin(), content.end(), static_cast<uint8_t>(i));
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, content.data(), content.size()) != kSmallSize) std::abort();
      ::close(fd);
      protocol::FileInfo rec;
      rec.Name = name;
      rec.Size = kSmallSize;
      rec.Version = rec.Version.Update(1);
      rec.Blocks = {{0, kSmallSize, std::vector<uint8_t>(32, static_cast<uint8_t>(i))}};
      recs.push_back(std::move(rec));
      names.push_back(name);
      paths.push_back(path);
    }
    if (model::ModelTestPeer(*s.m).fileSet("f")->Update(protocol::LocalDeviceID, recs)) {
      std::abort();
    }
  }
  std::vector<std::string> names;
  std::vector<std::string> paths;
};

SmallServed& Small() {
  static SmallServed* s = new SmallServed;  // lives with the model it indexed into
  return *s;
}

// Reads of size bytes, each at the file and offset pick gives for the generator: opened,
// read and closed by path, or asked of the model by name.
using Pick = std::function<std::pair<const std::string*, int64_t>(std::mt19937_64&)>;

void DirectReads(benchmark::State& state, int64_t size, const Pick& pick) {
  (void)S();  // made before the clock runs
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  std::mt19937_64 gen(static_cast<uint64_t>(state.thread_index()));
  for (auto _ : state) {
    auto [path, off] = pick(gen);
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (::pread(fd, buf.data(), buf.size(), off) != size) std::abort();
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void ModelReads(benchmark::State& state, int64_t size, const Pick& pick) {
  Model& m = *S().m;
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  std::mt19937_64 gen(static_cast<uint64_t>(state.thread_index()));
  for (auto _ : state) {
    auto [name, off] = pick(gen);
    if (m.Request(kPeer, "f", *name, off, {}, false, buf)) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// A random block of the large file.
std::pair<const std::string*, int64_t> BigBlock(std::mt19937_64& gen, const std::string* which) {
  return {which, static_cast<int64_t>(gen() % static_cast<uint64_t>(S().blocks())) * kBlock};
}

void BM_DirectPread(benchmark::State& state) {
  DirectReads(state, kBlock, [](std::mt19937_64& g) { return BigBlock(g, &S().path); });
}
BENCHMARK(BM_DirectPread)->Threads(1)->Threads(kRequesters)->UseRealTime();

void BM_ModelRequest(benchmark::State& state) {
  static const std::string big = "big";
  ModelReads(state, kBlock, [](std::mt19937_64& g) { return BigBlock(g, &big); });
}
BENCHMARK(BM_ModelRequest)->Threads(1)->Threads(kRequesters)->UseRealTime();

void BM_DirectPreadSmallFiles(benchmark::State& state) {
  (void)Small();
  DirectReads(state, kSmallSize, [](std::mt19937_64& g) {
    return std::make_pair(&Small().paths[g() % kSmallFiles], int64_t{0});
  });
}
BENCHMARK(BM_DirectPreadSmallFiles)->Threads(1)->Threads(kRequesters)->UseRealTime();

void BM_ModelRequestSmallFiles(benchmark::State& state) {
  (void)Small();
  ModelReads(state, kSmallSize, [](std::mt19937_64& g) {
    return std::make_pair(&Small().names[g() % kSmallFiles], int64_t{0});
  });
}
BENCHMARK(BM_ModelRequestSmallFiles)->Threads(1)->Threads(kRequesters)->UseRealTime();

// Hands a connection's requests to the model, as the connection service does.
class Forward final : public protocol::Model {
 public:
  explicit Forward(model::Model& m) : m_(m) {}
  void Closed(protocol::Connection&, Error) override {}
  void ClusterConfig(protocol::DeviceID, protocol::ClusterConfig) override {}
  void DownloadProgress(protocol::DeviceID, std::string,
                        std::vector<protocol::FileDownloadProgressUpdate>) override {}
  void Index(protocol::DeviceID, std::string, std::vector<protocol::FileInfo>) override {}
  void IndexUpdate(protocol::DeviceID, std::string, std::vector<protocol::FileInfo>) override {}
  Error Request(protocol::DeviceID, std::string folder, std::string name, int64_t offset,
                std::span<const uint8_t> hash, bool ft, std::span<uint8_t> buf) override {
    return m_.Request(kPeer, std::move(folder), std::move(name), offset, hash, ft, buf);
  }

 private:
  model::Model& m_;
};

// Answers every request from memory: the connection's own cost, the anchor of the figure above.
class FromMemory final : public protocol::Model {
 public:
  void Closed(protocol::Connection&, Error) override {}
  void ClusterConfig(protocol::DeviceID, protocol::ClusterConfig) override {}
  void DownloadProgress(protocol::DeviceID, std::string,
                        std::vector<protocol::FileDownloadProgressUpdate>) override {}
  void Index(protocol::DeviceID, std::string, std::vector<protocol::FileInfo>) override {}
  void IndexUpdate(protocol::DeviceID, std::string, std::vector<protocol::FileInfo>) override {}
  Error Request(protocol::DeviceID, std::string, std::string, int64_t offset,
                std::span<const uint8_t>, bool, std::span<uint8_t> buf) override {
    std::fill(buf.begin(), buf.end(), static_cast<uint8_t>(offset));
    return {};
  }
};

void RequestsOverConnection(benchmark::State& state, std::shared_ptr<protocol::Model> fwd) {
  Served& s = S();
  auto streams = SocketPair();
  if (!streams) std::abort();
  std::shared_ptr<Stream> sa = std::move(streams->first);
  std::shared_ptr<Stream> sb = std::move(streams->second);
  auto client =
      protocol::NewConnection(kPeer, std::make_shared<protocol::StreamReader>(sa),
                              std::make_shared<protocol::StreamWriter>(sa), fwd, "client",
                              protocol::CompressNever);
  auto server =
      protocol::NewConnection(kPeer, std::make_shared<protocol::StreamReader>(sb),
                              std::make_shared<protocol::StreamWriter>(sb), fwd, "server",
                              protocol::CompressNever);
  client->Start();
  server->Start();
  client->ClusterConfig({});
  server->ClusterConfig({});
  constexpr int kPer = 16;
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kRequesters; t++) {
      threads.emplace_back([&, t] {
        std::mt19937_64 gen(static_cast<uint64_t>(t));
        for (int i = 0; i < kPer; i++) {
          const int64_t off =
              static_cast<int64_t>(gen() % static_cast<uint64_t>(s.blocks())) * kBlock;
          auto r = client->Request("f", "big", off, kBlock, {}, false);
          if (!r) std::abort();
          benchmark::DoNotOptimize(r->data());
        }
      });
    }
  }
  state.SetBytesProcessed(state.iterations() * kRequesters * kPer * kBlock);
  (void)sa->Close();  // teardown
  (void)sb->Close();
  client->Wait();
  server->Wait();
}

void BM_RequestsOverConnection(benchmark::State& state) {
  RequestsOverConnection(state, std::make_shared<Forward>(*S().m));
}
BENCHMARK(BM_RequestsOverConnection)->UseRealTime();

void BM_RequestsOverConnectionFromMemory(benchmark::State& state) {
  RequestsOverConnection(state, std::make_shared<FromMemory>());
}
BENCHMARK(BM_RequestsOverConnectionFromMemory)->UseRealTime();

}  // namespace
