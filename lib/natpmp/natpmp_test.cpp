/*
 * The tests run a real Client over loopback UDP against a FakeGateway whose handler scripts the
 * answers, then compare the results and the recorded requests. The handler runs on the gateway's
 * own thread, and the gateway's destructor joins that thread, so locals captured by reference must
 * be declared before the gateway.
 */
#include "natpmp/natpmp.h"

#include <gtest/gtest.h>

#include "natpmp/fakegateway.h"

namespace qm::natpmp {
namespace {

using std::chrono::milliseconds;
using testing::Bytes;
using testing::FakeGateway;
using testing::Reply;

// Must equal the fake gateway's default address, or the client would treat its answers as foreign.
dialer::IP loopback() { return {127, 0, 0, 1}; }

TEST(Client, MappingRequestBytesAndAnswer) {
  FakeGateway gw([](const Bytes& req) {
    // Passes the two-byte address request to the stock answers, so the same gateway serves the
    // second half of the test.
    if (req.size() != 12) return FakeGateway::Grant(req);
    // Another external port than asked for: that port is the result.
    return std::vector<Reply>{{{0, 130, 0, 0, 0, 0, 1, 0, req[4], req[5], 0x9c, 0x42, 0, 0, 0x0e,
                                0x10}}};
  });
  Client c(loopback(), milliseconds(2000), gw.port());
  auto r = c.AddPortMapping("tcp", 22000, 40001, 3600);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SecondsSinceStartOfEpoc, 256u);
  EXPECT_EQ(r->InternalPort, 22000);
  // 0x9c42 in the answer is 40002, while the request asked for 40001.
  EXPECT_EQ(r->MappedExternalPort, 40002);
  EXPECT_EQ(r->PortMappingLifetimeInSeconds, 3600u);
  ASSERT_EQ(gw.Requests().size(), 1u);
  // Opcode 2 for tcp, then 22000 as 55F0, 40001 as 9C41 and the lifetime 3600 as 00000E10.
  EXPECT_EQ(gw.Requests()[0], (Bytes{0x00, 0x02, 0x00, 0x00, 0x55, 0xF0, 0x9C, 0x41, 0x00, 0x00,
                                     0x0E, 0x10}));

  auto e = c.GetExternalAddress();
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(gw.Requests().back(), (Bytes{0, 0}));
}

TEST(Client, AnswerChecksInOrder) {
  struct Case {
    const char* name;
    Bytes answer;  // to the external address request
    std::string want;
  } cases[] = {
      {"too long", Bytes(16, 0), "unexpected result size 16, expected 12"},
      {"too short", {0, 128, 0, 0}, "unexpected result size 4, expected 12"},
      // Size is checked before version, version before opcode, opcode before result code.
      {"version", {1, 129, 0, 3, 0, 0, 0, 0, 1, 2, 3, 4}, "unknown protocol version 1"},
      {"opcode", {0, 129, 0, 3, 0, 0, 0, 0, 1, 2, 3, 4}, "Unexpected opcode 129. Expected 128"},
      {"result", {0, 128, 0, 3, 0, 0, 0, 0, 1, 2, 3, 4}, "Non-zero result code 3"},
  };
  // The version row also has a wrong opcode and a non-zero result code, and the opcode row a
  // non-zero result code, so the expected message shows which check came first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw([&](const Bytes&) { return std::vector<Reply>{{c.answer}}; });
    Client client(loopback(), milliseconds(2000), gw.port());
    auto r = client.GetExternalAddress();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // A malformed answer from the right source ends the call without another request.
    EXPECT_EQ(gw.Requests().size(), 1u);
  }
}

TEST(Client, SilenceCostsOneRequestAndTheTimeout) {
  FakeGateway gw([](const Bytes&) { return std::vector<Reply>{}; });
  Client c(loopback(), milliseconds(300), gw.port());
  const auto start = std::chrono::steady_clock::now();
  auto r = c.GetExternalAddress();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Timed out trying to contact gateway");
  // The lower bound shows that the whole budget was waited out; the upper one leaves slack for a
  // busy machine.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_EQ(gw.Requests().size(), 1u) << "no retransmission schedule";
}

TEST(Client, AnswerFromAnotherSourceIsIgnoredAndTheRequestResent) {
  // Only the gateway's thread touches this counter. The first request gets the foreign answer,
  // later ones the normal grant.
  int seen = 0;
  FakeGateway gw([&](const Bytes& req) {
    if (seen++ == 0) {
      return std::vector<Reply>{{{0, 128, 0, 0, 0, 0, 0, 0, 6, 6, 6, 6}, /*from_other=*/true}};
    }
    return FakeGateway::Grant(req);
  });
  Client c(loopback(), milliseconds(2000), gw.port());
  auto r = c.GetExternalAddress();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExternalIPAddress, (std::array<uint8_t, 4>{203, 0, 113, 5}));
  EXPECT_EQ(gw.Requests().size(), 2u);
}

TEST(Client, UnknownProtocolSendsNothing) {
  FakeGateway gw(FakeGateway::Grant);
  Client c(loopback(), milliseconds(500), gw.port());
  // "TCP" shows that the match is case-sensitive.
  for (const char* proto : {"sctp", "TCP"}) {
    auto r = c.AddPortMapping(proto, 1, 2, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("unknown protocol ") + proto);
  }
  auto udp = c.AddPortMapping("udp", 1, 2, 3);
  ASSERT_TRUE(udp);
  // Counting after a successful call is stricter: a request sent by a refused call would have been
  // queued ahead of this one and recorded too.
  ASSERT_EQ(gw.Requests().size(), 1u);
  EXPECT_EQ(gw.Requests()[0][1], 1) << "udp is opcode 1";
}

}  // namespace
}  // namespace qm::natpmp
