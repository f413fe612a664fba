// links: qm_nat qm_upnp qm_pmp qm_natpmp qm_config
// The port-mapping cycle: its own cost with in-process gateways, a whole cycle against UPnP and
// NAT-PMP gateways on loopback (which includes the discovery time-out), what a silent gateway
// adds, and the requests and memory of 100 mappings on one gateway that refuses every port.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "nat/nat.h"
#include "natpmp/fakegateway.h"
#include "pmp/pmp.h"
#include "upnp/fakegateway.h"
#include "upnp/upnp.h"

namespace {

using namespace qm;
using std::chrono::minutes;

protocol::DeviceID benchID() { return protocol::DeviceID(std::array<uint8_t, 32>{9, 9, 9}); }

class CountingDevice : public nat::Device {
 public:
  CountingDevice(std::string id, bool refuse) : refuse(refuse), id_(std::move(id)) {}
  Result<int> AddPortMapping(const nat::Protocol&, int, int external, const std::string&,
                             std::chrono::nanoseconds) override {
    requests++;
    if (refuse) return Unexpected(Error("refused"));
    return external;
  }
  Result<nat::IP> GetExternalIPAddress() override { return nat::IP{203, 0, 113, 5}; }
  nat::IP GetLocalIPAddress() override { return {}; }
  std::string ID() const override { return id_; }
  std::atomic<int> requests{0};
  std::atomic<bool> refuse;

 private:
  std::string id_;
};

std::shared_ptr<config::Wrapper> benchConfig(int timeout_s) {
  auto cfg = config::Wrap("", config::New(benchID()));
  auto o = cfg->Options();
  o.NATTimeoutS = timeout_s;
  (void)cfg->SetOptions(o);
  return cfg;
}

// A service on a fake clock: each Cycle() moves it 30 minutes on, when every mapping is due.
struct Driven {
  Driven(std::vector<nat::DiscoverFunc> providers, int mappings, int timeout_s = 10) {
    nat::ServiceOptions o;
    o.clock = &clock;
    o.providers = std::move(providers);
    o.on_cycle = [this](int n) { cycles.Send(n); };
    svc = nat::NewService(benchID(), benchConfig(timeout_s), o);
    for (int i = 0; i < mappings; i++) svc->NewMapping(nat::TCP, {}, 22000 + i);
    serving = std::thread([this] { svc->Serve(); });
    // The first cycle, once Serve has armed its timer.
    while (!cycles.TryRecv()) {
      clock.Advance(std::chrono::nanoseconds(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Driven() {
    svc->Stop();
    serving.join();
  }
  int Cycle() {
    clock.Advance(minutes(30));
    return cycles.Recv().value_or(-2);
  }
  FakeClock clock;
  Chan<int> cycles{4};
  std::shared_ptr<nat::Service> svc;
  std::thread serving;
};

void BM_CycleInProcessGateways(benchmark::State& state) {
  auto a = std::make_shared<CountingDevice>("a", false);
  auto b = std::make_shared<CountingDevice>("b", false);
  Driven d({[&](auto, auto) { return std::vector<std::shared_ptr<nat::Device>>{a, b}; }}, 3);
  for (auto _ : state) benchmark::DoNotOptimize(d.Cycle());
  state.counters["requests/cycle"] =
      benchmark::Counter(double(a->requests + b->requests) / double(state.iterations() + 1));
}
BENCHMARK(BM_CycleInProcessGateways)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both protocols on loopback, with the shortest time-out the option allows (1 s): the cycle
// takes the time-out (the UPnP search listens until it ends) plus the cycle's own work.
void BM_CycleLoopbackGateways(benchmark::State& state) {
  upnp::testing::FakeGateway router([](const std::string& line, const std::string& body) {
    if (line.starts_with("GET /rootDesc.xml")) {
      return upnp::testing::HTTPReply{200, "OK", upnp::testing::Description()};
    }
    if (body.find("GetExternalIPAddress") != std::string::npos) {
      return upnp::testing::HTTPReply{200, "OK", upnp::testing::ExternalIPAnswer("203.0.113.9")};
    }
    return upnp::testing::HTTPReply{};
  });
  const std::string igd1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  router.SetSSDPAnswer([&](const std::string& search) {
    if (search.find(igd1) == std::string::npos) return std::vector<std::string>{};
    return std::vector<std::string>{upnp::testing::FakeGateway::Answer(
        igd1, router.base() + "/rootDesc.xml", "uuid:11111111-2222-3333-4444-555555555555")};
  });
  const bool silent_pmp = state.range(0) != 0;
  natpmp::testing::FakeGateway pmp_gw([&](const natpmp::testing::Bytes& req) {
    return silent_pmp ? std::vector<natpmp::testing::Reply>{}
                      : natpmp::testing::FakeGateway::Grant(req);
  });
  upnp::SetInterfacesForTesting(std::vector<upnp::Interface>{{"lo", 1}});
  upnp::SetSearchAddressForTesting("127.0.0.1:" + std::to_string(router.ssdp_port()));
  pmp::SetGatewayForTesting(pmp::GatewayOverride{{127, 0, 0, 1}, pmp_gw.port()});
  {
    Driven d(nat::Providers(), 3, 1);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(d.Cycle());
      const auto over = std::chrono::steady_clock::now() - start - std::chrono::seconds(1);
      state.counters["over_timeout_ms"] =
          benchmark::Counter(std::chrono::duration<double, std::milli>(over).count(),
                             benchmark::Counter::kAvgIterations);
    }
  }
  upnp::SetInterfacesForTesting(std::nullopt);
  upnp::SetSearchAddressForTesting(std::nullopt);
  pmp::SetGatewayForTesting(std::nullopt);
}
BENCHMARK(BM_CycleLoopbackGateways)
    ->ArgName("silent_natpmp")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_HundredMappingsRefusingGateway(benchmark::State& state) {
  for (auto _ : state) {
    // Mapped in the first cycle; in the second every renewal fails, the worst case: the old
    // port and 10 new ones per mapping.
    const size_t before = mallinfo2().uordblks;
    auto gw = std::make_shared<CountingDevice>("gw", false);
    Driven d({[&](auto, auto) { return std::vector<std::shared_ptr<nat::Device>>{gw}; }}, 100);
    const int first = gw->requests;
    gw->refuse = true;
    benchmark::DoNotOptimize(d.Cycle());
    const size_t after = mallinfo2().uordblks;
    state.counters["requests/mapping/cycle"] = double(gw->requests - first) / 100.0;
    state.counters["heap_KiB"] = double(after > before ? after - before : 0) / 1024.0;
  }
}
BENCHMARK(BM_HundredMappingsRefusingGateway)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
