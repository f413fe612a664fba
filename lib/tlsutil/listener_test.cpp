/*
 * Runs real loopback connections against listeners bound to port 0, whose actual port is read back
 * from Addr. The first tests check which address families each network accepts and how a deadline,
 * Close or a busy port ends a call. The others share a fixture with a downgrading listener and one
 * TLS configuration for both ends, and play TLS, plain, silent and vanished clients against it.
 */
#include "tlsutil/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dialer/addr.h"
#include "dialer/dialer.h"
#include "tlsutil/test_helpers.h"

namespace qm::tlsutil {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A view, not a copy: the text has to outlive its use, which holds for the literals passed here.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Release gives the descriptor up to the new stream. Failures are recorded with EXPECT and a null
// result, since ASSERT cannot be used in a function that returns a value.
std::unique_ptr<Stream> Connect(const std::string& network, const std::string& address) {
  auto c = dialer::Dial(network, address);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (!c) return nullptr;
  auto s = FdStream::New(c->Release());
  EXPECT_TRUE(s);
  return s ? std::move(*s) : nullptr;
}

std::string Port(const Listener& l) {
  auto hp = dialer::SplitHostPort(l.Addr());
  EXPECT_TRUE(hp);
  return hp ? hp->second : "";
}

TEST(Listen, FamiliesFollowTheNetwork) {
  struct Case {
    const char* network;
    const char* host;
    bool v4, v6;
  } cases[] = {
      {"tcp", "0.0.0.0", true, true},  // all interfaces: both families on one port
      {"tcp", "", true, true},        {"tcp4", "0.0.0.0", true, false},
      {"tcp6", "::", false, true},    {"tcp4", "127.0.0.1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.host);
    auto l = Listen(c.network, dialer::JoinHostPort(c.host, "0"));
    ASSERT_TRUE(l) << l.error().message();
    std::string port = Port(**l);
    // The literal IP fixes the family of the dial, so each listener is tried once over IPv4 and
    // once over IPv6.
    for (auto [ip, want] : {std::pair{"127.0.0.1", c.v4}, std::pair{"::1", c.v6}}) {
      auto conn = dialer::DialTimeout("tcp", dialer::JoinHostPort(ip, port), 2s);
      EXPECT_EQ(conn.has_value(), want) << ip;
      // A refused dial leaves nothing to accept; whether it was expected has just been checked.
      if (!conn) continue;
      (*l)->SetDeadline(Clock::now() + 2s);
      auto accepted = (*l)->Accept();
      ASSERT_TRUE(accepted) << accepted.error().message();
      EXPECT_EQ(dialer::ParseIP(dialer::SplitHostPort((*accepted)->RemoteAddr())->first),
                dialer::ParseIP(ip));
    }
  }
}

TEST(Listen, DeadlineAndCloseEndAccept) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  (*l)->SetDeadline(Clock::now() + 50ms);
  auto r = (*l)->Accept();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  (*l)->SetDeadline(Stream::kNoDeadline);
  // The pause lets the main thread block in Accept first, so that Close has to wake it. The
  // deadline was lifted before, or the expired one would end the call with ErrTimeout.
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)(*l)->Close();
  });
  r = (*l)->Accept();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed));
}

TEST(Listen, AddressInUseIsAnError) {
  auto a = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(a);
  // Addr carries the port actually given. Binding it again fails even though both sockets set
  // SO_REUSEADDR, because the first is still listening.
  auto b = Listen("tcp4", (*a)->Addr());
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("address already in use"), std::string::npos)
      << b.error().message();
}

class DowngradingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l);
    // Read before the listener is moved into the wrapper.
    addr_ = (*l)->Addr();
    cfg_ = *NewConfig(DeviceSettings(MakeCertificate()));
    dl_ = std::make_unique<DowngradingListener>(std::move(*l), cfg_);
  }
  std::string addr_;
  std::shared_ptr<Config> cfg_;
  std::unique_ptr<DowngradingListener> dl_;
};

