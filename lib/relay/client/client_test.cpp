/*
 * Runs relay clients against in-process test relays and pool servers on the loopback address.
 * Running takes a client's invitation channel, serves the client on its own thread and stops it on
 * destruction, so a test body acts as the relay or the owner and then waits for a state or for
 * Serve to end. The first group covers one relay: joining, pings, certificate pins, timeouts and
 * invitations. The next carries bytes through a session between two devices, and the last covers
 * pools: fetching the list, ordering it by latency and moving on to another relay. Background
 * effects are awaited by polling, since they happen on other threads.
 */
#include "relay/client/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "osutil/net.h"
#include "relay/client/internal/internal.h"
#include "relay/testrelay/testrelay.h"
#include "testing/wait.h"
#include "tlsutil/listener.h"
#include "tlsutil/test_helpers.h"
#include "util/format.h"

namespace qm::relay::client {
namespace {

using namespace std::chrono_literals;
using testrelay::JoinAnswer;
using testrelay::PoolServer;
using testrelay::TestRelay;
namespace pr = relay::protocol;

// A device with a certificate of its own. id is computed from cert, so cert has to stay declared
// first.
struct Device {
  tlsutil::Certificate cert = tlsutil::MakeCertificate("device");
  qm::protocol::DeviceID id = qm::protocol::NewDeviceID(cert.Leaf());
  std::vector<tlsutil::Certificate> certs() const { return {cert}; }
};

// A text that does not parse is reported as a failure but does not end the test; the caller then
// goes on with an empty URL.
util::URL U(const std::string& text) {
  auto u = util::ParseURL(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(util::URL{});
}

// A client serving on a thread of its own; the destructor stops it.
class Running {
 public:
  // The channel is fetched before the thread starts, because a client that made its own channel
  // closes it when Serve ends and then offers a different one.
  explicit Running(std::shared_ptr<RelayClient> c)
      : client(std::move(c)), invitations(client->Invitations()), thread_([this] {
          client->Serve();
          done_.store(true);
        }) {}
  // Stop must come before join, or the join would wait for a Serve that has no reason to end.
  ~Running() {
    client->Stop();
    thread_.join();
  }
  bool WaitDone(std::chrono::milliseconds t = 10s) {
    return qm::testing::Eventually([&] { return done_.load(); }, t);
  }
  bool Done() const { return done_.load(); }

  std::shared_ptr<RelayClient> client;
  Chan<SessionInvitation> invitations;

 private:
  // Set by the thread after Serve has returned. It is declared before thread_ so that it is
  // initialised before the thread can store to it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Passes no channel, so the client makes its own. The timeout and the clock can be replaced by
// tests that need a quick failure or control over time.
std::shared_ptr<RelayClient> Make(const std::string& url, const Device& dev,
                                  Clock::Duration timeout = 5s, Clock* clock = nullptr) {
  auto c = NewClient(U(url), dev.certs(), std::nullopt, timeout, Options{.clock = clock});
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

// Checks clients that have not served yet: a static one already knows its relay and has zero
// latency, while a pool client has no relay and reports the one-hour placeholder.
TEST(RelayClient, SchemesPickTheKindOfClient) {
  Device dev;
  auto s = NewClient(U("relay://127.0.0.1:1/"), dev.certs(), std::nullopt, 1s);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->String(), Sprintf("StaticClient:%p@relay://127.0.0.1:1/", static_cast<const void*>(s->get())));
  EXPECT_EQ((*s)->URI()->String(), "relay://127.0.0.1:1/");
  EXPECT_EQ((*s)->URI(), (*s)->URI()) << "the same record every time";
  EXPECT_EQ((*s)->Latency(), Clock::Duration::zero());

  auto d = NewClient(U("dynamic+https://pool.example/endpoint"), dev.certs(), std::nullopt, 1s);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->String(), Sprintf("DynamicClient:%p:<nil>@dynamic+https://pool.example/endpoint",
                                    static_cast<const void*>(d->get())));
  EXPECT_EQ((*d)->URI(), nullptr);
  EXPECT_EQ((*d)->Latency(), std::chrono::hours(1));

  auto t = NewClient(U("tcp://127.0.0.1:1"), dev.certs(), std::nullopt, 1s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "Unsupported scheme: tcp");
}

TEST(RelayClient, JoinsAnswersPingsAndStops) {
  TestRelay relay;
  Device dev;
  Chan<SessionInvitation> before;
  {
    Running r(Make(relay.URL(), dev));
    before = r.invitations;
    ASSERT_TRUE(relay.WaitJoined(dev.id));
    // Waiting for the count to reach i before the next ping ties each answer to its own ping.
    for (int i = 1; i <= 3; i++) {
      ASSERT_TRUE(relay.Send(dev.id, pr::Ping{}));
      ASSERT_TRUE(qm::testing::Eventually([&] { return relay.Pongs() == i; })) << i;
    }
    EXPECT_GT(r.client->Latency(), Clock::Duration::zero());
    EXPECT_FALSE(r.Done());
    r.client->Stop();
    // Serve's last steps follow the signal Stop waits for; they come at once.
    EXPECT_TRUE(r.WaitDone(2s));
    EXPECT_FALSE(r.client->Error()) << r.client->Error().message();
    // The channel taken before Serve is closed; the client hands out a fresh one.
    bool closed = false;
    // TryRecv gives nothing for an empty open channel and for a closed one alike, so the closed
    // flag is what tells the old channel from the fresh one below.
    EXPECT_FALSE(before.TryRecv(&closed));
    EXPECT_TRUE(closed);
    closed = false;
    EXPECT_FALSE(r.client->Invitations().TryRecv(&closed));
    EXPECT_FALSE(closed);
  }
  EXPECT_TRUE(qm::testing::Eventually([&] { return !relay.Joined(dev.id); }));
}

// The huge body is 71680 bytes, or 70 * 1024, against a limit of 65536, or 64 * 1024, and is
// refused by its length.
TEST(RelayClient, FailedJoinsEndServeWithTheirError) {
  struct Case {
    JoinAnswer answer;
    std::string error;
  } cases[] = {
      {JoinAnswer::kCode1, "Incorrect response code 1: \"x\""},
      {JoinAnswer::kRelayFull, "relay full"},
      {JoinAnswer::kUnknownType, "Unknown message type"},
      {JoinAnswer::kHugeBody, "message length 71680 exceeds the limit of 65536"},
  };
  Device dev;
  for (const Case& c : cases) {
    TestRelay relay({.join = c.answer, .invitation_address = {}});
    Running r(Make(relay.URL(), dev));
    ASSERT_TRUE(r.WaitDone()) << c.error;
    EXPECT_EQ(r.client->Error().message(), c.error);
    EXPECT_FALSE(relay.Joined(dev.id));
  }
}

// The short 300 ms limit is real time here, as no fake clock is passed; it ends a join that the
// relay leaves unanswered.
TEST(RelayClient, SilentRelayDuringJoinTimesOut) {
  TestRelay relay({.join = JoinAnswer::kSilent, .invitation_address = {}});
  Device dev;
  Running r(Make(relay.URL(), dev, 300ms));
  ASSERT_TRUE(r.WaitDone());
  EXPECT_TRUE(r.client->Error().Is(ErrTimeout)) << r.client->Error().message();
}

// Joins without an id and with the right one, then fails with a malformed id and with the id of a
// different relay. The prefix comparison leaves the parser's own wording open.
TEST(RelayClient, RelayCertificatePin) {
  TestRelay relay;
  TestRelay other;
  Device dev;
  const std::string base = relay.URLWithoutID();
  struct Case {
    std::string url;
    std::string error;  // empty: joins
  } cases[] = {
      {base, ""},
      {relay.URL(), ""},
      {base + "?id=not-an-id", "relay address contains invalid verification id: "},
      {base + "?id=" + other.ID().String(),
       "relay id does not match. Expected " + other.ID().String() + " got " + relay.ID().String()},
  };
  for (const Case& c : cases) {
    Running r(Make(c.url, dev));
    if (c.error.empty()) {
      EXPECT_TRUE(relay.WaitJoined(dev.id)) << c.url;
      // A joined client would go on serving, so the relay drops it to let Serve end.
      relay.DropAll();
      ASSERT_TRUE(r.WaitDone()) << c.url;
    } else {
      ASSERT_TRUE(r.WaitDone()) << c.url;
      EXPECT_TRUE(r.client->Error().message().starts_with(c.error))
          << c.url << ": " << r.client->Error().message();
    }
  }
}

TEST(RelayClient, RelayWithoutTheRelayProtocolIsRefused) {
  TestRelay relay({.alpn = false, .invitation_address = {}});
  Device dev;
  Running r(Make(relay.URL(), dev));
  ASSERT_TRUE(r.WaitDone());
  EXPECT_EQ(r.client->Error().message(), "protocol negotiation error");
}

TEST(RelayClient, SilenceForTwoMinutesDropsTheRelay) {
  TestRelay relay;
  Device dev;
  FakeClock clock;
  Running r(Make(relay.URL(), dev, 5s, &clock));
  ASSERT_TRUE(relay.WaitJoined(dev.id));
  // Waits until the client has a timer on the fake clock; time advanced before that would not
  // count towards its silence limit.
  clock.WaitForPending(1);
  // A ping a minute keeps the relay.
  for (int i = 1; i <= 4; i++) {
    // Four steps of 60 s add up to twice the two-minute limit, so the client survives only if a
    // message from the relay restarts the count.
    clock.Advance(60s);
    ASSERT_TRUE(relay.Send(dev.id, pr::Ping{}));
    ASSERT_TRUE(qm::testing::Eventually([&] { return relay.Pongs() == i; }));
  }
  // One second short of the limit. The real sleep gives a client that gives up too early time to
  // show it; the next step makes 120 s and must end Serve.
  clock.Advance(119s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r.Done());
  clock.Advance(1s);
  ASSERT_TRUE(r.WaitDone());
  EXPECT_EQ(r.client->Error().message(), "timed out");
}

// After the join, an unexpected message or a lost connection ends Serve with its own error. The
// message text is quoted in that error, so its newline shows up as an escape.
TEST(RelayClient, MessagesAfterTheJoin) {
  Device dev;
  struct Case {
    const char* name;
    std::function<void(TestRelay&)> act;
    std::string error;
  } cases[] = {
      {"relay full", [&](TestRelay& t) { t.Send(dev.id, pr::RelayFull{}); }, "Relay full"},
      {"unexpected message", [&](TestRelay& t) { t.Send(dev.id, pr::Response{0, "hi\n"}); },
       "protocol error: unexpected message {0 \"hi\\n\"}"},
      {"connection lost", [](TestRelay& t) { t.DropAll(); }, "EOF"},
  };
  for (const Case& c : cases) {
    TestRelay relay;
    Running r(Make(relay.URL(), dev));
    ASSERT_TRUE(relay.WaitJoined(dev.id)) << c.name;
    c.act(relay);
    ASSERT_TRUE(r.WaitDone()) << c.name;
    EXPECT_EQ(r.client->Error().message(), c.error) << c.name;
  }
}

TEST(RelayClient, InvitationsGetTheRelayAddressWhenTheyNameNone) {
  TestRelay relay;
  Device dev;
  Running r(Make(relay.URL(), dev));
  ASSERT_TRUE(relay.WaitJoined(dev.id));
  const pr::Bytes relay_ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  struct Case {
    pr::Bytes sent;
    pr::Bytes want;
  } cases[] = {
      {{}, relay_ip},
      {{0, 0, 0, 0}, relay_ip},
      {pr::Bytes(16, 0), relay_ip},
      {{192, 0, 2, 7}, {192, 0, 2, 7}},
  };
  for (const Case& c : cases) {
    pr::SessionInvitation inv{pr::Bytes(32, 1), pr::Bytes(32, 2), c.sent, 1234, true};
    ASSERT_TRUE(relay.Send(dev.id, inv));
    auto got = r.invitations.Recv();
    ASSERT_TRUE(got);
    // The sent invitation becomes the expected one by changing the address alone, so the
    // comparison also shows that keys, port and role arrive untouched.
    inv.Address = c.want;
    EXPECT_EQ(*got, inv) << got->AddressString();
  }
}

TEST(RelayClient, StopBeforeServeIsRemembered) {
  TestRelay relay;
  Device dev;
  auto c = Make(relay.URL(), dev);
  auto inv = c->Invitations();
  c->Stop();  // returns at once
  std::thread t([&] { c->Serve(); });
  // Without a remembered Stop, Serve would join the relay and this join would hang.
  t.join();  // Serve ends by itself
  EXPECT_FALSE(relay.Joined(dev.id));
  bool closed = false;
  (void)inv.TryRecv(&closed);
  EXPECT_TRUE(closed) << "the owner still learns that Serve ended";
}

// Walks through a whole session: the listener stays joined, the other device asks the relay for
// it, both receive an invitation and both join. It runs once for each choice of which side gets
// the server role.
TEST(RelaySessions, InvitationThenJoinCarriesBytesBothWays) {
  for (bool requester_is_server : {false, true}) {
    TestRelay relay({.requester_is_server = requester_is_server, .invitation_address = {}});
    Device listener, dialer_dev;
    Running r(Make(relay.URL(), listener));
    ASSERT_TRUE(relay.WaitJoined(listener.id));

    auto mine = GetInvitationFromRelay(U(relay.URL()), listener.id, dialer_dev.certs(), 5s);
    ASSERT_TRUE(mine) << mine.error().message();
    auto theirs = r.invitations.Recv();
    ASSERT_TRUE(theirs);
    // From names the opposite side in each invitation: the requester sees the listener's id and
    // the listener sees the requester's.
    EXPECT_EQ(mine->From, pr::Bytes(listener.id.bytes().begin(), listener.id.bytes().end()));
    EXPECT_EQ(theirs->From, pr::Bytes(dialer_dev.id.bytes().begin(), dialer_dev.id.bytes().end()));
    EXPECT_EQ(mine->ServerSocket, requester_is_server);
    // Exactly one of the two must act as the server on the session stream.
    EXPECT_NE(mine->ServerSocket, theirs->ServerSocket);
    EXPECT_EQ(mine->AddressString(), Sprintf("127.0.0.1:%d", relay.SessionPort()));

    Result<std::unique_ptr<Stream>> a, b;
    // One side joins on another thread, so the test does not depend on the relay answering the
    // first join before the second arrives.
    std::thread ta([&] { a = JoinSession(*mine); });
    b = JoinSession(*theirs);
    ta.join();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    const std::string ping = "hello through the relay";
    // Write and ReadFull return an error object that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE((*a)->Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())));
    std::string got(ping.size(), '\0');
    ASSERT_FALSE(ReadFull(**b, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, ping);
    ASSERT_FALSE((*b)->Write(std::span(reinterpret_cast<const uint8_t*>(got.data()), 5)));
    std::string back(5, '\0');
    ASSERT_FALSE(ReadFull(**a, std::span(reinterpret_cast<uint8_t*>(back.data()), back.size())));
    EXPECT_EQ(back, "hello");
  }
}

// Covers a device that is not joined, a wrong scheme, a relay whose certificate does not match the
// pinned id, and a join with an unknown key.
TEST(RelaySessions, Failures) {
  TestRelay relay;
  Device dev, absent;
  auto notjoined = GetInvitationFromRelay(U(relay.URL()), absent.id, dev.certs(), 5s);
  ASSERT_FALSE(notjoined);
  EXPECT_EQ(notjoined.error().message(), "Incorrect response code 1: \"not connected\"");

  auto scheme = GetInvitationFromRelay(U("tcp://127.0.0.1:1"), absent.id, dev.certs(), 5s);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "Unsupported relay scheme: tcp");

  TestRelay other;
  auto pinned = GetInvitationFromRelay(
      U(relay.URLWithoutID() + "?id=" + other.ID().String()), absent.id, dev.certs(), 5s);
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(pinned.error().message().starts_with("relay id does not match"));

  // A key the relay never handed out.
  pr::SessionInvitation bogus{{}, pr::Bytes(32, 9), {127, 0, 0, 1},
                              static_cast<uint16_t>(relay.SessionPort()), false};
  auto joined = JoinSession(bogus);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "Incorrect response code 1: \"no such session\"");
}

// A pool that yields no relay ends Serve with an error. Entries of another scheme are passed over,
// and that includes a nested pool address, which would otherwise send the client on to a further
// list.
TEST(RelayPool, AnswersWithoutUsableRelays) {
  Device dev;
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {200, "{}", "could not find a connectable relay"},
      {200, R"({"relays":[]})", "could not find a connectable relay"},
      {200, R"({"relays":[{"url":"dynamic+http://127.0.0.1:1/endpoint"},{"url":"tcp://127.0.0.1:1"}]})",
       "could not find a connectable relay"},
      {200, "[1,", "invalid character in the relay pool answer"},
      {500, R"({"relays":[]})", "unexpected status 500"},
  };
  for (const Case& c : cases) {
    PoolServer pool(c.status, c.body);
    Running r(Make(pool.URL(), dev));
    ASSERT_TRUE(r.WaitDone()) << c.body;
    // Searches for the text anywhere in the message, so the client may add context around it.
    EXPECT_NE(r.client->Error().message().find(c.error), std::string::npos)
        << c.body << ": " << r.client->Error().message();
    EXPECT_EQ(pool.Requests(), 1) << "one request, no nested pool followed: " << c.body;
  }
}

TEST(RelayPool, ServesTheRelayItFindsAndMovesOnWhenItIsLost) {
  TestRelay first, second;
  Device dev;
  // Keys in other letter cases; the dead relay comes last however the shuffle falls.
  PoolServer pool(200, Sprintf(R"({"Relays":[{"URL":"%s"},{"Url":"%s"},{"url":"relay://127.0.0.1:1/"}]})",
                               first.URL(), second.URL()));
  Running r(Make(pool.URL(), dev));
  std::vector<TestRelay*> relays{&first, &second};
  ASSERT_TRUE(qm::testing::Eventually([&] { return first.Joined(dev.id) || second.Joined(dev.id); }));
  // Both relays are equally good candidates and either may come first, so the test finds out which
  // one was picked.
  TestRelay* now = first.Joined(dev.id) ? &first : &second;
  TestRelay* next = now == &first ? &second : &first;
  URLPtr uri = r.client->URI();
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->String(), now->URL());
  EXPECT_LT(r.client->Latency(), 1s);

