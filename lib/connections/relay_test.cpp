// The relay transport against the test relay on loopback.
#include <gtest/gtest.h>

#include "connections/internal/relay.h"
#include "connections/test_helpers.h"
#include "relay/client/client.h"
#include "relay/testrelay/testrelay.h"
#include "testing/wait.h"
#include "util/format.h"

namespace qm::connections {
namespace {

using namespace std::chrono_literals;
using relay::testrelay::PoolServer;
using relay::testrelay::TestRelay;
using testutil::Identity;
using testutil::Lines;
namespace pr = relay::protocol;

// Dereferences the result unchecked, so it is for addresses known to parse.
URL U(const std::string& s) { return *ParseURL(s); }

// The directory is declared before the configuration: it exists when the file path is built and is
// removed after the wrapper is gone.
struct Wrapped {
  qm::testing::TempDir dir{"qmrelay"};
  std::shared_ptr<config::Wrapper> cfg;
  explicit Wrapped(config::Configuration c) : cfg(config::Wrap(dir / "config.xml", std::move(c))) {}
};

// A listener made by the relay factory, served on a thread of its own.
struct ServedListener {
  ServedListener(const std::string& url, const Identity& me, Clock& clock = SystemClock())
      : listener(internal::NewRelayListenerFactory()->New(U(url), nullptr, me.tls, conns, nullptr,
                                                          clock)) {
    // Subscribed before the thread starts, so the count includes the very first change.
    listener->OnAddressesChanged([this](GenericListener&) { changes++; });
    thread = std::jthread([l = listener] { l->Serve(); });
  }
  ~ServedListener() { Stop(); }
  void Stop() {
    // After a join the thread is no longer joinable, so a test may call Stop itself and the
    // destructor then does nothing.
    if (!thread.joinable()) return;
    // Works even if the thread has not reached Serve yet, because the listener remembers an early
    // Stop.
    listener->Stop();
    thread.join();
  }
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    auto lan = listener->LANAddresses(), wan = listener->WANAddresses();
    // A relay listener has one list, reported both as LAN and as WAN addresses.
    EXPECT_EQ(lan, wan);
    for (const URL& u : wan) out.push_back(u.String());
    return out;
  }

