/*
 * Checks the routing-table parser on literal tables, and discovery and mapping against a
 * FakeGateway on the loopback address. The DiscoverTest cases set the process-wide gateway
 * override, let Discover build the device, and then look at its answers or at the raw bytes the
 * gateway received. TearDown removes the override, so it does not reach the next test.
 */
#include "pmp/pmp.h"

#include <gtest/gtest.h>

#include "natpmp/fakegateway.h"

namespace qm::pmp {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using natpmp::testing::Bytes;
using natpmp::testing::FakeGateway;
using natpmp::testing::Reply;

TEST(DefaultGateway, RouteTable) {
  // The parser discards the first line, so without this header the first route would be lost.
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string rows;
    std::string want;  // the address, or the error text
  } cases[] = {
      {"default route", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"no gateway flag", "eth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       "no default route"},
      {"route down", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
       "no default route"},
      {"empty", "", "no default route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseDefaultGateway(header + c.rows);
    EXPECT_EQ(r ? dialer::IPString(*r) : r.error().message(), c.want);
  }
}

class DiscoverTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so the override goes away in that case as well.
  void TearDown() override { SetGatewayForTesting(std::nullopt); }
  void Use(const FakeGateway& gw) { SetGatewayForTesting(GatewayOverride{{127, 0, 0, 1}, gw.port()}); }
};

TEST_F(DiscoverTest, AnsweringGatewayIsOfferedAndMaps) {
  FakeGateway gw(FakeGateway::Grant);
  Use(gw);
  auto devices = Discover(minutes(30), milliseconds(2000));
  ASSERT_EQ(devices.size(), 1u);
  auto& d = *devices[0];
  EXPECT_EQ(d.ID(), "NAT-PMP@127.0.0.1");
  EXPECT_EQ(d.GetLocalIPAddress(), (nat::IP{127, 0, 0, 1}));
  auto ext = d.GetExternalIPAddress();
  ASSERT_TRUE(ext);
  EXPECT_EQ(dialer::IPString(*ext), "203.0.113.5");

  auto port = d.AddPortMapping(nat::TCP, 22000, 40001, "quillmere-40001", minutes(60));
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, 40001);
  // The latest request is the mapping, after those for the external address. 0x02 asks for TCP,
  // 0x55F0 is port 22000, 0x9C41 is 40001, and the last four bytes, 0x0E10, are 3600 seconds.
  EXPECT_EQ(gw.Requests().back(), (Bytes{0x00, 0x02, 0x00, 0x00, 0x55, 0xF0, 0x9C, 0x41, 0x00,
                                         0x00, 0x0E, 0x10}));
}

TEST_F(DiscoverTest, LifetimeIsNeverZero) {
  FakeGateway gw(FakeGateway::Grant);
  Use(gw);
  auto lifetime = [&](std::chrono::nanoseconds renewal, std::chrono::nanoseconds lease) {
    auto devices = Discover(renewal, milliseconds(2000));
    EXPECT_EQ(devices.size(), 1u);
    // ASSERT cannot be used in a lambda that returns a value, so an empty result is reported by
    // EXPECT and ends here, before devices[0] is touched.
    if (devices.empty()) return -1;
    EXPECT_TRUE(devices[0]->AddPortMapping(nat::TCP, 1, 2, "", lease));
    const Bytes r = gw.Requests().back();
    // The lifetime is the big-endian number in the last four bytes: 00 00 07 08 is 1800.
    return r[8] << 24 | r[9] << 16 | r[10] << 8 | r[11];
  };
  EXPECT_EQ(lifetime(minutes(30), minutes(60)), 3600);
  EXPECT_EQ(lifetime(minutes(30), minutes(0)), 1800) << "no lease: the renewal interval";
  EXPECT_EQ(lifetime(minutes(0), minutes(0)), 3600) << "0 would delete the mapping";
  EXPECT_EQ(lifetime(minutes(0), milliseconds(500)), 3600) << "under a second truncates to 0";
}

TEST_F(DiscoverTest, SilentGatewayIsNoDevice) {
  FakeGateway gw([](const Bytes&) { return std::vector<Reply>{}; });
  Use(gw);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Discover(minutes(30), milliseconds(300)).empty());
  // The bound is far above the 300 ms timeout to allow for a slow machine, yet it shows that the
  // caller's timeout limits the probe.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

TEST_F(DiscoverTest, ErrorAnswerStillOffersTheGateway) {
  FakeGateway gw([](const Bytes&) {
    // A reply to the external address request (128 is opcode 0 with the answer bit) that carries
    // result code 3.
    return std::vector<Reply>{{{0, 128, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}}};
  });
  Use(gw);
  auto devices = Discover(minutes(30), milliseconds(2000));
  ASSERT_EQ(devices.size(), 1u);
  auto ext = devices[0]->GetExternalIPAddress();
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().message(), "Non-zero result code 3");
}

TEST_F(DiscoverTest, UnspecifiedGatewayIsNoDevice) {
  SetGatewayForTesting(GatewayOverride{{0, 0, 0, 0}});
  EXPECT_TRUE(Discover(minutes(30), milliseconds(100)).empty());
}

TEST(Registration, ProviderIsRegistered) {
  // The package's static registration survives linking although nothing here names it.
  EXPECT_GE(nat::Providers().size(), 1u);
}

}  // namespace
}  // namespace qm::pmp
