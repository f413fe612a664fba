/*
 * Exercises admission from the remote device's side, over real TLS connections on loopback. A
 * Fixture runs one service; MakeLink builds a connected pair whose server half a test sends into
 * conns(), and PeerHello, raw old-style bytes or plain silence then play the peer. Results are
 * read from the captured log, the fake model's records and the state of the peer's end. The log is
 * shared by the whole process, so each test clears it before starting a service. Service time-outs
 * run mostly on a fake clock that the test advances, while waits for threads and sockets are
 * bounded in real time.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "connections/service.h"
#include "connections/test_helpers.h"
#include "testing/hostile.h"
#include "util/format.h"

namespace qm::connections {
namespace {

using namespace std::chrono_literals;
using testutil::Identity;
using testutil::Lines;

// One service with a fake model, on a fake clock unless told otherwise.
struct Fixture {
  // Keeps me by reference, so the identity must outlive the fixture. The service is built from the
  // configuration and the model, and run comes last because it needs the finished service.
  explicit Fixture(const Identity& me, std::vector<config::DeviceConfiguration> devices,
                   std::vector<std::string> listen = {}, bool fake_clock = true)
      : me(me) {
    cfg = config::Wrap(dir / "config.xml", testutil::NewConfig(me.id, listen, std::move(devices)));
    ServiceOptions opts;
    if (fake_clock) opts.clock = &clock;
    svc = NewService(cfg, me.id, model, me.tls, nullptr, "bep/1.0", "quillmere", {}, opts);
    run = std::make_unique<testutil::Running>(svc);
  }
  ~Fixture() {
    run.reset();
    cfg->Unsubscribe(svc.get());
    model->Forget();
  }

  qm::testing::TempDir dir{"qmadmit"};
  const Identity& me;
  FakeClock clock;
  std::shared_ptr<testutil::FakeModel> model = std::make_shared<testutil::FakeModel>("me");
  std::shared_ptr<config::Wrapper> cfg;
  std::shared_ptr<Service> svc;
  std::unique_ptr<testutil::Running> run;
};

// A TLS connection over loopback TCP: the peer dials, our side is what a listener would queue.
struct Link {
  std::shared_ptr<tlsutil::Conn> peer;
  IntermediateConnection ours;
};

// Returns with the TLS handshake finished on both ends, so a test begins where admit does. type
// and priority are only labels for admission: a link marked "Relay (Server)" is loopback TCP like
// the others.
Link MakeLink(const tlsutil::Settings& peer_settings, const std::shared_ptr<tlsutil::Config>& ours,
              std::string type = "TCP (Server)", int priority = kTCPPriority) {
  auto l = tlsutil::Listen("tcp4", "127.0.0.1:0");
  EXPECT_TRUE(l);
  auto raw = internal::DialTCP("tcp", (*l)->Addr(), 5s, {});
  EXPECT_TRUE(raw);
  (*l)->SetDeadline(std::chrono::steady_clock::now() + 5s);
  auto accepted = (*l)->Accept();
  EXPECT_TRUE(accepted);
  auto peer_cfg = tlsutil::NewConfig(peer_settings);
  EXPECT_TRUE(peer_cfg);
  std::shared_ptr<tlsutil::Conn> peer(
      std::move(*tlsutil::Conn::Client(*peer_cfg, std::move(*raw))));
  std::shared_ptr<tlsutil::Conn> server(
      std::move(*tlsutil::Conn::Server(ours, std::move(*accepted))));
  qm::Error server_err;
  // Each handshake blocks until the other end answers, so the server half needs a thread of its
  // own. It writes server_err, which is read only after the join.
  std::jthread t([&] { server_err = server->Handshake(); });
  EXPECT_FALSE(peer->Handshake());
  t.join();
  EXPECT_FALSE(server_err) << server_err.message();
  return {peer, {server, std::move(type), priority}};
}

// Sends our hello as a peer does and reads the service's.
qm::Error PeerHello(tlsutil::Conn& peer, const std::string& name = "peer") {
  protocol::HelloResult got;
  peer.SetDeadline(std::chrono::steady_clock::now() + 10s);
  qm::Error err =
      protocol::ExchangeHello(peer, protocol::CurrentHello({name, "quillmere", "v1.2.3"}), got);
  // Without this the ten-second limit would outlast the hello and still apply to whatever the test
  // does with the connection later.
  peer.SetDeadline(Stream::kNoDeadline);
  if (!err) {
    EXPECT_EQ(got.DeviceName, "me");
  }
  return err;
}

// True once the service closed its end (within the real-time limit).
bool ClosedByService(tlsutil::Conn& peer, std::chrono::milliseconds within = 10s) {
  peer.SetReadDeadline(std::chrono::steady_clock::now() + within);
  uint8_t buf[4096];
  // Data that arrives before the close, such as the service's hello, is read and thrown away. The
  // deadline is a fixed point in time, so steady traffic can't prolong the loop; reaching it means
  // the connection was still open, and any other error counts as closed.
  for (;;) {
    auto n = peer.Read(buf);
    if (!n) return !n.error().Is(ErrTimeout);
  }
}

// Same format as the cipher suite in admit's debug line: 0x1301 gives "1301".
std::string Hex(uint16_t v) { return Sprintf("%04X", v); }

// One case of the Checks test. With the defaults a row expects a refusal that comes from admit
// itself and not from the model.
struct Row {
  const char* name;
  // Adjusts the peer's TLS settings, our configuration entry for it, and the model.
  std::function<void(tlsutil::Settings&, config::DeviceConfiguration&, bool& configured)> setup;
  // The line to expect, from our ID and the peer's.
  std::function<std::string(const DeviceID& me, const DeviceID& peer)> line;
  // Empty lets the model accept; otherwise the text must also follow "rejected: " in the log line.
  const char* refusal = "";  // what the model answers the hello with
  bool use_own_certificate = false;
  bool admitted = false;
};

// Walks through admit's checks. Each row has a new service and, unless it uses our certificate, a
// new peer identity, so no row sees the state of another.
TEST(Admission, Checks) {
  const Identity me = testutil::NewIdentity();
  const Identity other = testutil::NewIdentity();
  const Row rows[] = {
      {"admitted", [](auto&, auto&, bool&) {},
       [](const DeviceID&, const DeviceID& p) {
         // The local port follows, which changes from run to run, so the expected text stops at
         // the colon.
         return Sprintf("Established secure connection to %s at 127.0.0.1:", p);
       },
       "", false, true},
      {"no application protocol", [](tlsutil::Settings& s, auto&, bool&) { s.next_protos.clear(); },
       [](auto&, auto&) { return std::string("did not negotiate bep/1.0"); }, "", false, true},
      {"chain of two certificates",
       [&](tlsutil::Settings& s, auto&, bool&) {
         // An unrelated second certificate leaves the handshake intact, as MakeLink expects, and
         // makes admit count 2 certificates where it wants 1.
         s.certificates[0].chain.push_back(other.cert.chain[0]);
         s.certificates[0].der.push_back(other.cert.der[0]);
       },
       [](auto&, auto&) {
         return std::string("Got peer certificate list of length 2 != 1 from 127.0.0.1:");
       }},
      {"our own certificate", [](auto&, auto&, bool&) {},
       [](const DeviceID& m, auto&) {
         return Sprintf("Connected to myself (%s) - should not happen", m);
       },
       "", true},
      {"unknown device", [](auto&, auto&, bool& configured) { configured = false; },
       [](const DeviceID&, const DeviceID& p) {
         return Sprintf("Connection from %s at 127.0.0.1:", p);
       },
       "unknown device"},
      {"paused", [](auto&, auto&, bool&) {},
       [](auto&, auto&) { return std::string("(TCP (Server)) rejected: device is paused"); },
       "device is paused"},
      {"ignored", [](auto&, auto&, bool&) {},
       [](auto&, auto&) { return std::string("(TCP (Server)) rejected: device is ignored"); },
       "device is ignored"},
      {"wrong certificate name",
       [](auto&, config::DeviceConfiguration& d, bool&) { d.CertName = "other"; },
       [](auto&, const DeviceID& p) { return Sprintf("Bad certificate from %s (127.0.0.1:", p); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lines::Get().Clear();
    const Identity peer = row.use_own_certificate ? me : testutil::NewIdentity();
    tlsutil::Settings settings = tlsutil::DeviceSettings(peer.cert);
    config::DeviceConfiguration entry = testutil::Device(peer.id);
    bool configured = true;
    row.setup(settings, entry, configured);
    const std::string why = row.refusal;

    std::vector<config::DeviceConfiguration> devices;
    if (configured) devices.push_back(entry);
    Fixture fx(me, devices);
    if (!why.empty()) fx.model->Refuse(peer.id, why);

    Link link = MakeLink(settings, me.tls);
    fx.svc->conns().Send(link.ours);
    // Checked only for admitted rows. With two certificates or our own, admit closes the
    // connection before any hello is exchanged, so this call fails there.
    qm::Error hello = PeerHello(*link.peer);
    const std::string want = row.line(me.id, peer.id);
    std::string line = Lines::Get().Wait(want);
    EXPECT_NE(line, "") << "no line with " << want;
    if (!why.empty()) {
      EXPECT_NE(line.find("rejected: " + why), std::string::npos) << line;
      // The model saw the peer's names, which it needs for its rejection event.
      ASSERT_EQ(fx.model->Hellos().size(), 1u);
      EXPECT_EQ(fx.model->Hellos()[0].DeviceName, "peer");
      EXPECT_EQ(fx.model->Hellos()[0].ClientVersion, "v1.2.3");
    }
    if (row.admitted) {
      EXPECT_FALSE(hello) << hello.message();
      // The "Established" line is logged before AddConnection, so having seen it isn't enough to
      // know that the model has the connection.
      auto added = fx.model->WaitAdded(1);
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].hello.DeviceName, "peer");
      EXPECT_EQ(added[0].conn->Type(), "TCP (Server)");
      EXPECT_EQ(added[0].conn->Priority(), 10);
      EXPECT_EQ(added[0].conn->String(), Sprintf("%s-%s/TCP (Server)", link.ours.Conn->LocalAddr(),
                                                 link.ours.Conn->RemoteAddr()));
      uint16_t suite = link.ours.Conn->State().cipher_suite;
      // A loopback peer counts as local, so shouldLimit answers false and the line ends in true.
      EXPECT_NE(Lines::Get().Wait("cipher suite: " + Hex(suite) + " in lan: true"), "");
    } else {
      // Closing is the last thing admit does with a refused connection, so once the peer has seen
      // it the zero counts below are final.
      EXPECT_TRUE(ClosedByService(*link.peer));
      EXPECT_EQ(fx.model->AddedNow().size(), 0u);
      EXPECT_EQ(Lines::Get().Count("Established secure connection"), 0);
    }
  }
}

// A lower number is the better priority: the relayed connection's is greater than TCP's 10, so TCP
// takes over, and a relayed one can't win the place back.
TEST(Admission, OnlyABetterConnectionReplacesAWorkingOne) {
  const Identity me = testutil::NewIdentity(), peer = testutil::NewIdentity();
  const tlsutil::Settings settings = tlsutil::DeviceSettings(peer.cert);
  Lines::Get().Clear();
  Fixture fx(me, {testutil::Device(peer.id)});

  // Relayed first; TCP then replaces it; a relayed one after that does not.
  Link relayed = MakeLink(settings, me.tls, "Relay (Server)", kRelayPriority);
  fx.svc->conns().Send(relayed.ours);
  ASSERT_FALSE(PeerHello(*relayed.peer));
  // The model can report the connection before admit has put it in current_connection_. admit_mu_
  // is held across both, so the next admission sees them together.
  ASSERT_EQ(fx.model->WaitAdded(1).size(), 1u);

  Link tcp = MakeLink(settings, me.tls);
  fx.svc->conns().Send(tcp.ours);
  ASSERT_FALSE(PeerHello(*tcp.peer));
  ASSERT_EQ(fx.model->WaitAdded(2).size(), 2u);
  EXPECT_EQ(Lines::Get().Count("Switching connections"), 1);
  EXPECT_TRUE(ClosedByService(*relayed.peer)) << "the model closes the connection it replaces";

  // Of two TCP connections the one dialled by the device with the lower ID is kept; the one
  // tried here is never that one.
  const char* other_tcp = me.id < peer.id ? "TCP (Server)" : "TCP (Client)";
  // If our ID is the lower, the kept one of two equals is the one we dialled and a "TCP (Server)"
  // is refused; if ours is the higher, a "TCP (Client)" is. The relayed one loses on priority
  // alone.
  for (auto [type, prio] :
       {std::pair{"Relay (Server)", kRelayPriority}, std::pair{other_tcp, kTCPPriority}}) {
    Link again = MakeLink(settings, me.tls, type, prio);
    fx.svc->conns().Send(again.ours);
    (void)PeerHello(*again.peer);
    EXPECT_TRUE(ClosedByService(*again.peer)) << type;
  }
  EXPECT_EQ(Lines::Get().Count(Sprintf("Connected to already connected device (%s)", peer.id)), 2);
  EXPECT_EQ(fx.model->AddedNow().size(), 2u);

  // Stopping the service closes the admitted connection and waits for it to end.
  fx.run->Stop();
  for (const auto& a : fx.model->AddedNow()) EXPECT_TRUE(a.conn->Protocol().Closed());
  EXPECT_TRUE(ClosedByService(*tcp.peer, 1s));
}

TEST(Admission, SilentPeerIsDroppedAfterTwentySeconds) {
  const Identity me = testutil::NewIdentity(), peer = testutil::NewIdentity();
  Lines::Get().Clear();
  Fixture fx(me, {testutil::Device(peer.id)});
  Link link = MakeLink(tlsutil::DeviceSettings(peer.cert), me.tls);
  fx.svc->conns().Send(link.ours);
  // Our hello comes first, so reading it means the deadline is running.
  uint8_t hello_start[6];
  ASSERT_FALSE(ReadFull(*link.peer, hello_start));
  fx.clock.Advance(19s);
  // Real time for an early time-out to show in the log, since its absence can't be waited for. The
  // 19 s above and the 1 s below make up the 20 s of kHelloTimeout.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Lines::Get().Count("Failed to exchange Hello messages"), 0);
  fx.clock.Advance(1s);
  std::string line =
      Lines::Get().Wait(Sprintf("Failed to exchange Hello messages with %s (127.0.0.1:", peer.id));
  EXPECT_NE(line, "");
  EXPECT_TRUE(ClosedByService(*link.peer));
}

// The first bytes of a peer of the previous protocol generation.
std::vector<uint8_t> OldHello(std::string client = "quillmere", std::string version = "v0.13.1") {
  protocol::Version13HelloMessage h;
  h.DeviceName = "old \"box\"";
  h.ClientName = std::move(client);
  h.ClientVersion = std::move(version);
  std::vector<uint8_t> body = h.MustMarshalXDR();
  // Only the last of the four length bytes is filled, so the encoded body must stay below 256
  // bytes, including the client and version texts the caller passes.
  std::vector<uint8_t> out = {0x9F, 0x79, 0xBC, 0x40, 0, 0, 0, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Admission, OldPeersAreWarnedAboutOncePerQuarterHour) {
  const Identity me = testutil::NewIdentity(), peer = testutil::NewIdentity();
  Lines::Get().Clear();
  Fixture fx(me, {testutil::Device(peer.id)});
  const std::string warning = Sprintf(
      "Connecting to %q (\"quillmere\" \"v0.13.1\", %s): the remote device speaks an "
      "older version",
      "old \"box\"", peer.id);
  auto attempt = [&] {
    Link link = MakeLink(tlsutil::DeviceSettings(peer.cert), me.tls);
    fx.svc->conns().Send(link.ours);
    ASSERT_FALSE(link.peer->Write(OldHello()));
    // admit logs the warning before it closes the connection, so after this the count can be read
    // without waiting.
    EXPECT_TRUE(ClosedByService(*link.peer));
  };
  attempt();
  EXPECT_EQ(Lines::Get().Count(warning), 1) << ::testing::PrintToString(Lines::Get().All());
  // The device's bucket holds one token and regains 60/900 of one a minute. After 14 minutes that
  // is 0.93, still no whole token, and refused attempts cost nothing; minute 15 brings it to 1.
  for (int minute = 1; minute < 15; minute++) {
    fx.clock.Advance(1min);
    attempt();
  }
  EXPECT_EQ(Lines::Get().Count(warning), 1);
  fx.clock.Advance(1min);
  attempt();
  EXPECT_EQ(Lines::Get().Count(warning), 2);
  EXPECT_EQ(Lines::Get().Count("Failed to exchange Hello"), 0);
}

TEST(Admission, OldPeersClientNameAndVersionAreQuoted) {
  const Identity me = testutil::NewIdentity();
  for (const auto& h : ::qm::testing::HostileTexts()) {
    SCOPED_TRACE(h.what);
    const Identity peer = testutil::NewIdentity();
    Lines::Get().Clear();
    // A new service starts with an empty warning limiter, so each text gets its warning.
    Fixture fx(me, {testutil::Device(peer.id)});
    Link link = MakeLink(tlsutil::DeviceSettings(peer.cert), me.tls);
    fx.svc->conns().Send(link.ours);
    ASSERT_FALSE(link.peer->Write(OldHello("client " + h.text, "version " + h.text)));
    EXPECT_TRUE(ClosedByService(*link.peer));
    // h.quoted includes its surrounding quotes. They are dropped because the text lands inside a
    // longer quoted string, after "client " or "version ".
    const std::string inner = h.quoted.substr(1, h.quoted.size() - 2);
    const std::string line = Lines::Get().Wait(Sprintf("Connecting to %q (", "old \"box\""));
    const std::string want =
        Sprintf("Connecting to %q (\"client %s\" \"version %s\", %s): ", "old \"box\"", inner,
                inner, peer.id);
    EXPECT_EQ(line.substr(0, want.size()), want);
    EXPECT_TRUE(::qm::testing::OneLine(line)) << line;
  }
}

TEST(Admission, PlainTCPClientIsDroppedAfterTenSeconds) {
  const Identity me = testutil::NewIdentity();
  Lines::Get().Clear();
  const int port = testutil::FreePort();
  Fixture fx(me, {}, {"tcp://127.0.0.1:" + std::to_string(port)});
  ASSERT_NE(Lines::Get().Wait(Sprintf("TCP listener (127.0.0.1:%d) starting", port)), "");
  auto raw = internal::DialTCP("tcp", "127.0.0.1:" + std::to_string(port), 5s, {});
  ASSERT_TRUE(raw);
  ASSERT_NE(Lines::Get().Wait("connect from 127.0.0.1:"), "");
  // If the clock were advanced before the deadline is set, the nine seconds would not count
  // towards it and it would not fire at the tenth.
  fx.clock.WaitForPending(2);  // the connect loop's sleep and the handshake's deadline
  fx.clock.Advance(9s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Lines::Get().Count("TLS handshake (BEP/tcp):"), 0);
  fx.clock.Advance(1s);
  EXPECT_NE(Lines::Get().Wait("TLS handshake (BEP/tcp):"), "");
  (*raw)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  uint8_t b;
  auto n = (*raw)->Read({&b, 1});
  ASSERT_FALSE(n);
  EXPECT_FALSE(n.error().Is(ErrTimeout));
}

// Two services with their own certificates: one dials the other's listener.
TEST(Admission, TwoServicesConnect) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    Lines::Get().Clear();
    const Identity a = testutil::NewIdentity(), b = testutil::NewIdentity();
    const int port = testutil::FreePort(ip);
    const std::string addr = "tcp://" + dialer::JoinHostPort(ip, std::to_string(port));
    Fixture fa(a, {testutil::Device(b.id)}, {addr}, false);
    ASSERT_NE(Lines::Get().Wait(Sprintf("TCP listener (%s) starting",
                                        dialer::JoinHostPort(ip, std::to_string(port)))),
              "");
    // b is given no listen address, so the only connection is the one b dials, and the types
    // expected below follow from that: server at a, client at b.
    Fixture fb(b, {testutil::Device(a.id, {addr})}, {}, false);

    auto in = fa.model->WaitAdded(1);
    auto out = fb.model->WaitAdded(1);
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(in[0].conn->Type(), "TCP (Server)");
    EXPECT_EQ(out[0].conn->Type(), "TCP (Client)");
    EXPECT_EQ(in[0].conn->Protocol().ID(), b.id);
    EXPECT_EQ(out[0].conn->Protocol().ID(), a.id);
    EXPECT_EQ(out[0].hello.DeviceName, "me");
    for (auto* c : {&in[0], &out[0]}) {
      tlsutil::ConnectionState st = c->conn->TLS().State();
      EXPECT_EQ(st.negotiated_protocol, "bep/1.0");
      EXPECT_NE(st.cipher_suite, 0);
    }
    EXPECT_EQ(in[0].conn->TLS().State().cipher_suite, out[0].conn->TLS().State().cipher_suite);
    EXPECT_EQ(Lines::Get().Count("did not negotiate"), 0);
  }
}

// Both devices dial each other at the same moment: each side has its own outgoing connection
// and the other's incoming one. Neither hello may wait for the other admission to finish, and
// both sides must keep the same one of the two connections (the one dialled by the device with
// the lower ID), so that neither closes the connection the other kept.
TEST(Admission, CrossedDialsAreResolvedAtOnceToOneConnection) {
  const Identity a = testutil::NewIdentity(), b = testutil::NewIdentity();
  Lines::Get().Clear();
  // On fake clocks the hello time-out never fires: only a resolution ends the hellos.
  Fixture fa(a, {testutil::Device(b.id)});
  Fixture fb(b, {testutil::Device(a.id)});
  Link ab = MakeLink(tlsutil::DeviceSettings(a.cert), b.tls);  // A dialled B
  Link ba = MakeLink(tlsutil::DeviceSettings(b.cert), a.tls);  // B dialled A
  // Closing it releases a feeding thread whose connection was never taken; otherwise joining that
  // thread would hang the test.
  Chan<std::monostate> done;
  // Each side's outgoing connection reaches its admission first.
  auto feed = [&done](const Chan<IntermediateConnection>& to,
                      std::vector<IntermediateConnection> conns) {
    for (auto& c : conns) {
      bool sent = false;
      Select({Send(to, std::move(c), [&] { sent = true; }), Recv(done)});
      if (!sent) return;
    }
  };
  std::jthread to_a(
      feed, fa.svc->conns(),
      std::vector{IntermediateConnection{ab.peer, "TCP (Client)", kTCPPriority}, ba.ours});
  std::jthread to_b(
      feed, fb.svc->conns(),
      std::vector{IntermediateConnection{ba.peer, "TCP (Client)", kTCPPriority}, ab.ours});

  // The connection both keep, seen from A and from B.
  const bool a_dials = a.id < b.id;
  // If a has the lower ID, ab is kept: a holds its dialling end, ab.peer, and b the accepting end,
  // ab.ours. Otherwise it is ba, with the ends swapped.
  const std::shared_ptr<tlsutil::Conn> kept_by_a = a_dials ? ab.peer : ba.ours.Conn;
  const std::shared_ptr<tlsutil::Conn> kept_by_b = a_dials ? ab.ours.Conn : ba.peer;
  auto current = [](testutil::FakeModel& m, const DeviceID& id) -> std::shared_ptr<Connection> {
    auto added = m.AddedNow();
    // Newest first: when a side has switched, the last one added is the current one.
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      if (it->conn->Protocol().ID() == id) return it->conn;
    }
    return nullptr;
  };
  // Only the kept connection is open, on both sides.
  auto only_kept = [](testutil::FakeModel& m, const std::shared_ptr<tlsutil::Conn>& kept) {
    for (auto& c : m.AddedNow()) {
      // True for a kept connection that is closed and for another that is still open; both mean
      // that the side isn't settled. The model may hold one connection or two, depending on which
      // hello finished first.
      if (c.conn->Protocol().Closed() != (&c.conn->TLS() != kept.get())) return false;
    }
    return true;
  };
  auto settled = [&] {
    auto ca = current(*fa.model, b.id), cb = current(*fb.model, a.id);
    return ca && cb && &ca->TLS() == kept_by_a.get() && &cb->TLS() == kept_by_b.get() &&
           only_kept(*fa.model, kept_by_a) && only_kept(*fb.model, kept_by_b);
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polled, because the two sides decide on their own threads and a side may first admit the other
  // connection and then switch.
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(settled()) << ::testing::PrintToString(Lines::Get().All());
  done.Close();
  EXPECT_EQ(Lines::Get().Count("Failed to exchange Hello messages"), 0);
}

// Linux lists one entry per thread there, besides "." and "..". The calling thread is counted as
// well.
int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(Admission, StopEndsAHelloAndADialQuickly) {
  const Identity me = testutil::NewIdentity(), peer = testutil::NewIdentity();
  // A port that completes TCP connections but never speaks: a dial waits in its handshake.
  auto mute = tlsutil::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(mute);
  SystemClock().Sleep(1ms);  // the clock's own thread exists from here on
  // ThreadSanitizer starts a thread of its own with the first one made.
  {
    std::jthread first([] {});
  }
  // Threads that outlive a service are already counted here, so the check at the end catches only
  // those a stopped service left behind.
  const int before = Threads();
  for (bool during_dial : {false, true}) {
    SCOPED_TRACE(during_dial ? "dial" : "hello");
    Lines::Get().Clear();
    std::vector<std::string> addrs;
    if (during_dial) addrs.push_back("tcp://" + (*mute)->Addr());
    auto fx = std::make_unique<Fixture>(me, std::vector{testutil::Device(peer.id, addrs)});
    std::optional<Link> link;
    if (during_dial) {
      ASSERT_NE(Lines::Get().Wait(Sprintf("dial %s tcp://", peer.id)), "");
    } else {
      link = MakeLink(tlsutil::DeviceSettings(peer.cert), me.tls);
      fx->svc->conns().Send(link->ours);
      uint8_t hello_start[6];
      ASSERT_FALSE(ReadFull(*link->peer, hello_start));
    }
    // Lets the dial get past its TCP connection and into the handshake before the stop.
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    fx->run->Stop();
    // The fake clock stands still, so no time-out can end the hello or the handshake: only the
    // stop can.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (link) {
      EXPECT_TRUE(ClosedByService(*link->peer, 1s));
    }
    fx.reset();
  }
  EXPECT_LE(Threads(), before);
}

}  // namespace
}  // namespace qm::connections
