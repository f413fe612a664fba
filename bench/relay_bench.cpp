// links: qm_relay_client qm_relay_testrelay qm_tlsutil qm_dialer qm_testing
// The relay transport on loopback: a 1 GiB transfer over TLS through the test relay against the
// same over a direct TCP connection, the set-up of one relayed session (invitation, two joins,
// TLS handshake), the heap a connected relay client holds, and a client under a ping flood.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dialer/dialer.h"
#include "relay/client/client.h"
#include "relay/testrelay/testrelay.h"
#include "testing/tempdir.h"
#include "tls_common.h"
#include "tlsutil/listener.h"
#include "tlsutil/tls.h"

namespace {

using namespace std::chrono_literals;
using qm::relay::testrelay::TestRelay;
namespace rc = qm::relay::client;

constexpr int64_t kTransfer = int64_t{1} << 30;
constexpr size_t kChunk = 128 << 10;

qm::util::URL U(const std::string& s) { return *qm::util::ParseURL(s); }

// Both ends of a TLS connection, handshake done.
struct Pair {
  std::unique_ptr<qm::tlsutil::Conn> sender, receiver;
};

void Handshake(Pair& p) {
  qm::Error a;
  std::thread t([&] { a = p.receiver->Handshake(); });
  qm::Error b = p.sender->Handshake();
  t.join();
  if (a || b) std::abort();
}

Pair Direct(const Identity& x, const Identity& y) {
  auto ln = qm::tlsutil::Listen("tcp4", "127.0.0.1:0");
  if (!ln) std::abort();
  std::unique_ptr<qm::Stream> accepted;
  std::thread t([&] {
    auto c = (*ln)->Accept();
    if (!c) std::abort();
    accepted = std::move(*c);
  });
  auto c = qm::dialer::Dial("tcp", (*ln)->Addr());
  if (!c) std::abort();
  t.join();
  auto s = qm::FdStream::New(c->Release());
  if (!s) std::abort();
  Pair p{*qm::tlsutil::Conn::Client(x.tls, std::move(*s)),
         *qm::tlsutil::Conn::Server(y.tls, std::move(accepted))};
  Handshake(p);
  return p;
}

// A relayed session: y is reachable through the relay, x asks for it.
class Relayed {
 public:
  Relayed(TestRelay& relay, const Identity& x, const Identity& y) : relay_(relay), x_(x), y_(y) {
    auto c = rc::NewClient(U(relay.URL()), {y.cert}, std::nullopt, 10s);
    if (!c) std::abort();
    client_ = *c;
    invitations_ = client_->Invitations();
    serving_ = std::thread([this] { client_->Serve(); });
    if (!relay.WaitJoined(y.id)) std::abort();
  }
  ~Relayed() {
    client_->Stop();
    serving_.join();
  }
  Pair Session() {
    auto mine = rc::GetInvitationFromRelay(U(relay_.URL()), y_.id, {x_.cert}, 10s);
    if (!mine) std::abort();
    auto theirs = invitations_.Recv();
    if (!theirs) std::abort();
    qm::Result<std::unique_ptr<qm::Stream>> a, b;
    std::thread t([&] { b = rc::JoinSession(*theirs); });
    a = rc::JoinSession(*mine);
    t.join();
    if (!a || !b) std::abort();
    auto tls_a = mine->ServerSocket ? qm::tlsutil::Conn::Server(x_.tls, std::move(*a))
                                    : qm::tlsutil::Conn::Client(x_.tls, std::move(*a));
    auto tls_b = theirs->ServerSocket ? qm::tlsutil::Conn::Server(y_.tls, std::move(*b))
                                      : qm::tlsutil::Conn::Client(y_.tls, std::move(*b));
    Pair p{std::move(*tls_a), std::move(*tls_b)};
    Handshake(p);
    return p;
  }