  // Declared before the listener, whose construction takes it. The thread comes last, so it is the
  // first to go.
  Chan<IntermediateConnection> conns;
  std::shared_ptr<GenericListener> listener;
  std::atomic<int> changes{0};
  std::jthread thread;
};

TEST(RelayTransport, FactoriesFollowTheConfiguration) {
  const Identity me = testutil::NewIdentity();
  config::Configuration cfg = testutil::NewConfig(me.id, {});
  auto dialers = internal::NewRelayDialerFactory();
  auto listeners = internal::NewRelayListenerFactory();
  EXPECT_FALSE(dialers->Enabled(cfg));
  EXPECT_FALSE(listeners->Enabled(cfg));
  // The same factory objects now answer differently: the option is read from the configuration
  // passed in at each call.
  cfg.Options.RelaysEnabled = true;
  EXPECT_TRUE(dialers->Enabled(cfg));
  EXPECT_TRUE(listeners->Enabled(cfg));
  EXPECT_EQ(dialers->Priority(), 200);
  EXPECT_EQ(dialers->String(), "Relay Dialer");
  // The global registry must lead these three schemes to a relay factory, which shows in their
  // following the relay option.
  for (const char* scheme : {"relay", "dynamic+http", "dynamic+https"}) {
    EXPECT_TRUE(connections::listeners()[scheme]->Enabled(cfg)) << scheme;
  }
  EXPECT_TRUE(connections::dialers()["relay"]->Enabled(cfg));

  cfg.Options.RelayReconnectIntervalM = 10;
  Wrapped w(cfg);
  auto d = dialers->New(w.cfg, me.tls, SystemClock());
  EXPECT_EQ(d->RedialFrequency(), 10min);
  auto opts = w.cfg->Options();
  // The dialer was made when the interval was 10; it must report 3 without being made again.
  opts.RelayReconnectIntervalM = 3;
  ASSERT_FALSE(w.cfg->SetOptions(opts));
  EXPECT_EQ(d->RedialFrequency(), 3min) << "read at each call";
}

TEST(RelayTransport, DialAndListenMeetThroughTheRelay) {
  // The relay decides in its invitations which end is the TLS server, so both assignments are
  // tried with the same dialer and listener.
  for (bool dialer_is_server : {false, true}) {
    SCOPED_TRACE(dialer_is_server ? "dialer is the TLS server" : "listener is the TLS server");
    TestRelay relay({.requester_is_server = dialer_is_server, .invitation_address = {}});
    const Identity a = testutil::NewIdentity(), b = testutil::NewIdentity();
    ServedListener la(relay.URL(), a);
    // The relay's URL exactly, from the moment the client exists (joined or not).
    EXPECT_TRUE(qm::testing::Eventually([&] { return !la.Addresses().empty(); }));
    EXPECT_EQ(la.Addresses(), std::vector<std::string>{relay.URL()});
    // The dial must wait for this: a relay refuses to invite a device that has not joined it.
    ASSERT_TRUE(relay.WaitJoined(a.id));

    Wrapped w(testutil::NewConfig(b.id, {}));
    auto d = internal::NewRelayDialerFactory()->New(w.cfg, b.tls, SystemClock());
    std::optional<IntermediateConnection> queued;
    // The listener's send waits for a receiver, so something must take the connection while this
    // thread dials. The result is read only after the join.
    std::jthread take([&] { queued = la.conns.Recv(); });
    auto out = d->Dial(a.id, U(relay.URL()));
    take.join();
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(queued);
    EXPECT_EQ(out->Type, "Relay (Client)");
    EXPECT_EQ(out->Priority, 200);
    EXPECT_EQ(queued->Type, "Relay (Server)");
    EXPECT_EQ(queued->Priority, 200);
    // Each side holds the other device's certificate over the relayed session.
    EXPECT_EQ(protocol::NewDeviceID(out->Conn->State().peer_certificates.at(0)), a.id);
    EXPECT_EQ(protocol::NewDeviceID(queued->Conn->State().peer_certificates.at(0)), b.id);
    // The application protocol agreed on in the TLS handshake.
    EXPECT_EQ(out->Conn->State().negotiated_protocol, "bep/1.0");
    const std::string text = "relayed";
    ASSERT_FALSE(out->Conn->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    std::string got(text.size(), '\0');
    // Reads exactly the 7 bytes that were written, however the relay splits them.
    ASSERT_FALSE(ReadFull(*queued->Conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, text);
    (void)out->Conn->Close();
    (void)queued->Conn->Close();
  }
}

TEST(RelayTransport, ListenerSurvivesABadInvitationAndStops) {
  // Drops lines logged by earlier tests, so the waits below match only what this listener logs.
  Lines::Get().Clear();
  TestRelay relay;
  const Identity a = testutil::NewIdentity(), b = testutil::NewIdentity();
  ServedListener la(relay.URL(), a);
  ASSERT_TRUE(relay.WaitJoined(a.id));
  // A session key the relay never made: the join fails, the listener goes on.
  ASSERT_TRUE(relay.Send(a.id, pr::SessionInvitation{pr::Bytes(32, 1), pr::Bytes(32, 2), {},
                                                     static_cast<uint16_t>(relay.SessionPort()),
                                                     false}));
  // The line logged when joining the session fails, with the relay's answer in it; seeing it means
  // the bad invitation has been dealt with.
  EXPECT_NE(Lines::Get().Wait("Joining relay session (BEP/relay): Incorrect response code 1"), "");

  Wrapped w(testutil::NewConfig(b.id, {}));
  auto d = internal::NewRelayDialerFactory()->New(w.cfg, b.tls, SystemClock());
  std::optional<IntermediateConnection> queued;
  std::jthread take([&] { queued = la.conns.Recv(); });
  // A proper dial right after the bad invitation shows that the Serve loop is still taking
  // invitations.
  auto out = d->Dial(a.id, U(relay.URL()));
  take.join();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(queued);

  // A device that does not answer the TLS handshake: logged, the listener goes on.
  auto inv = relay::client::GetInvitationFromRelay(U(relay.URL()), a.id, b.tls->settings().certificates, 5s);
  ASSERT_TRUE(inv);
  // Joins the session as the dialer would, then closes it without a word of TLS, so the listener's
  // handshake fails.
  auto raw = relay::client::JoinSession(*inv);
  ASSERT_TRUE(raw);
  (void)(*raw)->Close();
  EXPECT_NE(Lines::Get().Wait("TLS handshake (BEP/relay):"), "");
  // Failures of single invitations are logged but do not become the listener's error.
  EXPECT_FALSE(la.listener->Error());

  auto start = std::chrono::steady_clock::now();
  la.Stop();
  // Well below the ten seconds of the address poll: the closed invitation channel ends Serve, with
  // no need to wait for the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // An ordered stop leaves no error behind.
  EXPECT_FALSE(la.listener->Error()) << la.listener->Error().message();
  // Between runs the listener keeps reporting its relay.
  EXPECT_EQ(la.Addresses(), std::vector<std::string>{relay.URL()});
}

TEST(RelayTransport, DialFailuresLeaveNothingOpen) {
  TestRelay relay;
  const Identity a = testutil::NewIdentity(), b = testutil::NewIdentity();
  Wrapped w(testutil::NewConfig(b.id, {}));
  auto d = internal::NewRelayDialerFactory()->New(w.cfg, b.tls, SystemClock());
  // The relay runs, but device A has not joined it, so the dial ends at the request for an
  // invitation.
  auto out = d->Dial(a.id, U(relay.URL()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Incorrect response code 1: \"not connected\"");
  // Nothing listens on this port, so the relay itself cannot be reached.
  auto closed = d->Dial(a.id, U("relay://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/"));
  ASSERT_FALSE(closed);
}

TEST(RelayTransport, ListenerErrorsAndPoolAddresses) {
  const Identity a = testutil::NewIdentity();
  {
    // The relay refuses the join: Serve ends, the client's error shows.
    TestRelay relay({.join = relay::testrelay::JoinAnswer::kRelayFull, .invitation_address = {}});
    ServedListener la(relay.URL(), a);
    // Here the client was made and failed later, so the error comes from the client and not from
    // the listener's own field.
    ASSERT_TRUE(qm::testing::Eventually([&] { return bool(la.listener->Error()); }));
    EXPECT_EQ(la.listener->Error().message(), "relay full");
  }
  {
    // Handed straight to the relay factory, past the registry that would choose by scheme. No
    // client can be made, so the error is the listener's own and there are no addresses.
    ServedListener la("tcp://127.0.0.1:1", a);
    ASSERT_TRUE(qm::testing::Eventually([&] { return bool(la.listener->Error()); }));
    EXPECT_EQ(la.listener->Error().message(), "Unsupported scheme: tcp");
    EXPECT_TRUE(la.Addresses().empty());
  }
}

TEST(RelayTransport, PoolListenerReportsTheRelayInUseAndItsChanges) {
  TestRelay first, second;
  const Identity a = testutil::NewIdentity();
  // The pool answers with a list of both relays, from which the client picks one.
  PoolServer pool(200, Sprintf(R"({"relays":[{"url":"%s"},{"url":"%s"}]})", first.URL(), second.URL()));
  // Drives the listener's poll timer, so the test does not have to sit through its ten seconds.
  FakeClock clock;
  ServedListener la(pool.URL(), a, clock);
  EXPECT_TRUE(la.Addresses().empty()) << "nothing until a relay is joined";
  ASSERT_TRUE(qm::testing::Eventually([&] { return first.Joined(a.id) || second.Joined(a.id); }));
  // Either relay may be picked, so the test finds out which one is in use and treats the other as
  // the one to move to.
  TestRelay* now = first.Joined(a.id) ? &first : &second;
  TestRelay* next = now == &first ? &second : &first;
  EXPECT_EQ(la.Addresses(), std::vector<std::string>{now->URL()});

  // The change is seen after ten seconds without invitations.
  ASSERT_TRUE(qm::testing::Eventually([&] {
    // Advanced on each try, because a single step could come before the listener has armed its
    // timer. The first change is from no relay to the joined one.
    clock.Advance(10s);
    return la.changes.load() == 1;
  }));
  // Ends the client's connection to the current relay, which makes it go on to the other one.
  now->DropAll();
  ASSERT_TRUE(next->WaitJoined(a.id));
  EXPECT_EQ(la.Addresses(), std::vector<std::string>{next->URL()});
  ASSERT_TRUE(qm::testing::Eventually([&] {
    clock.Advance(10s);
    // The count goes from 1 to 2: one notice for one move, although the clock may have advanced
    // many times.
    return la.changes.load() == 2;
  }));
  // The client moved with the list it already had and did not ask the pool again.
  EXPECT_EQ(pool.Requests(), 1);
}

// Two services whose only meeting point is the relay; a TCP address then replaces it.
TEST(RelayTransport, ServicesConnectThroughTheRelayAndPreferTCP) {
  Lines::Get().Clear();
  TestRelay relay;
  const Identity a = testutil::NewIdentity(), b = testutil::NewIdentity();
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(testutil::FreePort());
  // A listens on both addresses, but B is told only the relay one and listens nowhere, so the
  // first connection has to go through the relay.
  auto cfg_a = testutil::NewConfig(a.id, {relay.URL(), tcp}, {testutil::Device(b.id)});
  auto cfg_b = testutil::NewConfig(b.id, {}, {testutil::Device(a.id, {relay.URL()})});
  cfg_a.Options.RelaysEnabled = cfg_b.Options.RelaysEnabled = true;
  Wrapped wa(cfg_a), wb(cfg_b);
  auto ma = std::make_shared<testutil::FakeModel>("a");
  auto mb = std::make_shared<testutil::FakeModel>("b");
  auto sa = NewService(wa.cfg, a.id, ma, a.tls, nullptr, "bep/1.0", "quillmere", {});
  auto sb = NewService(wb.cfg, b.id, mb, b.tls, nullptr, "bep/1.0", "quillmere", {});
  {
    testutil::Running ra(sa);
    // B starts only after A has joined; otherwise its first dial would be refused and the test
    // would have to wait for a redial.
    ASSERT_TRUE(relay.WaitJoined(a.id));
    testutil::Running rb(sb);
    auto in = ma->WaitAdded(1);
    auto out = mb->WaitAdded(1);
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(in[0].conn->Type(), "Relay (Server)");
    EXPECT_EQ(out[0].conn->Type(), "Relay (Client)");
    EXPECT_EQ(in[0].conn->Priority(), 200);
    EXPECT_EQ(in[0].conn->Protocol().ID(), b.id);
    EXPECT_EQ(out[0].conn->Protocol().ID(), a.id);
    auto addrs = sa->ExternalAddresses();
    // The relay's URL counts as an external address of A, because its listener reports it among
    // the WAN addresses.
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), relay.URL()), addrs.end());

    // B learns A's TCP address: the direct connection replaces the relayed one.
    ASSERT_FALSE(wb.cfg->SetDevice(testutil::Device(a.id, {relay.URL(), tcp})));
    // The second added connection for each model; the first is still in the list at index 0.
    auto in2 = ma->WaitAdded(2, 30s);
    auto out2 = mb->WaitAdded(2, 30s);
    ASSERT_EQ(in2.size(), 2u);
    ASSERT_EQ(out2.size(), 2u);
    EXPECT_EQ(in2[1].conn->Type(), "TCP (Server)");
    EXPECT_EQ(out2[1].conn->Type(), "TCP (Client)");
    EXPECT_TRUE(in[0].conn->Protocol().Closed() || qm::testing::Eventually([&] {
                  return in[0].conn->Protocol().Closed();
                })) << "the relayed connection is replaced";
    // With TCP up, the relay is not dialled again.
    std::this_thread::sleep_for(1500ms);
    // A further relayed connection would show up as a third entry.
    EXPECT_EQ(mb->AddedNow().size(), 2u);
  }
  // Undoes the subscription made by NewService, after the inner scope has ended both services.
  wa.cfg->Unsubscribe(sa.get());
  wb.cfg->Unsubscribe(sb.get());
  ma->Forget();
  mb->Forget();
}

// A pool listener's change of relay reaches the event bus within ten seconds.
TEST(RelayTransport, ChangeOfRelayIsPublished) {
  TestRelay first, second;
  const Identity a = testutil::NewIdentity();
  PoolServer pool(200, Sprintf(R"({"relays":[{"url":"%s"},{"url":"%s"}]})", first.URL(), second.URL()));
  auto cfg = testutil::NewConfig(a.id, {pool.URL()});
  cfg.Options.RelaysEnabled = true;
  Wrapped w(cfg);
  events::Logger bus;
  // Subscribed before the service runs, so the first change is not missed.
  auto sub = bus.Subscribe(events::ListenAddressesChanged);
  ServiceOptions opts;
  // A bus of the test's own keeps events of other services out. No clock is set, so the real one
  // drives the poll.
  opts.events = &bus;
  auto svc = NewService(w.cfg, a.id, std::make_shared<testutil::FakeModel>(), a.tls, nullptr,
                        "bep/1.0", "quillmere", {}, opts);
  // Waits for an event naming url among the WAN addresses; false after the deadline.
  auto published = [&](const std::string& url, std::chrono::steady_clock::time_point deadline) {
    // The event carries URLs as JSON, so the wanted one is converted the same way before
    // comparing.
    const nlohmann::ordered_json want = U(url);
    for (;;) {
      // Computed afresh for each event, so events about other addresses do not extend the
      // deadline.
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      auto ev = sub->Poll(left);
      if (!ev) return false;
      EXPECT_EQ(ev->Data["address"], nlohmann::ordered_json(U(pool.URL())));
      EXPECT_EQ(ev->Data["lan"], ev->Data["wan"]);
      for (const auto& u : ev->Data["wan"]) {
        if (u == want) return true;
      }
    }
  };
  {
    testutil::Running run(svc);
    ASSERT_TRUE(qm::testing::Eventually([&] { return first.Joined(a.id) || second.Joined(a.id); }));
    TestRelay* now = first.Joined(a.id) ? &first : &second;
    TestRelay* next = now == &first ? &second : &first;
    // Ten seconds for the listener's poll to come round and one to spare.
    EXPECT_TRUE(published(now->URL(), std::chrono::steady_clock::now() + 11s));
    now->DropAll();
    ASSERT_TRUE(next->WaitJoined(a.id));
    EXPECT_TRUE(published(next->URL(), std::chrono::steady_clock::now() + 11s));
    // The former relay is gone from the list, not merely joined by the new one.
    EXPECT_EQ(svc->ExternalAddresses(), std::vector<std::string>{next->URL()});
  }
  w.cfg->Unsubscribe(svc.get());
}

}  // namespace
}  // namespace qm::connections
