/*
 * Commits configurations to a connection service and compares its status, address lists, log lines
 * and events with exact expected values. The fixture gives each test its own service over a
 * configuration in a temporary directory. Tests of commits, lookups and limits leave that service
 * unstarted, because listeners are registered and dropped without it running. Tests that need real
 * sockets or port mappings run it and first wait for a log line, since listeners start on their
 * own threads. The fake listener and the fake mapping call their subscribers on the test's own
 * thread. Log lines are collected in one shared place, so they are cleared before each test.
 */
#include "connections/service.h"

#include <gtest/gtest.h>

#include "connections/test_helpers.h"
#include "nat/connections.h"
#include "testing/wait.h"

namespace qm::connections {
namespace {

using namespace std::chrono_literals;
using testutil::Lines;

// A listener that never listens and reports the WAN addresses it is given.
class FakeListener final : public GenericListener {
 public:
  FakeListener(URL uri, std::shared_ptr<ListenerFactory> f)
      : uri_(std::move(uri)), f_(std::move(f)) {}
  // Blocks until Stop. The flag is reset on the way out so that the same listener can be served
  // again, and a Stop that comes before Serve is not lost: the wait then returns at once.
  void Serve() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_; });
    stop_ = false;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::string String() const override { return uri_.String(); }
  qm::Error Error() const override { return {}; }
  std::shared_ptr<ListenerFactory> Factory() const override { return f_; }
  std::vector<URL> LANAddresses() const override { return {uri_}; }
  std::vector<URL> WANAddresses() const override {
    std::lock_guard lock(mu_);
    return wan_;
  }
  void OnAddressesChanged(Callback cb) override { n_.OnAddressesChanged(std::move(cb)); }
  URL URI() const override { return uri_; }

  // Replaces the whole WAN list and then announces it. Each string must parse as a URL, because
  // the result is dereferenced unchecked.
  void SetWAN(std::vector<std::string> wan) {
    {
      std::lock_guard lock(mu_);
      wan_.clear();
      for (auto& w : wan) wan_.push_back(*ParseURL(w));
    }
    // Called after the lock is released: a callback that reads WANAddresses takes the same mutex,
    // which is not recursive, and would deadlock here.
    n_.notifyAddressesChanged(*this);
  }

 private:
  URL uri_;
  std::shared_ptr<ListenerFactory> f_;
  onAddressesChangedNotifier n_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<URL> wan_;
};

class FakeListenerFactory final : public ListenerFactory,
                                  public std::enable_shared_from_this<FakeListenerFactory> {
 public:
  bool Enabled(const config::Configuration&) override { return enabled; }
  // Records each listener under its URL so that a test can reach it later. A second call for the
  // same URL replaces the entry. The factory must itself be owned by a shared_ptr for
  // shared_from_this to work.
  std::shared_ptr<GenericListener> New(const URL& url, std::shared_ptr<config::Wrapper>,
                                       std::shared_ptr<tlsutil::Config>,
                                       Chan<IntermediateConnection>, std::shared_ptr<NATService>,
                                       Clock&) override {
    auto l = std::make_shared<FakeListener>(url, shared_from_this());
    made[url.String()] = l;
    return l;
  }
  std::atomic<bool> enabled{true};
  std::map<std::string, std::shared_ptr<FakeListener>> made;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Lines::Get().Clear(); }
  void TearDown() override {
    // The service is subscribed to the wrapper by raw pointer here, so it is taken off the list
    // while it still exists; the fixture's members are destroyed only after TearDown.
    if (svc_) cfg_->Unsubscribe(svc_.get());
    // A commit still running holds the service; it ends before the test does, as the
    // daemon's stop waits for it too.
    if (cfg_) cfg_->Stop();
  }
  // A service that is not running: commits still register and drop listeners.
  std::shared_ptr<Service> Make(config::Configuration cfg, ServiceOptions opts = {}) {
    // The arguments are taken at this moment: lans_ is passed by value, so a test that needs LAN
    // ranges has to fill it before calling Make.
    cfg_ = config::Wrap(dir_ / "config.xml", std::move(cfg));
    svc_ = NewService(cfg_, me_.id, model_, me_.tls, nullptr, "bep/1.0", "quillmere", lans_,
                      std::move(opts));
    return svc_;
  }
  config::Configuration WithListen(std::vector<std::string> listen) {
    return testutil::NewConfig(me_.id, std::move(listen));
  }
  std::vector<std::string> StatusKeys() {
    std::vector<std::string> keys;
    // Kept in a local because Status returns by value and items() only refers to the object. The
    // ordered JSON type keeps insertion order, so comparing the keys also checks the order in
    // which the listeners are reported.
    nlohmann::ordered_json status = svc_->Status();
    for (auto& [k, v] : status.items()) keys.push_back(k);
    return keys;
  }

  qm::testing::TempDir dir_{"qmconn"};
  testutil::Identity me_ = testutil::NewIdentity();
  std::shared_ptr<testutil::FakeModel> model_ = std::make_shared<testutil::FakeModel>();
  std::vector<dialer::IPNet> lans_;
  std::shared_ptr<config::Wrapper> cfg_;
  std::shared_ptr<Service> svc_;
};