 private:
  TestRelay& relay_;
  const Identity& x_;
  const Identity& y_;
  std::shared_ptr<rc::RelayClient> client_;
  qm::Chan<rc::SessionInvitation> invitations_;
  std::thread serving_;
};

void Transfer(Pair& p) {
  std::vector<uint8_t> out(kChunk, 0x5A);
  std::thread reader([&] {
    std::vector<uint8_t> in(kChunk);
    int64_t got = 0;
    while (got < kTransfer) {
      auto n = p.receiver->Read(in);
      if (!n) std::abort();
      got += static_cast<int64_t>(*n);
    }
  });
  for (int64_t sent = 0; sent < kTransfer; sent += kChunk) {
    if (p.sender->Write(out)) std::abort();
  }
  reader.join();
}

void BM_TransferDirect(benchmark::State& state) {
  Identity x = NewIdentity(), y = NewIdentity();
  for (auto _ : state) {
    Pair p = Direct(x, y);
    Transfer(p);
  }
  state.SetBytesProcessed(state.iterations() * kTransfer);
}
BENCHMARK(BM_TransferDirect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TransferRelayed(benchmark::State& state) {
  Identity x = NewIdentity(), y = NewIdentity();
  TestRelay relay;
  Relayed r(relay, x, y);
  for (auto _ : state) {
    Pair p = r.Session();
    Transfer(p);
  }
  state.SetBytesProcessed(state.iterations() * kTransfer);
}
BENCHMARK(BM_TransferRelayed)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Invitation, both session joins and the TLS handshake over the relayed stream.
void BM_SessionSetup(benchmark::State& state) {
  Identity x = NewIdentity(), y = NewIdentity();
  TestRelay relay;
  Relayed r(relay, x, y);
  for (auto _ : state) {
    Pair p = r.Session();
    benchmark::DoNotOptimize(p.sender.get());
  }
}
BENCHMARK(BM_SessionSetup)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t HeapInUse() { return mallinfo2().uordblks; }

// Heap held per connected static client (its TLS connection, reader and loop included).
void BM_ConnectedClientHeap(benchmark::State& state) {
  constexpr int kClients = 16;
  TestRelay relay;
  std::vector<Identity> ids;
  for (int i = 0; i < kClients; i++) ids.push_back(NewIdentity());
  double per_client = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<rc::RelayClient>> clients;
    std::vector<std::thread> threads;
    const size_t before = HeapInUse();
    for (auto& id : ids) {
      clients.push_back(*rc::NewClient(U(relay.URL()), {id.cert}, std::nullopt, 10s));
      threads.emplace_back([c = clients.back()] { c->Serve(); });
      if (!relay.WaitJoined(id.id)) std::abort();
    }
    std::this_thread::sleep_for(100ms);
    const size_t after = HeapInUse();
    per_client = (static_cast<double>(after) - static_cast<double>(before)) / kClients;
    for (auto& c : clients) c->Stop();
    for (auto& t : threads) t.join();
  }
  state.counters["heap_bytes_per_client"] = per_client;
}
BENCHMARK(BM_ConnectedClientHeap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds of this process's threads with one of the given names.
double NamedThreadsCPUSeconds(const std::vector<std::string>& names) {
  double total = 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // After the name: state is field 3 of the file; utime and stime are fields 14 and 15.
    total += static_cast<double>(std::stoll(fields.at(11)) + std::stoll(fields.at(12))) /
             static_cast<double>(ticks);
  }
  return total;
}

// A relay that sends pings as fast as it can for two seconds. process_cores is the whole
// process (the client's two threads, the relay's flooding and pong-reading threads);
// cores_but_flooder leaves the flooding thread out, an upper bound of the client's share.
void BM_PingFlood(benchmark::State& state) {
  TestRelay relay;
  Identity id = NewIdentity();
  auto c = *rc::NewClient(U(relay.URL()), {id.cert}, std::nullopt, 10s);
  std::thread serving([c] {
    pthread_setname_np(pthread_self(), "relay-client");
    c->Serve();
  });
  if (!relay.WaitJoined(id.id)) std::abort();
  const std::vector<std::string> client_threads = {"relay-client", "relay-reader"};
  double cores = 0, flooder = 0, client = 0, pings = 0, heap_growth = 0;
  for (auto _ : state) {
    // A warm-up second, then the measured two.
    auto flood = [&](std::chrono::milliseconds d) {
      int64_t n = 0;
      auto end = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < end) {
        if (!relay.Send(id.id, qm::relay::protocol::Ping{})) std::abort();
        n++;
      }
      return n;
    };
    flood(1000ms);
    const size_t heap0 = HeapInUse();
    const double cpu0 = CPUSeconds();
    const double flooder0 = ThreadCPUSeconds();
    const double client0 = NamedThreadsCPUSeconds(client_threads);
    const auto t0 = std::chrono::steady_clock::now();
    pings = static_cast<double>(flood(2000ms));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cores = (CPUSeconds() - cpu0) / wall;
    flooder = (ThreadCPUSeconds() - flooder0) / wall;
    client = (NamedThreadsCPUSeconds(client_threads) - client0) / wall;
    heap_growth = static_cast<double>(HeapInUse()) - static_cast<double>(heap0);
    pings /= wall;
  }
  state.counters["pings_per_s"] = pings;
  state.counters["process_cores"] = cores;
  // Without the flooding thread: the client's two threads and the relay's pong reader.
  state.counters["cores_but_flooder"] = cores - flooder;
  // The client's own two threads (its loop and its reader).
  state.counters["client_cores"] = client;
  state.counters["heap_growth_bytes"] = heap_growth;
  c->Stop();
  serving.join();
}
BENCHMARK(BM_PingFlood)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
