// links: qm_discover qm_beacon qm_events qm_testing
// The discovery cache's lookups (one thread and many), its view of everything known, the
// decoding of local announcements and a flood of announcements from random device IDs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <random>
#include <thread>

#include "discover/announce.h"
#include "discover/discover.h"
#include "discover/local.h"
#include "testing/ids.h"
#include "util/chan.h"

namespace qm::discover {
namespace {

using namespace std::chrono_literals;

DeviceID deviceN(uint32_t n) {
  std::array<uint8_t, 32> b{};
  b[0] = static_cast<uint8_t>(n >> 24);
  b[1] = static_cast<uint8_t>(n >> 16);
  b[2] = static_cast<uint8_t>(n >> 8);
  b[3] = static_cast<uint8_t>(n);
  b[31] = 0x5A;
  return DeviceID(b);
}

class ConstFinder final : public Finder {
 public:
  explicit ConstFinder(std::string name) : name_(std::move(name)) {}
  LookupResult Lookup(const DeviceID& d) override {
    return std::vector<std::string>{"tcp://192.0.2." + std::to_string(d.bytes()[3]) + ":22000",
                                    "tcp://[2001:db8::1]:22000"};
  }
  CacheMap Cache() override { return {}; }
  qm::Error Error() override { return {}; }
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

std::shared_ptr<CachingMux> threeFinders() {
  auto mux = NewCachingMux();
  mux->Add(std::make_shared<ConstFinder>("global@a"), 5min, 1min, 2);
  mux->Add(std::make_shared<ConstFinder>("global@b"), 5min, 1min, 2);
  mux->Add(std::make_shared<ConstFinder>("global@c"), 5min, 1min, 2);
  return mux;
}

void BM_LookupCached(benchmark::State& state) {
  auto mux = threeFinders();
  const DeviceID dev = deviceN(7);
  (void)mux->Lookup(dev);  // fills the three records
  for (auto _ : state) {
    auto r = mux->Lookup(dev);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCached);

// Many threads looking up 10,000 devices at once, all answers cached.
std::shared_ptr<CachingMux> sharedMux;
constexpr uint32_t kDevices = 10000;

// One finder's answer of n addresses, each distinct one there twice (a large hostile answer):
// the de-duplication must stay n log n, not n times the distinct count.
class RepeatingFinder final : public Finder {
 public:
  explicit RepeatingFinder(size_t n) {
    for (size_t i = 0; i < n; i++) {
      const size_t k = i % (n / 2 + 1);
      addrs_.push_back("tcp://10." + std::to_string(k >> 16 & 255) + "." +
                       std::to_string(k >> 8 & 255) + "." + std::to_string(k & 255) + ":22000");
    }
  }
  LookupResult Lookup(const DeviceID&) override { return addrs_; }
  CacheMap Cache() override { return {}; }
  qm::Error Error() override { return {}; }
  std::string String() const override { return "repeating"; }

 private:
  std::vector<std::string> addrs_;
};

void BM_LookupDuplicateHeavy(benchmark::State& state) {
  auto mux = NewCachingMux();
  // Not cached, so every lookup takes the whole answer again.
  mux->Add(std::make_shared<RepeatingFinder>(static_cast<size_t>(state.range(0))), 0s, 0s, 0);
  const DeviceID dev = deviceN(7);
  for (auto _ : state) benchmark::DoNotOptimize(mux->Lookup(dev));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LookupDuplicateHeavy)->Arg(1000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_LookupParallel(benchmark::State& state) {
  if (state.thread_index() == 0) {
    sharedMux = threeFinders();
    for (uint32_t i = 0; i < kDevices; i++) (void)sharedMux->Lookup(deviceN(i));
  }
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 613;
  for (auto _ : state) {
    auto r = sharedMux->Lookup(deviceN(i++ % kDevices));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) sharedMux.reset();
}
BENCHMARK(BM_LookupParallel)->Threads(16)->UseRealTime();

void BM_CacheView(benchmark::State& state) {
  auto mux = threeFinders();
  for (uint32_t i = 0; i < kDevices; i++) (void)mux->Lookup(deviceN(i));
  for (auto _ : state) {
    auto view = mux->Cache();
    if (view.size() != kDevices) state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_CacheView)->Unit(benchmark::kMillisecond);

void BM_DecodeAnnouncements(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> msgs;
  std::mt19937_64 rng(1);
  for (uint32_t i = 0; i < 100000; i++) {
    Announce a{deviceN(i), {"tcp://0.0.0.0:22000", "tcp://192.0.2.1:22000", "relay://r.example:22067/?id=X"},
               static_cast<int64_t>(rng() >> 1)};
    msgs.push_back(a.Marshal());
  }
  for (auto _ : state) {
    for (const auto& m : msgs) {
      Announce a;
      if (a.Unmarshal(m)) state.SkipWithError("decode");
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(msgs.size()));
}
BENCHMARK(BM_DecodeAnnouncements)->Unit(benchmark::kMillisecond);

// The network as a channel: the local client's receive task takes every datagram handed in.
class FloodBeacon final : public beacon::Interface {
 public:
  qm::Error Error() override { return {}; }
  std::optional<beacon::recv> Recv() override {
    std::optional<beacon::recv> out;
    // Runs on the receive task: its processor time so far.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    recvCPU = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    Select({qm::Recv(in_, [&](std::optional<beacon::recv> r) { out = std::move(r); }),
            qm::Recv(closed_, [](auto) {})});
    return out;
  }
  void Send(std::vector<uint8_t>) override {}  // the replies go nowhere
  std::atomic<double> recvCPU{0};
  void Close() override { closed_.Close(); }
  void Serve() override { stop_.Recv(); }
  void Stop() override { stop_.TrySend(0); }
  Chan<beacon::recv> in_{256};

 private:
  Chan<std::monostate> closed_;
  Chan<int> stop_{1};
};

// Announcements from random device IDs as fast as the receive task takes them. Every one is a
// new device: a DeviceDiscovered event, an offered reply and a cache insertion that evicts.
void BM_LocalFlood(benchmark::State& state) {
  auto fake = std::make_shared<FloodBeacon>();
  auto bus = events::NewLogger();
  auto sub = bus->Subscribe(events::DeviceDiscovered);  // never read: full after 64
  LocalOptions opts;
  opts.beacon_override = fake;
  opts.events = bus.get();
  auto client = *NewLocal(deviceN(0xFFFFFFFF), ":21027", nullptr, opts);
  std::mt19937_64 rng(2);
  const beacon::UDPAddr src{{192, 0, 2, 7}, 21027, ""};
  constexpr int kBatch = 50000;
  std::vector<std::vector<uint8_t>> pkts;
  for (int i = 0; i < kBatch; i++) {
    std::array<uint8_t, 32> id;
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    pkts.push_back(AnnouncementPacket(
        Announce{DeviceID(id), {"tcp://0.0.0.0:22000"}, static_cast<int64_t>(rng() >> 1)}));
  }
  auto cpu = [](clockid_t c) {
    timespec ts{};
    clock_gettime(c, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double process0 = cpu(CLOCK_PROCESS_CPUTIME_ID), self0 = cpu(CLOCK_THREAD_CPUTIME_ID);
  fake->in_.Send(beacon::recv{{0, 0}, src});
  while (fake->in_.Len() > 0) std::this_thread::yield();
  const double recv0 = fake->recvCPU;
  for (auto _ : state) {
    for (const auto& p : pkts) fake->in_.Send(beacon::recv{p, src});
    // The receive task has taken the last one; wait until it handled it as well.
    fake->in_.Send(beacon::recv{{0, 0}, src});
    while (fake->in_.Len() > 0) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The receive task's processor time per datagram, and so the share of one core that 50,000
  // datagrams a second take; beside it what all other threads of the client used (the send
  // task's immediate replies to every new device, above all).
  const double n = static_cast<double>(state.iterations() * kBatch);
  const double recvPer = (fake->recvCPU - recv0) / n;
  const double others =
      (cpu(CLOCK_PROCESS_CPUTIME_ID) - process0) - (cpu(CLOCK_THREAD_CPUTIME_ID) - self0);
  state.counters["recv_us_per_datagram"] = recvPer * 1e6;
  state.counters["recv_cores_at_50k_per_s"] = recvPer * 50000;
  state.counters["all_cores_at_50k_per_s"] = others / n * 50000;
  state.counters["cache_entries"] = static_cast<double>(client->Cache().size());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_LocalFlood)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace qm::discover
