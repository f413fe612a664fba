// links: qm_protocol
// One peer connection: 128 KiB block responses streamed from one side to the other (with and
// without LZ4) and small block requests per second, each beside a raw copy of the same bytes
// over the same kind of stream in the same run. Requests are issued by several threads at
// once, as the puller does, so that the connection is never idle waiting for one round trip.
//
// Counters: "x_raw" is our throughput over the raw copy's (target for uncompressed blocks: at
// least 0.6 on a socket pair); "cs_per_block" the context switches of the whole process per
// request while the connection ran (each is a thread that slept and was woken), which is what
// the round trips cost beyond the copies. The TCP forms run over a loopback connection with the
// socket options left as the kernel sets them.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "protocol/connection.h"
#include "util/stream.h"
#include "util/unique_fd.h"

namespace {

using namespace qm::protocol;

constexpr int kRequesters = 8;
constexpr int kPerRequester = 8;

std::vector<uint8_t> RandomBlock(size_t n) {
  std::vector<uint8_t> b(n);
  std::mt19937_64 gen(42);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(b.data() + i, &v, 8);
  }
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

enum class Transport { kSocketPair, kTCP };

using StreamPair = std::pair<std::unique_ptr<qm::Stream>, std::unique_ptr<qm::Stream>>;

// Two ends of a TCP connection over 127.0.0.1.
StreamPair TCPPair() {
  qm::util::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener || bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.Get(), 1) != 0 ||
      getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  qm::util::UniqueFd dialed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!dialed || connect(dialed.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::abort();
  }
  qm::util::UniqueFd accepted(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto a = qm::FdStream::New(std::move(dialed));
  auto b = qm::FdStream::New(std::move(accepted));
  if (!a || !b) std::abort();
  return {std::move(*a), std::move(*b)};
}

StreamPair MakeStreams(Transport t) {
  if (t == Transport::kTCP) return TCPPair();
  auto streams = qm::SocketPair();
  if (!streams) std::abort();
  return std::move(*streams);
}

struct ConnectedPair {
  ConnectedPair(Transport t, Compression server_compression) {
    auto streams = MakeStreams(t);
    sa = std::move(streams.first);
    sb = std::move(streams.second);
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

// The same kind of stream copying the same bytes without any framing: the anchor of every
// figure.
struct RawCopy {
  explicit RawCopy(Transport t) {
    auto streams = MakeStreams(t);
    a = std::move(streams.first);
    b = std::move(streams.second);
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

int64_t ContextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// Each iteration: kRequesters threads make kPerRequester requests each over the connection,
// then the raw copy moves the same bytes.
void RunRequests(benchmark::State& state, Transport t, Compression c, int size) {
  using Clock = std::chrono::steady_clock;
  ConnectedPair p(t, c);
  RawCopy raw(t);
  double ours_s = 0, raw_s = 0;
  int64_t switches = 0;
  for (auto _ : state) {
    const int64_t cs0 = ContextSwitches();
    auto t0 = Clock::now();
    {
      std::vector<std::jthread> threads;
      for (int r = 0; r < kRequesters; r++) {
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
    switches += ContextSwitches() - cs0;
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
  state.counters["cs_per_block"] = double(switches) / double(std::max<int64_t>(n, 1));
}

void BM_BlockResponses(benchmark::State& state) {
  RunRequests(state, Transport::kSocketPair, CompressNever, kBlockSize);
}
BENCHMARK(BM_BlockResponses)->UseManualTime();

void BM_BlockResponsesLZ4(benchmark::State& state) {
  RunRequests(state, Transport::kSocketPair, CompressAlways, kBlockSize);
}
BENCHMARK(BM_BlockResponsesLZ4)->UseManualTime();

void BM_BlockResponsesTCP(benchmark::State& state) {
  RunRequests(state, Transport::kTCP, CompressNever, kBlockSize);
}
BENCHMARK(BM_BlockResponsesTCP)->UseManualTime();

// Below and above the size from which response data is sent from the handler's buffer
// instead of being copied into the frame.
void BM_SmallRequests(benchmark::State& state) {
  RunRequests(state, Transport::kSocketPair, CompressMetadata, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_SmallRequests)->Arg(1024)->Arg(16 << 10)->Arg(32 << 10)->Arg(64 << 10)->UseManualTime();

// The same bytes as BM_BlockResponses, copied through a socket pair without any framing.
void BM_RawSocketPair(benchmark::State& state) {
  RawCopy raw(Transport::kSocketPair);
  constexpr int kBlocks = kRequesters * kPerRequester;
  for (auto _ : state) raw.Run(kBlocks, kBlockSize);
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlockSize);
}
BENCHMARK(BM_RawSocketPair)->UseRealTime();

}  // namespace