// The steps build on each other: each one commits from the previous step's configuration, so its
// expected lines describe the difference between the two. In the second step four entries shrink
// to two listeners, since the space is trimmed and "default" means the same address as the fourth
// entry.
TEST_F(ServiceTest, CommitFollowsTheListenAddresses) {
  struct Step {
    std::vector<std::string> listen;
    std::vector<std::string> keys;   // the listeners afterwards
    std::vector<std::string> lines;  // lines the commit writes
    std::vector<std::string> not_lines;
  } steps[] = {
      // "default": TCP on all interfaces; the relay pool's factory is not enabled.
      {{"default"},
       {"tcp://0.0.0.0:22000"},
       {"Starting listener tcp://0.0.0.0:22000",
        "Listener for dynamic+https://relays.quillmere.net/endpoint is disabled"},
       {}},
      // Repeats and "default" beside its expansion give one listener each; the running one
      // is left alone.
      {{"tcp://127.0.0.1:1234", " tcp://127.0.0.1:1234", "default", "tcp://0.0.0.0:22000"},
       {"tcp://0.0.0.0:22000", "tcp://127.0.0.1:1234"},
       {"Starting listener tcp://127.0.0.1:1234"},
       {"Starting listener tcp://0.0.0.0:22000", "Stopping listener"}},
      {{"foo://x", "tcp://[::1", "relay://192.0.2.1:22067", "tcp://127.0.0.1:1234"},
       {"tcp://127.0.0.1:1234"},
       {R"(Listener for foo://x: unknown address scheme "foo")", "Listener for tcp://[::1: parse",
        "Listener for relay://192.0.2.1:22067 is disabled",
        "Stopping listener tcp://0.0.0.0:22000"},
       {}},
      // Removed, then added back: a new listener.
      {{}, {}, {"Stopping listener tcp://127.0.0.1:1234"}, {}},
      {{"tcp://127.0.0.1:1234"},
       {"tcp://127.0.0.1:1234"},
       {"Starting listener tcp://127.0.0.1:1234"},
       {}},
  };
  config::Configuration prev = WithListen({});
  Make(prev);
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.listen));
    // Clearing here makes the counts below belong to this step alone. Without it, the "Starting
    // listener" line of an earlier step would break the checks for lines that must be absent.
    Lines::Get().Clear();
    config::Configuration next = WithListen(s.listen);
    // Called directly rather than through the wrapper, so the change is complete on return and the
    // checks need no waiting. The wrapper itself keeps the empty configuration.
    EXPECT_TRUE(svc_->CommitConfiguration(prev, next));
    EXPECT_EQ(StatusKeys(), s.keys);
    // Exactly one, not at least one: two spellings of an address must not start it twice. An
    // expected entry may be just the beginning of a line, as with the parse error.
    for (const auto& line : s.lines) EXPECT_EQ(Lines::Get().Count(line), 1) << line;
    for (const auto& line : s.not_lines) EXPECT_EQ(Lines::Get().Count(line), 0) << line;
    prev = next;
  }
}

