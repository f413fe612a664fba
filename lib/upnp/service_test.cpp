// The port-mapping service with its real providers against gateways of the test's own on
// loopback: one UPnP router and one NAT-PMP gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "nat/nat.h"
#include "natpmp/fakegateway.h"
#include "pmp/pmp.h"
#include "upnp/fakegateway.h"
#include "upnp/upnp.h"

namespace qm::upnp {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

const std::string kIGD1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const std::string kUUID = "2f402f80-da50-11e1-9b23-00178809ea66";

// A fixed ID makes the candidate ports the same in the service and in the expectations below.
protocol::DeviceID testID() {
  std::array<uint8_t, 32> b{};
  b.fill(0x5a);
  return protocol::DeviceID(b);
}

// Holds the callback's addresses as text, so they can be compared after the service has stopped.
struct Change {
  std::vector<std::string> added, removed;
};

std::vector<std::string> texts(const std::vector<nat::Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.String());
  return out;
}

TEST(ServiceWithGateways, MapsOnUPnPAndNATPMPAndReportsExternalAddresses) {
  int adds = 0;
  testing::FakeGateway router([&](const std::string& line, const std::string& body) {
    if (line.starts_with("GET /rootDesc.xml")) {
      return testing::HTTPReply{200, "OK", testing::Description()};
    }
    if (body.find("GetExternalIPAddress") != std::string::npos) {
      return testing::HTTPReply{200, "OK", testing::ExternalIPAnswer("203.0.113.9")};
    }
    if (!line.starts_with("POST")) return testing::HTTPReply{};  // the local-address probe
    // The router allows permanent mappings only.
    if (adds++ == 0) return testing::HTTPReply{500, "Internal Server Error", testing::Fault(725)};
    return testing::HTTPReply{200, "OK", ""};
  });
  router.SetSSDPAnswer([&](const std::string& search) {
    if (search.find(kIGD1) == std::string::npos) return std::vector<std::string>{};
    return std::vector<std::string>{testing::FakeGateway::Answer(
        kIGD1, router.base() + "/rootDesc.xml", "uuid:" + kUUID + "::" + kIGD1)};
  });
  natpmp::testing::FakeGateway pmp_gw(natpmp::testing::FakeGateway::Grant);

  // One interface only, so discovery runs one search for each of the two device types, and just
  // the first type is answered.
  SetInterfacesForTesting(std::vector<Interface>{{"lo", 1}});
  // Sends the search straight to the router's UDP port on loopback in place of the multicast
  // group.
  SetSearchAddressForTesting("127.0.0.1:" + std::to_string(router.ssdp_port()));
  pmp::SetGatewayForTesting(pmp::GatewayOverride{{127, 0, 0, 1}, pmp_gw.port()});

  auto cfg = config::Wrap("", config::New(testID()));
  auto opts = cfg->Options();
  opts.NATTimeoutS = 1;
  ASSERT_FALSE(cfg->SetOptions(opts));
  auto svc = nat::NewService(testID(), cfg);
  // Room for several changes, so the callback need not wait for a receiver. The removal sent
  // during shutdown is picked up only after the join.
  Chan<Change> changes(8);
  auto mapping = svc->NewMapping(nat::TCP, {0, 0, 0, 0}, 22000);
  mapping->OnChanged([&](nat::Mapping&, const std::vector<nat::Address>& added,
                         const std::vector<nat::Address>& removed) {
    changes.Send({texts(added), texts(removed)});
  });
  std::thread serving([&] { svc->Serve(); });

  std::optional<Change> first;
  Select({Recv(changes, [&](std::optional<Change> c) { first = c; }),
          Timeout(std::chrono::seconds(20), [] {})});
  // Stop, join and the resets come before the first ASSERT that can return: leaving with a
  // joinable std::thread ends the program, and overrides left set would reach later tests.
  svc->Stop();
  serving.join();
  SetInterfacesForTesting(std::nullopt);
  SetSearchAddressForTesting(std::nullopt);
  pmp::SetGatewayForTesting(std::nullopt);
  ASSERT_TRUE(first) << "no change reported";

  // The port depends on the gateway's key: the UUID for UPnP, and a name built from the gateway's
  // address for NAT-PMP.
  const auto upnp_port = nat::CandidatePorts(testID().Short(), 22000, kUUID, 1)[0];
  const auto pmp_port = nat::CandidatePorts(testID().Short(), 22000, "NAT-PMP@127.0.0.1", 1)[0];
  EXPECT_THAT(first->added, UnorderedElementsAre("203.0.113.9:" + std::to_string(upnp_port),
                                                 "203.0.113.5:" + std::to_string(pmp_port)));
  // No wait is needed: Serve has returned, so the removal is already in the channel. Both
  // addresses go in a single change.
  auto after_stop = changes.TryRecv();
  ASSERT_TRUE(after_stop);
  EXPECT_TRUE(after_stop->added.empty());
  EXPECT_EQ(after_stop->removed.size(), 2u);

  // UPnP: the mapping with its lease, then again without after the 725 fault.
  std::vector<std::string> posts;
  // The closing quote belongs to the SOAPAction header, so this matches the action's full name and
  // counts each request once.
  for (const auto& r : router.Requests()) {
    if (r.find("#AddPortMapping\"") != std::string::npos) posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 2u);
  // All arguments except the lease. Both tries must agree on these, tabs, newlines and order
  // included.
  const std::string common = "\t<NewRemoteHost></NewRemoteHost>\n\t<NewExternalPort>" +
                             std::to_string(upnp_port) +
                             "</NewExternalPort>\n\t<NewProtocol>TCP</NewProtocol>\n"
                             "\t<NewInternalPort>22000</NewInternalPort>\n"
                             "\t<NewInternalClient>127.0.0.1</NewInternalClient>\n"
                             "\t<NewEnabled>1</NewEnabled>\n"
                             "\t<NewPortMappingDescription>quillmere-" +
                             std::to_string(upnp_port) + "</NewPortMappingDescription>\n";
  // The first try asks for 3600 seconds and the second for 0, which is what a router with
  // permanent mappings accepts.
  EXPECT_THAT(posts[0], HasSubstr(common + "\t<NewLeaseDuration>3600</NewLeaseDuration>\n"));
  EXPECT_THAT(posts[1], HasSubstr(common + "\t<NewLeaseDuration>0</NewLeaseDuration>\n"));

  // NAT-PMP: the probe, the mapping, the external address.
  auto reqs = pmp_gw.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], (natpmp::testing::Bytes{0, 0}));
  // Numbers are in network byte order: 0x55F0 is internal port 22000, then comes the suggested
  // external port, and 0x0E10 is a lifetime of 3600 seconds.
  EXPECT_EQ(reqs[1], (natpmp::testing::Bytes{0x00, 0x02, 0x00, 0x00, 0x55, 0xF0,
                                             static_cast<uint8_t>(pmp_port >> 8),
                                             static_cast<uint8_t>(pmp_port), 0x00, 0x00, 0x0E,
                                             0x10}));
  EXPECT_EQ(reqs[2], (natpmp::testing::Bytes{0, 0}));
}

}  // namespace
}  // namespace qm::upnp