  now->DropAll();
  ASSERT_TRUE(next->WaitJoined(dev.id)) << "the next relay of the same list";
  // Compares pointers, not texts: a change of relay gives a new record, and between relays the URI
  // may be null for a while.
  ASSERT_TRUE(qm::testing::Eventually([&] { return r.client->URI() != nullptr && r.client->URI() != uri; }));
  EXPECT_EQ(r.client->URI()->String(), next->URL());
  // The move used the list already fetched, without asking the pool again.
  EXPECT_EQ(pool.Requests(), 1);

  r.client->Stop();
  EXPECT_TRUE(r.WaitDone(2s));
  EXPECT_FALSE(r.client->Error()) << r.client->Error().message();
  EXPECT_EQ(r.client->URI(), nullptr);
  EXPECT_EQ(r.client->Latency(), std::chrono::hours(1));
  // Being served by a pool involves join requests alone; neither relay was asked for a session.
  EXPECT_EQ(first.ConnectRequests() + second.ConnectRequests(), 0);
}

TEST(RelayPool, RedirectsAreFollowed) {
  TestRelay relay;
  Device dev;
  PoolServer moved(200, Sprintf(R"({"relays":[{"url":"%s"}]})", relay.URL()));
  PoolServer pool(302, "");
  std::string target = moved.URL();
  pool.SetLocation(target.substr(target.find("http://")));
  Running r(Make(pool.URL(), dev));
  EXPECT_TRUE(relay.WaitJoined(dev.id)) << r.client->Error().message();
  EXPECT_EQ(pool.Requests(), 1);
  EXPECT_EQ(moved.Requests(), 1);
}