TEST_F(ServiceTest, StatusHasAnErrorOnlyForAFailedListener) {
  // Port 0 lets the system choose a free port. The socket stays open for the whole test, so the
  // service's own attempt to bind that address keeps failing.
  auto busy = tlsutil::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(busy);
  const std::string taken = "tcp://" + (*busy)->Addr();
  const std::string free = "tcp://127.0.0.1:" + std::to_string(testutil::FreePort());
  Make(WithListen({taken, free}));
  testutil::Running run(svc_);
  ASSERT_NE(Lines::Get().Wait("TCP listener (" + free.substr(6) + ") starting"), "");
  ASSERT_NE(Lines::Get().Wait("listen (BEP/tcp): listen tcp " + (*busy)->Addr()), "");
  // Each restart clears the error before it fails again; after the third failure the
  // supervisor waits ten minutes, and the error stays.
  for (int i = 0; i < 500 && Lines::Get().Count("listen (BEP/tcp):") < 3; i++) {
    std::this_thread::sleep_for(10ms);
  }
  // Indexing works on a temporary copy, so a missing key would add a null to that copy only, and
  // contains is then false.
  for (int i = 0; i < 500 && !svc_->Status()[taken].contains("error"); i++) {
    std::this_thread::sleep_for(10ms);
  }
  // The map sorts the addresses as text, not by port number: a port 40001 comes before 5000. The
  // expected text relies on Status listing them in that same order.
  std::map<std::string, std::string> want = {
      {free, R"({"lanAddresses":[")" + free + R"("],"wanAddresses":[")" + free + R"("]})"},
      {taken, R"({"error":"listen tcp )" + (*busy)->Addr() +
                  R"(: bind: address already in use","lanAddresses":[")" + taken +
                  R"("],"wanAddresses":[")" + taken + R"("]})"}};
  std::string text = "{";
  // The text starts as "{", one character long, so the first entry gets only a quote and the later
  // one a comma before it.
  for (const auto& [k, v] : want) text += (text.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
  EXPECT_EQ(svc_->Status().dump(), text + "}");
}

