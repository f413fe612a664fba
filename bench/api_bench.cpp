// links: qm_api
// The GUI service's request path: the whole middleware chain in process, and requests over a
// kept-alive loopback connection.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "api/middleware.h"
#include "api/service.h"

namespace {

using namespace qm;
namespace http = boost::beast::http;

// Fills in the caller's configuration, so runChain can pass the same GUI settings on to
// BuildChain. The key set here must match the X-API-Key header both benchmarks send.
std::shared_ptr<api::Service> makeService(config::Configuration& c) {
  c.GUI.Enabled = true;
  // Port 0 lets the kernel pick a free port, which BM_LoopbackPing reads back through ListenAddr.
  c.GUI.RawAddress = "127.0.0.1:0";
  c.GUI.APIKey = "apikey";
  c.GUI.InsecureSkipHostCheck = true;
  api::ServiceOptions o;
  o.cert_file = "/tmp/api_bench-cert.pem";
  o.key_file = "/tmp/api_bench-key.pem";
  return std::make_shared<api::Service>(protocol::DeviceID{}, std::make_shared<api::MemoryConfig>(c), nullptr,
                                        nullptr, o);
}

// Calls the handler directly, without Serve or a socket. Building the request and response is
// inside the timed loop, so its cost counts too.
void runChain(benchmark::State& state, const char* target, bool gzip) {
  config::Configuration c;
  auto svc = makeService(c);
  api::Handler chain = svc->BuildChain(c.GUI);
  for (auto _ : state) {
    api::Request r;
    r.msg.method(http::verb::get);
    r.msg.target(target);
    r.msg.set("X-API-Key", "apikey");
    if (gzip) r.msg.set("Accept-Encoding", "gzip");
    r.remote = "127.0.0.1:1";
    r.ParseTarget();
    api::Response w;
    chain(r, w);
    benchmark::DoNotOptimize(w.msg.body().data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ChainPing(benchmark::State& state) { runChain(state, "/rest/system/ping", false); }
void BM_ChainIndexGzip(benchmark::State& state) { runChain(state, "/", true); }

// One kept-alive connection, one request at a time: the latency of a round trip.
void BM_LoopbackPing(benchmark::State& state) {
  config::Configuration c;
  auto svc = makeService(c);
  // Serve is called again after any result but ErrStopped, so joining this thread before Stop
  // would hang.
  std::thread runner([&] {
    while (!svc->Serve().Is(api::ErrStopped)) {
    }
  });
  svc->WaitStarted();
  std::string addr = svc->ListenAddr();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  auto colon = addr.rfind(':');
  s.connect({boost::asio::ip::make_address(addr.substr(0, colon)),
             static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
  // Outlives the iterations because a read may take in bytes past the end of one response.
  boost::beast::flat_buffer buf;
  http::request<http::empty_body> req{http::verb::get, "/rest/system/ping", 11};
  req.set(http::field::host, addr);
  req.set("X-API-Key", "apikey");
  for (auto _ : state) {
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    if (res.result_int() != 200) state.SkipWithError("unexpected status");
  }
  state.SetItemsProcessed(state.iterations());
  s.close();
  svc->Stop();
  runner.join();
}

BENCHMARK(BM_ChainPing);
BENCHMARK(BM_ChainIndexGzip);
// Wall time, since this thread's processor time would leave out the server's work and the waiting.
BENCHMARK(BM_LoopbackPing)->UseRealTime();

}  // namespace
