// links: qm_connections qm_tlsutil qm_protocol qm_dialer qm_testing
// Device connections on loopback: 128 KiB block responses streamed through one peer connection
// over TLS with the device settings, the same over plain TCP for comparison, and handshakes
// with admissions in a row against a running connection service.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "config/wrapper.h"
#include "connections/service.h"
#include "dialer/addr.h"
#include "dialer/dialer.h"
#include "protocol/connection.h"
#include "protocol/io.h"
#include "testing/tempdir.h"
#include "tls_common.h"
#include "tlsutil/listener.h"
#include "tlsutil/tls.h"
#include "util/format.h"

namespace {

using namespace std::chrono_literals;
using qm::protocol::DeviceID;

// One iteration of the block and raw-stream benchmarks moves 8 × 16 = 128 blocks of 128 KiB, which
// is 16 MiB. Both kinds derive their totals from these constants, so their byte rates can be
// compared directly.
constexpr int kBlockSize = 128 << 10;
constexpr int kRequesters = 8;
constexpr int kPerRequester = 16;

// Aborts on any failure, so callers use the returned stream without a check. The dialed connection
// gives up its descriptor through Release, and the new stream is built on that.
std::unique_ptr<qm::Stream> Dial(const std::string& addr) {
  auto c = qm::dialer::Dial("tcp", addr);
  if (!c) std::abort();
  auto s = qm::FdStream::New(c->Release());
  if (!s) std::abort();
  return std::move(*s);
}

// Serves every request from one block and admits every device, closing what it is given.
class BenchModel final : public qm::connections::Model {
 public:
  // The fixed seed fills the block with the same bytes in every run, so results do not vary with
  // the data.
  BenchModel() : block_(kBlockSize) {
    std::mt19937 gen(42);
    for (auto& b : block_) b = static_cast<uint8_t>(gen());
  }
  void AddConnection(std::shared_ptr<qm::connections::Connection> conn,
                     qm::protocol::HelloResult) override {
    (void)conn->Close();  // admitted; the benchmark's client sees the end and goes on
    admitted_++;
  }
  // Stays false even for the one peer that the handshake benchmark connects with again and again.
  bool ConnectedTo(const DeviceID&) override { return false; }
  std::unique_ptr<qm::protocol::HelloIntf> GetHello(const DeviceID&) override {
    return std::make_unique<qm::protocol::CurrentHello>(
        qm::protocol::Hello{"bench", "quillmere", "v0.1.0"});
  }
  bool IsPaused(const DeviceID&) override { return false; }
  qm::Error OnHello(const DeviceID&, const std::string&,
                    const qm::protocol::HelloResult&) override {
    return {};
  }
  void Closed(qm::protocol::Connection&, qm::Error) override {}
  void ClusterConfig(DeviceID, qm::protocol::ClusterConfig) override {}
  void DownloadProgress(DeviceID, std::string,
                        std::vector<qm::protocol::FileDownloadProgressUpdate>) override {}
  void Index(DeviceID, std::string, std::vector<qm::protocol::FileInfo>) override {}
  void IndexUpdate(DeviceID, std::string, std::vector<qm::protocol::FileInfo>) override {}
  qm::Error Request(DeviceID, std::string, std::string, int64_t, std::span<const uint8_t>, bool,
                    std::span<uint8_t> buf) override {
    // Name, offset and hash are ignored: whatever is asked for, the answer starts at the beginning
    // of the block. The smaller of the two sizes bounds the copy, so a buffer longer than 128 KiB
    // keeps its tail as it was.
    std::memcpy(buf.data(), block_.data(), std::min(buf.size(), block_.size()));
    return {};
  }
  int admitted() const { return admitted_; }

 private:
  std::vector<uint8_t> block_;
  // Atomic because the service admits connections away from the benchmark's thread, which reads
  // the count at the end.
  std::atomic<int> admitted_{0};
};

// Two peer connections (or none: the bare streams) over one loopback TCP connection, with or
// without TLS.
struct Pair {
  // Dialing before Accept works on one thread because the kernel completes the TCP connection
  // while it waits in the listener's backlog. The dialed end becomes sa and the accepted end sb.
  explicit Pair(bool tls, bool peers = true) {
    auto l = qm::tlsutil::Listen("tcp4", "127.0.0.1:0");
    if (!l) std::abort();
    std::unique_ptr<qm::Stream> c = Dial((*l)->Addr());
    auto s = (*l)->Accept();
    if (!s) std::abort();
    if (tls) {
      Identity a = NewIdentity(), b = NewIdentity();
      auto ct = qm::tlsutil::Conn::Client(a.tls, std::move(c));
      auto st = qm::tlsutil::Conn::Server(b.tls, std::move(*s));
      // Each side of a handshake waits for the other's messages, so running both on one thread
      // would block forever. The join below must come before st is moved from, as this thread uses
      // it by reference.
      std::jthread hs([&] {
        if ((*st)->Handshake()) std::abort();
      });
      if ((*ct)->Handshake()) std::abort();
      hs.join();
      suite = (*ct)->State().cipher_suite;
      sa = std::move(*ct);
      sb = std::move(*st);
    } else {
      sa = std::move(c);
      sb = std::move(*s);
    }
    // For the bare streams, client and server stay null and only sa and sb may be used.
    if (!peers) return;
    auto model = std::make_shared<BenchModel>();
    using qm::protocol::StreamReader, qm::protocol::StreamWriter;
    client = qm::protocol::NewConnection(DeviceID(), std::make_shared<StreamReader>(sa),
                                         std::make_shared<StreamWriter>(sa), model, "client",
                                         qm::protocol::CompressNever);
    server = qm::protocol::NewConnection(DeviceID(), std::make_shared<StreamReader>(sb),
                                         std::make_shared<StreamWriter>(sb), model, "server",
                                         qm::protocol::CompressNever);
    // Both ends are running before either sends its cluster config, and both configs are sent
    // before the constructor returns, so callers can issue requests at once.
    client->Start();
    server->Start();
    client->ClusterConfig({});
    server->ClusterConfig({});
  }
  ~Pair() {
    (void)sa->Close();  // ends both connections
    (void)sb->Close();
  }
  std::shared_ptr<qm::Stream> sa, sb;
  std::shared_ptr<qm::protocol::Connection> client, server;
  uint16_t suite = 0;
};

// Each thread waits for its response before asking again, so at most 8 requests are in flight. The
// vector is destroyed at the end of the loop body, which joins the threads: an iteration ends only
// when all 128 responses have arrived.
void Stream(benchmark::State& state, bool tls) {
  Pair p(tls);
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kRequesters; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerRequester; i++) {
          auto data = p.client->Request("default", "file", 0, kBlockSize, {}, false);
          if (!data) std::abort();
          benchmark::DoNotOptimize(data->data());
        }
      });
    }
  }
  // Ten iterations, for example, give n = 1,280 blocks and 167,772,160 bytes.
  const int64_t n = state.iterations() * kRequesters * kPerRequester;
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * kBlockSize);
  if (tls) state.SetLabel(qm::Sprintf("cipher suite %04X", p.suite));
}