TEST_F(ServiceTest, AddressListsAndTheChangeEvent) {
  auto factory = std::make_shared<FakeListenerFactory>();
  auto bus = events::NewLogger();
  auto sub = bus->Subscribe(events::ListenAddressesChanged);
  ServiceOptions opts;
  opts.events = bus.get();
  // A registry that is not empty is used instead of the package's, so "fake" is the one listener
  // scheme this service knows.
  opts.listeners = {{"fake", factory}};
  Make(WithListen({"fake://b:2", "fake://a:1"}), std::move(opts));
  // Both listeners exist already, as they are created while the service is built. This one changes
  // first, so its announcement is the first event in the queue.
  factory->made["fake://a:1"]->SetWAN({"tcp://203.0.113.5:40001", "tcp://0.0.0.0:40001"});
  factory->made["fake://b:2"]->SetWAN({"tcp://203.0.113.5:40001"});

  EXPECT_EQ(svc_->ExternalAddresses(),
            (std::vector<std::string>{"tcp://0.0.0.0:40001", "tcp://203.0.113.5:40001"}));
  EXPECT_EQ(svc_->AllAddresses(),
            (std::vector<std::string>{"fake://a:1", "fake://b:2", "tcp://0.0.0.0:40001",
                                      "tcp://203.0.113.5:40001"}));
  // Status keeps each listener's own order and repeats.
  EXPECT_EQ(
      svc_->Status()["fake://a:1"].dump(),
      R"({"lanAddresses":["fake://a:1"],"wanAddresses":["tcp://203.0.113.5:40001","tcp://0.0.0.0:40001"]})");

  auto ev = sub->Poll(1s);
  ASSERT_TRUE(ev);
  const std::string url_a =
      R"({"Scheme":"fake","Opaque":"","User":null,"Host":"a:1","Path":"","RawPath":"",)"
      R"("ForceQuery":false,"RawQuery":"","Fragment":""})";
  auto tcp = [](const char* host) {
    return std::string(R"({"Scheme":"tcp","Opaque":"","User":null,"Host":")") + host +
           R"(","Path":"","RawPath":"","ForceQuery":false,"RawQuery":"","Fragment":""})";
  };
  EXPECT_EQ(ev->Data.dump(), R"({"address":)" + url_a + R"(,"lan":[)" + url_a + R"(],"wan":[)" +
                                 tcp("203.0.113.5:40001") + "," + tcp("0.0.0.0:40001") + "]}");

  // A factory that is no longer enabled loses its listeners at the next commit.
  factory->enabled = false;
  // Both sides of the commit are the same configuration. The listener still has to go, so a commit
  // must ask the factory again instead of acting only on changed addresses.
  config::Configuration c = cfg_->RawCopy();
  svc_->CommitConfiguration(c, c);
  EXPECT_EQ(StatusKeys(), std::vector<std::string>{});
  factory->made.clear();  // the listeners point back at their factory
}

TEST_F(ServiceTest, SchemeLookupAndLimits) {
  config::Configuration cfg = WithListen({});
  cfg.Options.MaxSendKbps = 100;
  cfg.Options.MaxRecvKbps = 0;
  lans_ = {*dialer::ParseCIDR("192.168.1.0/24")};
  Make(cfg);

  auto tcp = svc_->getDialerFactory(cfg, *ParseURL("tcp://h:1"));
  ASSERT_TRUE(tcp);
  EXPECT_EQ((*tcp)->String(), "TCP Dialer");
  EXPECT_EQ((*tcp)->Priority(), 10);
  // The relay scheme is registered but switched off, which gives errDisabled; a scheme with no
  // factory gives the "unknown address scheme" message instead.
  auto relay = svc_->getDialerFactory(cfg, *ParseURL("relay://h:1"));
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error(), errDisabled);
  EXPECT_EQ(relay.error().message(), "disabled by configuration");
  auto foo = svc_->getListenerFactory(cfg, *ParseURL("foo://h:1"));
  ASSERT_FALSE(foo);
  EXPECT_EQ(foo.error().message(), R"(unknown address scheme "foo")");
  EXPECT_FALSE(svc_->getDialerFactory(cfg, *ParseURL("dynamic+https://h/x")));

  ASSERT_NE(svc_->writeRateLimit(), nullptr);
  // The option of 100 becomes a rate of 100 * 1024 = 102400, and the bucket holds five times that,
  // 512000. The zero receive limit gives no bucket at all.
  EXPECT_EQ(svc_->writeRateLimit()->Rate(), 102400);
  EXPECT_EQ(svc_->writeRateLimit()->Capacity(), 512000);
  EXPECT_EQ(svc_->readRateLimit(), nullptr);

  struct Case {
    const char* addr;
    bool limited;
  } cases[] = {
      {"192.168.1.5:22000", false}, {"10.0.0.1:22000", true},  {"127.0.0.1:22000", false},
      {"[::1]:22000", false},       {"[2001:db8::1]:1", true}, {"relay.example:22067", true},
  };
  for (const Case& c : cases) EXPECT_EQ(svc_->shouldLimit(c.addr), c.limited) << c.addr;
  config::OptionsConfiguration o = cfg_->Options();
  o.LimitBandwidthInLan = true;
  ASSERT_FALSE(cfg_->SetOptions(o));
  // Subscribers apply a commit on their own queue, so the service sees it a moment later.
  ASSERT_TRUE(::qm::testing::Eventually([&] { return svc_->shouldLimit("127.0.0.1:22000"); }));
  for (const Case& c : cases) EXPECT_TRUE(svc_->shouldLimit(c.addr)) << c.addr;
}

