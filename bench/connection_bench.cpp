// links: qm_protocol
// One peer connection in its steady state: 128 KiB block responses streamed from one side to
// the other (with and without LZ4) and small block requests, each beside a raw copy of the same
// bytes over the same kind of stream in the same iterations. Requests are issued by 8 threads at
// once, as the puller does, so that the connection is never idle waiting for one round trip.
//
// An iteration moves 512 requests (64 MiB of blocks), so that filling and draining the
// connection's pipeline at its start and end weigh little, as for a puller that pulls without
// pause. The requester threads and the raw copy's writer thread are made once, before the
// first iteration, and released together for each one: neither side pays for starting
// threads inside its timed part. Both sides move the same bytes through the same kind of
// stream, and which of the two runs first alternates from one iteration to the next.
//
// Counters: "x_raw" is our throughput over the raw copy's (target for uncompressed blocks: at
// least 0.6 on a socket pair); "cs_per_block" the context switches of the whole process per
// request while the connection ran (each is a thread that slept and was woken), which is what
// the round trips cost beyond the copies; "cpu_us_per_block" and "raw_cpu_us_per_block" the
// processor time of the whole process per request, ours and the raw copy's. The TCP forms run
// over a loopback connection with the socket options left as the kernel sets them.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "protocol/connection.h"
#include "util/stream.h"
#include "util/unique_fd.h"

namespace {

using namespace qm::protocol;

constexpr int kRequesters = 8;
constexpr int kPerRequester = 64;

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

// Threads made once and released together for each round of work, so that no thread is
// created inside a timed part. Each runs work(thread index) once per round.
class Crew {
 public:
  Crew(int n, std::function<void(int)> work) : work_(std::move(work)) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Crew() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  // Starts a round; Finish waits until every thread has done its part of it.
  void Start() {
    {
      std::lock_guard lock(mu_);
      round_++;
      running_ = static_cast<int>(threads_.size());
    }
    cv_.notify_all();
  }
  void Finish() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void Loop(int i) {
    uint64_t seen = 0;
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
      }
      work_(i);
      std::lock_guard lock(mu_);
      if (--running_ == 0) done_cv_.notify_one();
    }
  }

  std::function<void(int)> work_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  uint64_t round_ = 0;
  int running_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: they end before the rest goes
};

// The same kind of stream copying the same bytes without any framing: the anchor of every
// figure. Its writer is a thread of its own that lasts across rounds, like the requesters.
class RawCopy {
 public:
  RawCopy(Transport t, int blocks, int size) : blocks_(blocks), size_(static_cast<size_t>(size)) {
    auto streams = MakeStreams(t);
    a_ = std::move(streams.first);
    b_ = std::move(streams.second);
    writer_.emplace(1, [this](int) {
      for (int i = 0; i < blocks_; i++) {
        if (a_->Write(std::span(block_).first(size_))) std::abort();
      }
    });
  }
  ~RawCopy() {
    writer_.reset();
    (void)a_->Close();  // teardown: a close error is not measured
    (void)b_->Close();
  }
  // Copies the blocks from one end to the other: the writer's thread writes, this one reads.
  void Run() {
    writer_->Start();
    for (int i = 0; i < blocks_; i++) {
      if (qm::ReadFull(*b_, std::span(buf_).first(size_))) std::abort();
    }
    writer_->Finish();
  }

 private:
  const int blocks_;
  const size_t size_;
  std::shared_ptr<qm::Stream> a_, b_;
  std::vector<uint8_t> block_ = RandomBlock(size_);
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(size_);
  std::optional<Crew> writer_;
};

// The whole process's context switches and processor time (user and system, in seconds).
struct Usage {
  int64_t switches = 0;
  double cpu_s = 0;
};
Usage ProcessUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](timeval tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
  return {ru.ru_nvcsw + ru.ru_nivcsw, secs(ru.ru_utime) + secs(ru.ru_stime)};
}

// Each iteration: kRequesters threads make kPerRequester requests each over the connection,
// and the raw copy moves the same bytes; which of the two goes first alternates.
void RunRequests(benchmark::State& state, Transport t, Compression c, int size) {
  using Clock = std::chrono::steady_clock;
  ConnectedPair p(t, c);
  Crew requesters(kRequesters, [&](int) {
    for (int i = 0; i < kPerRequester; i++) {
      auto data = p.client->Request("default", "file", 0, size, {}, false);
      if (!data) std::abort();
      benchmark::DoNotOptimize(data->data());
    }
  });
  RawCopy raw(t, kRequesters * kPerRequester, size);
  double ours_s = 0, raw_s = 0, ours_cpu_s = 0, raw_cpu_s = 0;
  int64_t switches = 0;
  bool raw_first = false;
  for (auto _ : state) {
    auto time_raw = [&] {
      const Usage u0 = ProcessUsage();
      auto t0 = Clock::now();
      raw.Run();
      raw_s += std::chrono::duration<double>(Clock::now() - t0).count();
      raw_cpu_s += ProcessUsage().cpu_s - u0.cpu_s;
    };
    if (raw_first) time_raw();
    const Usage u0 = ProcessUsage();
    auto t0 = Clock::now();
    requesters.Start();
    requesters.Finish();
    const double o = std::chrono::duration<double>(Clock::now() - t0).count();
    const Usage u1 = ProcessUsage();
    switches += u1.switches - u0.switches;
    ours_cpu_s += u1.cpu_s - u0.cpu_s;
    if (!raw_first) time_raw();
    raw_first = !raw_first;
    ours_s += o;
    state.SetIterationTime(o);
  }
  int64_t n = state.iterations() * kRequesters * kPerRequester;
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * size);
  state.counters["x_raw"] = raw_s / ours_s;
  state.counters["cs_per_block"] = double(switches) / double(std::max<int64_t>(n, 1));
  // Processor time of the whole process per request, ours and the raw copy's per block of
  // the same size: what the work costs, whatever else shares the machine.
  state.counters["cpu_us_per_block"] = 1e6 * ours_cpu_s / double(std::max<int64_t>(n, 1));
  state.counters["raw_cpu_us_per_block"] = 1e6 * raw_cpu_s / double(std::max<int64_t>(n, 1));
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
  constexpr int kBlocks = kRequesters * kPerRequester;
  RawCopy raw(Transport::kSocketPair, kBlocks, kBlockSize);
  for (auto _ : state) raw.Run();
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlockSize);
}
BENCHMARK(BM_RawSocketPair)->UseRealTime();

}  // namespace