void BM_TLSBlockResponses(benchmark::State& state) { Stream(state, true); }
// Wall-clock time is needed here: the work happens on other threads, while the benchmark's own
// thread mostly waits to join them.
BENCHMARK(BM_TLSBlockResponses)->UseRealTime();

void BM_PlainBlockResponses(benchmark::State& state) { Stream(state, false); }
BENCHMARK(BM_PlainBlockResponses)->UseRealTime();

// The same bytes through the bare stream, without the peer connection's framing: what the TLS
// layer itself costs.
void RawStream(benchmark::State& state, bool tls) {
  Pair p(tls, false);
  const std::vector<uint8_t> block(kBlockSize, 0x5a);
  constexpr int kBlocks = kRequesters * kPerRequester;
  for (auto _ : state) {
    // Writing needs its own thread, since a write blocks once the socket buffers are full and
    // nobody reads. The reader takes exactly the 128 blocks written, so no bytes are left over for
    // the next iteration.
    std::jthread writer([&] {
      for (int i = 0; i < kBlocks; i++) {
        if (p.sb->Write(block)) std::abort();
      }
    });
    std::vector<uint8_t> buf(kBlockSize);
    for (int i = 0; i < kBlocks; i++) {
      if (qm::ReadFull(*p.sa, buf)) std::abort();
    }
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlockSize);
}

void BM_TLSRawStream(benchmark::State& state) { RawStream(state, true); }
BENCHMARK(BM_TLSRawStream)->UseRealTime();

void BM_PlainRawStream(benchmark::State& state) { RawStream(state, false); }
BENCHMARK(BM_PlainRawStream)->UseRealTime();

// Dial, TLS handshake, hello exchange and admission by a running service, one after another.
void BM_HandshakesAndAdmissions(benchmark::State& state) {
  // The final 0 keeps a value already set in the environment.
  setenv("LOGGER_DISCARD", "1", 0);
  Identity me = NewIdentity(), peer = NewIdentity();
  qm::testing::TempDir dir("qmbench");
  // Port 0 lets the kernel choose a free port. The resulting address goes into the service's
  // configuration and is the one dialed in the loop.
  auto l = qm::tlsutil::Listen("tcp4", "127.0.0.1:0");
  if (!l) std::abort();
  const std::string addr = (*l)->Addr();
  (void)(*l)->Close();
  l->reset();  // frees the port for the service

  qm::config::Configuration c = qm::config::New(me.id);
  c.Options.ListenAddresses = std::vector<std::string>{"tcp://" + addr};
  c.Options.NATEnabled = false;
  qm::config::DeviceConfiguration d;
  d.DeviceID = peer.id;
  c.Devices.push_back(d);
  auto cfg = qm::config::Wrap(dir / "config.xml", c);
  auto model = std::make_shared<BenchModel>();
  auto svc =
      qm::connections::NewService(cfg, me.id, model, me.tls, nullptr, "bep/1.0", "quillmere", {});
  std::jthread serve([svc] { svc->Serve(); });
  std::this_thread::sleep_for(200ms);  // the listener binds

  for (auto _ : state) {
    auto tls = qm::tlsutil::Conn::Client(peer.tls, Dial(addr));
    if (!tls || (*tls)->Handshake()) std::abort();
    qm::protocol::HelloResult got;
    if (qm::protocol::ExchangeHello(**tls, qm::protocol::CurrentHello({"peer", "quillmere", "v1"}),
                                    got)) {
      std::abort();
    }
    // Reads until the stream ends, which happens when the model closes the admitted connection.
    // This keeps admission inside the measured time and the connections strictly one after
    // another.
    uint8_t buf[256];
    while ((*tls)->Read(buf)) {
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Serve has returned once the join completes, so the service is no longer running when it is
  // unsubscribed and the admissions are counted.
  svc->Stop();
  serve.join();
  cfg->Unsubscribe(svc.get());
  // The model is new for each run, so 100 iterations must leave a count of exactly 100; a
  // connection that was dropped without admission aborts the run instead of passing as a fast one.
  if (model->admitted() != static_cast<int>(state.iterations())) std::abort();
}
BENCHMARK(BM_HandshakesAndAdmissions)->Iterations(100)->UseRealTime();

}  // namespace