// The port-mapping service's external addresses become WAN addresses of a TCP listener, and
// every change is announced.
class FakeNAT final : public NATService {
 public:
  class M final : public NATMapping {
   public:
    void OnChanged(std::function<void()> s) override {
      std::lock_guard lock(mu);
      subs.push_back(std::move(s));
    }
    std::vector<NATAddress> ExternalAddresses() const override {
      std::lock_guard lock(mu);
      return addrs;
    }
    // Copies the subscribers under the lock and calls them after releasing it, since a subscriber
    // reading ExternalAddresses needs the same mutex.
    void Set(std::vector<NATAddress> a) {
      std::vector<std::function<void()>> s;
      {
        std::lock_guard lock(mu);
        addrs = std::move(a);
        s = subs;
      }
      for (auto& f : s) f();
    }
    mutable std::mutex mu;
    std::vector<NATAddress> addrs;
    std::vector<std::function<void()>> subs;
  };
  void Serve() override {}
  void Stop() override {}
  std::shared_ptr<NATMapping> NewMapping(const std::string& proto, const dialer::IP&,
                                         int port) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(proto, "TCP");
    last = std::make_shared<M>();
    port_ = port;
    return last;
  }
  void RemoveMapping(const std::shared_ptr<NATMapping>& m) override {
    std::lock_guard lock(mu_);
    // Adds one only when the mapping handed back is the newest one made, so removing some other
    // mapping does not count.
    removed += m == last;
  }
  std::shared_ptr<M> Last() {
    std::lock_guard lock(mu_);
    return last;
  }
  std::mutex mu_;
  std::shared_ptr<M> last;
  int port_ = 0;
  int removed = 0;
};

TEST_F(ServiceTest, TCPListenerReportsMappedAddresses) {
  auto nat = std::make_shared<FakeNAT>();
  auto bus = events::NewLogger();
  auto sub = bus->Subscribe(events::ListenAddressesChanged);
  ServiceOptions opts;
  opts.nat = nat;
  opts.events = bus.get();
  const int port = testutil::FreePort();
  const std::string addr = "tcp://127.0.0.1:" + std::to_string(port);
  Make(WithListen({addr}), opts);
  {
    // The inner scope ends the run: leaving it stops the service, and the checks that follow see
    // the state after the stop.
    testutil::Running run(svc_);
    ASSERT_NE(Lines::Get().Wait("TCP listener (127.0.0.1:" + std::to_string(port) + ") starting"),
              "");
    // The mapping is made by the listener's own thread; a loaded machine can take a while.
    std::shared_ptr<FakeNAT::M> m;
    ASSERT_TRUE(::qm::testing::Eventually([&] { return (m = nat->Last()) != nullptr; }));
    // Readable without the lock because NewMapping sets the port in the same locked section as the
    // mapping, which Last has already returned.
    EXPECT_EQ(nat->port_, port);
    ASSERT_TRUE(::qm::testing::Eventually([&] { return !svc_->ExternalAddresses().empty(); }));
    m->Set({{*dialer::ParseIP("203.0.113.5"), 40001}, {{}, 40002}});
    EXPECT_EQ(svc_->Status()[addr]["wanAddresses"].dump(),
              R"([")" + addr +
                  R"(","tcp://203.0.113.5:40001","tcp://0.0.0.0:40001","tcp://0.0.0.0:40002"])");
    auto ev = sub->Poll(2s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Data["wan"].size(), 4u);
  }
  // Stopping removes the mapping and frees the port.
  EXPECT_EQ(
      Lines::Get().Count("TCP listener (127.0.0.1:" + std::to_string(port) + ") shutting down"), 1);
  EXPECT_EQ(nat->removed, 1);
  // Binding the same port again succeeds only if the listener has really closed its socket.
  EXPECT_TRUE(tlsutil::Listen("tcp4", "127.0.0.1:" + std::to_string(port)));
}