// Relays are ordered by latency bucket and shuffled within one: 12 ms and 48 ms share the first,
// 51 ms falls in a later one and 3000 ms later still. The failed probe reports 0 ms, so it would
// come first if its error were ignored.
TEST(RelayPool, OrderByLatencyBuckets) {
  std::map<std::string, std::pair<std::chrono::nanoseconds, qm::Error>> probes = {
      {"a", {12ms, {}}}, {"b", {48ms, {}}}, {"c", {51ms, {}}}, {"d", {0ms, qm::Error("refused")}},
      {"e", {3000ms, {}}},
  };
  internal::Probe probe = [&](std::string_view u) { return probes.at(std::string(u)); };
  std::set<std::string> firsts;
  for (int i = 0; i < 200; i++) {
    auto order = internal::relayAddressesOrder({"d", "c", "e", "b", "a"}, probe);
    ASSERT_EQ(order.size(), 5u);
    firsts.insert(order[0]);
    EXPECT_TRUE((order[0] == "a" && order[1] == "b") || (order[0] == "b" && order[1] == "a"));
    EXPECT_EQ(order[2], "c");
    EXPECT_EQ(order[3], "e");
    EXPECT_EQ(order[4], "d") << "a failed probe comes after an hour's worth of buckets";
  }
  // With an even shuffle, 200 rounds that all start with the same relay are practically
  // impossible.
  EXPECT_EQ(firsts.size(), 2u) << "the shuffle puts either of the near two first";

  // Real probes: a listening port and a closed one.
  auto ln = tlsutil::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string closed_port;
  {
    // This listener exists just to obtain a port number; once it goes out of scope nothing listens
    // there, and a probe of that port should fail.
    auto tmp = tlsutil::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(tmp);
    closed_port = (*tmp)->Addr();
  }
  auto order = internal::relayAddressesOrder(
      {"relay://" + closed_port + "/", "relay://" + (*ln)->Addr() + "/"},
      osutil::GetLatencyForURL);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "relay://" + (*ln)->Addr() + "/");
}

TEST(RelayPool, StopBeforeServeDoesNotFetch) {
  PoolServer pool(200, "{}");
  Device dev;
  auto c = Make(pool.URL(), dev);
  c->Stop();
  // Serve runs on the test's own thread, so it has to return by itself; no request reaches the
  // pool and being stopped is not reported as an error.
  c->Serve();
  EXPECT_EQ(pool.Requests(), 0);
  EXPECT_FALSE(c->Error());
}

}  // namespace
}  // namespace qm::relay::client