TEST_F(DowngradingTest, TLSClientGetsATLSConnection) {
  // The client needs its own thread because a handshake waits for both sides in turn.
  std::jthread client([&] {
    auto tls = Conn::Client(cfg_, Connect("tcp", addr_));
    ASSERT_TRUE(tls);
    ASSERT_FALSE((*tls)->Write(Bytes("ping")));
    uint8_t buf[4];
    ASSERT_FALSE(ReadFull(**tls, buf));
    EXPECT_EQ(std::string(buf, buf + 4), "pong");
  });
  DowngradingListener::Accepted a = dl_->AcceptNoWrapTLS();
  ASSERT_FALSE(a.err);
  EXPECT_TRUE(a.is_tls);
  // The handshake succeeds only if the bytes already peeked are replayed to the server side.
  auto tls = Conn::Server(cfg_, std::move(a.conn));
  ASSERT_TRUE(tls);
  uint8_t buf[4];
  ASSERT_FALSE(ReadFull(**tls, buf));
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
  ASSERT_FALSE((*tls)->Write(Bytes("pong")));
  // Joined by hand while the server connection is still open. Left to the destructor, the join
  // would come after tls is destroyed, perhaps before the client has read "pong".
  client.join();
}

TEST_F(DowngradingTest, PlainClientReadsFromItsFirstByteAndHasNoDeadline) {
  // Declared outside the thread, and before it, so the connection stays open after the writer ends
  // and outlives it.
  std::unique_ptr<Stream> client;
  std::jthread writer([&] {
    client = Connect("tcp", addr_);
    ASSERT_FALSE(client->Write(Bytes("G")));
    std::this_thread::sleep_for(1500ms);  // longer than the peek's deadline
    ASSERT_FALSE(client->Write(Bytes("ET /")));
  });
  auto conn = dl_->Accept();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(dynamic_cast<Conn*>(conn->get()), nullptr) << "plain, not TLS";
  uint8_t buf[5];
  // "G" comes from the peeked buffer and "ET /" from the socket 1.5 seconds later, when a leftover
  // one-second deadline would have failed the read.
  ASSERT_FALSE(ReadFull(**conn, buf));
  EXPECT_EQ(std::string(buf, buf + 5), "GET /");
}

TEST_F(DowngradingTest, UnidentifiedClientsArePlainWithoutError) {
  // The silent client runs into the peek's deadline; the closed one ends the read early. Both give
  // the same error and still hand over a connection.
  for (bool close_at_once : {false, true}) {
    auto client = Connect("tcp", addr_);
    if (close_at_once) (void)client->Close();
    auto start = Clock::now();
    DowngradingListener::Accepted a = dl_->AcceptNoWrapTLS();
    EXPECT_TRUE(a.err.Is(ErrIdentificationFailed));
    EXPECT_EQ(a.err.message(), "failed to identify socket type");
    ASSERT_NE(a.conn, nullptr);
    if (!close_at_once) {
      // A little under the one-second deadline, to leave room for timing differences.
      EXPECT_GE(Clock::now() - start, 900ms);
    }
    EXPECT_LT(Clock::now() - start, 3s);
  }
  auto client = Connect("tcp", addr_);
  // Nothing has been sent yet, so this returns only after the peek has timed out.
  auto conn = dl_->Accept();
  ASSERT_TRUE(conn) << conn.error().message();
  // The connection works as a plain one afterwards, without the peek's deadline.
  ASSERT_FALSE(client->Write(Bytes("x")));
  uint8_t b;
  ASSERT_TRUE((*conn)->Read({&b, 1}));
  EXPECT_EQ(b, 'x');
}

// An error of the inner listener comes out unchanged and without a connection, unlike a failed
// identification.
TEST_F(DowngradingTest, AcceptErrorsPassThrough) {
  (void)dl_->Close();
  auto conn = dl_->Accept();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrClosed));
}

}  // namespace
}  // namespace qm::tlsutil
