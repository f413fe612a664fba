// links: qm_protocol
// One peer connection over a socket pair: 128 KiB block responses streamed from one side to
// the other (with and without LZ4) and small block requests per second, each beside a raw
// socket-pair copy of the same bytes in the same run. Requests are issued by several threads at once, as
// the puller does, so that the connection is never idle waiting for one round trip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "protocol/connection.h"
#include "util/stream.h"

namespace {

using namespace qm::protocol;

constexpr int kRequesters = 8;
constexpr int kPerRequester = 8;

std::vector<uint8_t> RandomBlock(size_t n) {
  std::vector<uint8_t> b(n);
  std::mt19937 gen(42);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// Serves every request from one fixed block of data.
class BlockServer final : public Model {
 public:
  explicit BlockServer(std::vector<uint8_t> block) : block_(std::move(block)) {}
  void Closed(Connection&, qm::Error) override {}
  void ClusterConfig(DeviceID, ::qm::protocol::ClusterConfig) override {}
  void DownloadProgress(DeviceID, std::string, std::vector<FileDownloadProgressUpdate>) override {}
  void Index(DeviceID, std::string, std::vector<FileInfo>) override {}
  void IndexUpdate(DeviceID, std::string, std::vector<FileInfo>) override {}
  qm::Error Request(DeviceID, std::string, std::string, int64_t, std::span<const uint8_t>, bool,
                    std::span<uint8_t> buf) override {
    std::memcpy(buf.data(), block_.data(), std::min(buf.size(), block_.size()));
    return qm::Error();
  }

 private:
  std::vector<uint8_t> block_;
};

struct ConnectedPair {
  explicit ConnectedPair(Compression server_compression) {
    auto streams = qm::SocketPair();
    if (!streams) std::abort();
    sa = std::move(streams->first);
    sb = std::move(streams->second);
    auto model = std::make_shared<BlockServer>(RandomBlock(kBlockSize));
    client = NewConnection(DeviceID(), std::make_shared<StreamReader>(sa),
                           std::make_shared<StreamWriter>(sa), model, "client", CompressNever);
    server = NewConnection(DeviceID(), std::make_shared<StreamReader>(sb),
                           std::make_shared<StreamWriter>(sb), model, "server", server_compression);
    client->Start();
    server->Start();
    client->ClusterConfig({});
    server->ClusterConfig({});
  }
  ~ConnectedPair() {
    (void)sa->Close();  // closing is the point here
    (void)sb->Close();  // closing is the point here
  }
  std::shared_ptr<qm::Stream> sa, sb;
  std::shared_ptr<Connection> client, server;
};

// A socket pair copying the same bytes without any framing: the anchor of every figure.
struct RawCopy {
  RawCopy() {
    auto streams = qm::SocketPair();
    if (!streams) std::abort();
    a = std::move(streams->first);
    b = std::move(streams->second);
  }
  ~RawCopy() {
    (void)a->Close();  // teardown: a close error is not measured
    (void)b->Close();
  }
  // Copies blocks of size bytes from a to b.
  void Run(int blocks, int size) {
    std::jthread writer([&] {
      for (int i = 0; i < blocks; i++) {
        if (a->Write(std::span(block).first(static_cast<size_t>(size)))) std::abort();
      }
    });
    for (int i = 0; i < blocks; i++) {
      if (qm::ReadFull(*b, std::span(buf).first(static_cast<size_t>(size)))) std::abort();
    }
  }
  std::shared_ptr<qm::Stream> a, b;
  std::vector<uint8_t> block = RandomBlock(kMaxRequestSize);
  std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxRequestSize);
};

// Each iteration: kRequesters threads make kPerRequester requests each over the connection,
// then the raw socket pair copies the same bytes; "x_raw" is our throughput over the raw copy's
// in the same run.
void RunRequests(benchmark::State& state, Compression c, int size) {
  using Clock = std::chrono::steady_clock;
  ConnectedPair p(c);
  RawCopy raw;
  double ours_s = 0, raw_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kRequesters; t++) {
        threads.emplace_back([&] {
          for (int i = 0; i < kPerRequester; i++) {
            auto data = p.client->Request("default", "file", 0, size, {}, false);
            if (!data) std::abort();
            benchmark::DoNotOptimize(data->data());
          }
        });
      }
    }
    auto t1 = Clock::now();
    raw.Run(kRequesters * kPerRequester, size);
    auto t2 = Clock::now();
    const double o = std::chrono::duration<double>(t1 - t0).count();
    ours_s += o;
    raw_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(o);
  }
  int64_t n = state.iterations() * kRequesters * kPerRequester;
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * size);
  state.counters["x_raw"] = raw_s / ours_s;
}

void BM_BlockResponses(benchmark::State& state) { RunRequests(state, CompressNever, kBlockSize); }
BENCHMARK(BM_BlockResponses)->UseManualTime();

void BM_BlockResponsesLZ4(benchmark::State& state) {
  RunRequests(state, CompressAlways, kBlockSize);
}
BENCHMARK(BM_BlockResponsesLZ4)->UseManualTime();

void BM_SmallRequests(benchmark::State& state) {
  RunRequests(state, CompressMetadata, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SmallRequests)->Arg(1024)->Arg(16 << 10)->UseManualTime();

// The same bytes as BM_BlockResponses, copied through a socket pair without any framing.
void BM_RawSocketPair(benchmark::State& state) {
  auto streams = qm::SocketPair();
  if (!streams) std::abort();
  std::shared_ptr<qm::Stream> a = std::move(streams->first);
  std::shared_ptr<qm::Stream> b = std::move(streams->second);
  const std::vector<uint8_t> block = RandomBlock(kBlockSize);
  constexpr int kBlocks = kRequesters * kPerRequester;
  for (auto _ : state) {
    std::jthread writer([&] {
      for (int i = 0; i < kBlocks; i++) {
        if (a->Write(block)) std::abort();
      }
    });
    std::vector<uint8_t> buf(kBlockSize);
    for (int i = 0; i < kBlocks; i++) {
      if (qm::ReadFull(*b, buf)) std::abort();
    }
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlockSize);
}
BENCHMARK(BM_RawSocketPair)->UseRealTime();

}  // namespace