// A gateway that holds a NAT cycle in its mapping request until the test opens it.
class GatedGateway final : public nat::Device {
 public:
  Result<int> AddPortMapping(const nat::Protocol&, int, int external, const std::string&,
                             std::chrono::nanoseconds) override {
    // Tells the test that a request has arrived. TrySend does not wait, so the gateway always goes
    // on to block at the gate, even when nobody is reading.
    entered.TrySend({});
    (void)open.Recv();
    return external;
  }
  Result<nat::IP> GetExternalIPAddress() override { return *dialer::ParseIP("203.0.113.5"); }
  nat::IP GetLocalIPAddress() override { return {}; }
  std::string ID() const override { return "gw1"; }

  Chan<std::monostate> entered{64};
  Chan<std::monostate> open;
};

// While a cycle waits in a gateway: NAT is switched off and on again and the listener that
// registered the mapping goes away. The old run ends when the gateway answers and tells the
// gone listener nothing; the new run follows it, and the service still stops at once.
TEST_F(ServiceTest, NATSwitchedOffAndOnDuringACycleThenStopped) {
  const int port = testutil::FreePort();
  config::Configuration on = WithListen({"tcp://127.0.0.1:" + std::to_string(port)});
  on.Options.NATEnabled = true;
  cfg_ = config::Wrap(dir_ / "config.xml", on);
  FakeClock nat_clock;
  auto gw = std::make_shared<GatedGateway>();
  nat::ServiceOptions nat_opts;
  nat_opts.clock = &nat_clock;
  nat_opts.providers = std::vector<nat::DiscoverFunc>{
      [gw](auto, auto) { return std::vector<std::shared_ptr<nat::Device>>{gw}; }};
  ServiceOptions opts;
  opts.nat = nat::ForConnections(nat::NewService(me_.id, cfg_, nat_opts));
  // Built by hand instead of with Make, because the NAT service needs the configuration wrapper
  // before the connection service exists.
  svc_ = NewService(cfg_, me_.id, model_, me_.tls, nullptr, "bep/1.0", "quillmere", lans_, opts);

  auto run = std::make_unique<testutil::Running>(svc_);
  ASSERT_NE(Lines::Get().Wait("TCP listener (127.0.0.1:" + std::to_string(port) + ") starting"),
            "");
  // The fake clock moves only here. It is advanced a second at a time until a request arrives,
  // because the test cannot tell when the NAT loop has begun to wait on it.
  ASSERT_TRUE(::qm::testing::Eventually([&] {
    nat_clock.Advance(1s);
    return gw->entered.TryRecv().has_value();
  }));

  config::Configuration off = on;
  off.Options.NATEnabled = false;
  EXPECT_TRUE(svc_->CommitConfiguration(on, off));
  // Copied from the configuration with NAT on, so this one commit switches NAT back on and also
  // removes the listener.
  config::Configuration gone = on;
  gone.Options.ListenAddresses = std::vector<std::string>{};
  EXPECT_TRUE(svc_->CommitConfiguration(off, gone));
  // The listener must be gone before the gate opens; otherwise the old cycle would still have a
  // live subscriber to tell.
  ASSERT_NE(
      Lines::Get().Wait("TCP listener (127.0.0.1:" + std::to_string(port) + ") shutting down"), "");
  // Closing rather than sending one value releases the waiting request and lets every later one
  // through, so the new run cannot get stuck at the gate.
  gw->open.Close();

  // Measured on the real clock, as the fake one stands still during the stop.
  const auto start = std::chrono::steady_clock::now();
  run.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Lines::Get().Count("did not stop"), 0);
}

}  // namespace
}  // namespace qm::connections
