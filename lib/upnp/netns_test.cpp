// The port-mapping service on a network of its own: this test moves to a new network
// namespace, puts a router in a second one behind a veth pair, and lets the service find it
// the way it finds a real router: by a multicast search on every interface and through the
// default route. Skipped where namespaces cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <future>

#include "config/config.h"
#include "nat/nat.h"
#include "natpmp/fakegateway.h"
#include "testing/tools.h"
#include "upnp/fakegateway.h"

extern char** environ;

namespace qm::upnp {
namespace {

using ::testing::UnorderedElementsAre;

// The router answers only for this version of the type, so the searches for
// InternetGatewayDevice:2 get nothing back and one router is found once.
const std::string kIGD1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const std::string kUUID = "5d3c8e1a-0b7f-4c2e-9a61-3f0e2d4c5b6a";

std::vector<std::string> texts(const std::vector<nat::Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.String());
  return out;
}

TEST(NetworkNamespace, FindsTheRouterByMulticastAndDefaultRoute) {
  std::string skip;
  std::vector<std::string> added;
  std::vector<std::vector<uint8_t>> pmp_requests;
  int upnp_maps = 0;
  // Stays -2 if no cycle ends within the wait, a value that cannot be mistaken for a count of
  // devices.
  int cycle_result = -2;

  // unshare moves only the calling thread, and threads started later inherit its namespace.
  // Running everything from this thread puts the service and its discovery threads on the new
  // network while the test's main thread stays where it was.
  std::thread host([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    // The router: a namespace of its own, entered by a thread that stays there.
    std::promise<pid_t> router_tid;
    std::promise<std::string> router_ready;
    std::promise<void> done;
    std::thread router([&] {
      // Until this call the thread is still in the host's namespace, inherited when it was
      // started.
      if (::unshare(CLONE_NEWNET) != 0) {
        router_tid.set_value(-1);
        return;
      }
      // Sent only after unshare: the host uses this thread id to name the namespace that v1 moves
      // to, and an earlier id would still mean the host's own.
      router_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      // Wait for the host to hand over the veth end, then bring it up.
      std::string err;
      // Up to 200 tries 10 ms apart, so about two seconds plus the time of the tool itself. An
      // empty string from RunTool means success; otherwise err keeps the last failure.
      for (int i = 0; i < 200 && !(err = ::qm::testing::RunTool({"ip", "link", "show", "v1"})).empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (err.empty()) {
        err = ::qm::testing::RunTools({{"ip", "link", "set", "lo", "up"},
                      {"ip", "addr", "add", "10.77.0.1/24", "dev", "v1"},
                      {"ip", "link", "set", "v1", "up"}});
      }
      if (!err.empty()) {
        router_ready.set_value(err);
        return;
      }
      testing::FakeGateway igd(
          [&](const std::string& line, const std::string& body) {
            if (line.starts_with("GET /rootDesc.xml")) {
              return testing::HTTPReply{200, "OK", testing::Description()};
            }
            if (body.find("GetExternalIPAddress") != std::string::npos) {
              return testing::HTTPReply{200, "OK", testing::ExternalIPAnswer("11.22.33.44")};
            }
            // Counts each POST that is not the address query, so a request to delete a mapping
            // would raise it too.
            if (line.starts_with("POST")) upnp_maps++;
            return testing::HTTPReply{200, "OK", ""};
          },
          "10.77.0.1", /*multicast=*/true);
      igd.SetSSDPAnswer([&](const std::string& search) {
        if (search.find("ST: " + kIGD1 + "\r\n") == std::string::npos) {
          return std::vector<std::string>{};
        }
        return std::vector<std::string>{testing::FakeGateway::Answer(
            kIGD1, igd.base() + "/rootDesc.xml", "uuid:" + kUUID + "::" + kIGD1)};
      });
      natpmp::testing::FakeGateway pmp(natpmp::testing::FakeGateway::Grant, "10.77.0.1", 5351);
      router_ready.set_value("");
      // Both gateways live on this thread's stack, so it waits here to keep them answering until
      // the host has finished.
      done.get_future().wait();
      pmp_requests = pmp.Requests();
    });

    const pid_t tid = router_tid.get_future().get();
    // The order matters: the pair must exist before v1 can move, and the default route is accepted
    // only once v0 is up with an address that reaches 10.77.0.1.
    std::string err = tid < 0 ? "cannot make the router's namespace"
                              : ::qm::testing::RunTools({{"ip", "link", "set", "lo", "up"},
                                        {"ip", "link", "add", "v0", "type", "veth", "peer", "name",
                                         "v1"},
                                        {"ip", "link", "set", "v1", "netns", std::to_string(tid)},
                                        {"ip", "addr", "add", "10.77.0.2/24", "dev", "v0"},
                                        {"ip", "link", "set", "v0", "up"},
                                        {"ip", "route", "add", "default", "via", "10.77.0.1"}});
    // With a negative tid the router thread has already left without setting router_ready, and
    // waiting for it would never end.
    if (err.empty() && tid >= 0) err = router_ready.get_future().get();
    if (!err.empty()) {
      skip = "cannot set up the network: " + err;
      // The router may already be waiting on done, so it has to be released before the join.
      done.set_value();
      router.join();
      return;
    }

    auto id = protocol::DeviceID(std::array<uint8_t, 32>{7});
    auto cfg = config::Wrap("", config::New(id));
    auto opts = cfg->Options();
    opts.NATTimeoutS = 2;
    (void)cfg->SetOptions(opts);
    Chan<int> cycles(4);
    nat::ServiceOptions so;
    so.on_cycle = [&](int n) { cycles.Send(n); };
    auto svc = nat::NewService(id, cfg, so);
    auto mapping = svc->NewMapping(nat::TCP, {0, 0, 0, 0}, 22000);
    std::thread serving([&] { svc->Serve(); });
    Select({Recv(cycles, [&](std::optional<int> n) { cycle_result = n.value_or(-2); }),
            Timeout(std::chrono::seconds(30), [] {})});
    // Read before Stop, which takes the addresses away again.
    added = texts(mapping->ExternalAddresses());
    svc->Stop();
    serving.join();
    // Set only after the service has ended, so that the gateways are still there while it shuts
    // down.
    done.set_value();
    router.join();
  });
  host.join();
  // GTEST_SKIP returns from the function it stands in, so the thread only records the reason and
  // the skip happens here.
  if (!skip.empty()) GTEST_SKIP() << skip;

  EXPECT_EQ(cycle_result, 2) << "the UPnP router and the NAT-PMP gateway";
  auto id = protocol::DeviceID(std::array<uint8_t, 32>{7});
  // The same ID, internal port and gateway key as in the service give the same first candidate, so
  // the expected port is computed and not fixed.
  const int upnp_port = nat::CandidatePorts(id.Short(), 22000, kUUID, 1)[0];
  const int pmp_port = nat::CandidatePorts(id.Short(), 22000, "NAT-PMP@10.77.0.1", 1)[0];
  EXPECT_THAT(added, UnorderedElementsAre("11.22.33.44:" + std::to_string(upnp_port),
                                          "203.0.113.5:" + std::to_string(pmp_port)));
  EXPECT_EQ(upnp_maps, 1);
  // An ASSERT, because the next line indexes the list. Request 1 is the mapping, between two
  // others.
  ASSERT_EQ(pmp_requests.size(), 3u);
  EXPECT_EQ(pmp_requests[1][1], 2) << "a TCP mapping";
}

}  // namespace
}  // namespace qm::upnp
