/*
 * Runs the connect loop on a fake clock and checks when and where it dials. LoopFixture starts a
 * service whose one dialer is a RecordingFactory, which notes the time and URL of a dial and then
 * lets the real TCP dialer carry it out against ports that refuse. The tests move time through
 * RunFor, which steps only once the loop has a timer pending, so the recorded seconds are exact.
 * What the recorder cannot see, such as an address without a dialer, is read from the log lines.
 */
#include <gtest/gtest.h>

#include <set>

#include "connections/service.h"
#include "connections/test_helpers.h"
#include "util/format.h"

namespace qm::connections {
namespace {

using namespace std::chrono_literals;
using testutil::Identity;
using testutil::Lines;

// The TCP dialer, with a record of when and where it dialled.
class RecordingFactory final : public DialerFactory {
 public:
  struct Dial {
    Clock::TimePoint at;
    std::string url;
  };
  bool Enabled(const config::Configuration&) override { return true; }
  int Priority() override { return kTCPPriority; }
  std::string String() override { return "TCP Dialer"; }
  std::shared_ptr<GenericDialer> New(std::shared_ptr<config::Wrapper> cfg,
                                     std::shared_ptr<tlsutil::Config> tls, Clock& clock) override {
    // Notes the dial before making it, so refused dials are counted too, and takes the redial
    // frequency from the real dialer, so the loop's schedule is unaffected.
    class D final : public GenericDialer {
     public:
      D(RecordingFactory& f, std::shared_ptr<GenericDialer> inner, Clock& clock)
          : f_(f), inner_(std::move(inner)), clock_(clock) {}
      Result<IntermediateConnection> Dial(const DeviceID& id, const URL& url,
                                          std::stop_token stop) override {
        {
          // The lock covers the record alone; Dials can be read while the inner dial is still
          // blocked.
          std::lock_guard lock(f_.mu_);
          f_.dials_.push_back({clock_.Now(), url.String()});
        }
        return inner_->Dial(id, url, stop);
      }
      Clock::Duration RedialFrequency() override { return inner_->RedialFrequency(); }

     private:
      // A plain reference: the factory must outlive the dialers it makes. The fixture keeps it
      // alive through its dialer member.
      RecordingFactory& f_;
      std::shared_ptr<GenericDialer> inner_;
      Clock& clock_;
    };
    return std::make_shared<D>(*this, tcp_->New(std::move(cfg), std::move(tls), clock), clock);
  }
  std::vector<Dial> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

 private:
  std::shared_ptr<DialerFactory> tcp_ = internal::NewTCPDialerFactory();
  std::mutex mu_;
  std::vector<Dial> dials_;
};

// Gives the same addresses for whatever device is asked about, so a test should let only one
// device use "dynamic".
class FixedFinder final : public Finder {
 public:
  explicit FixedFinder(std::vector<std::string> addrs) : addrs_(std::move(addrs)) {}
  Result<std::vector<std::string>> Lookup(const DeviceID&) override { return addrs_; }

 private:
  std::vector<std::string> addrs_;
};

struct LoopFixture {
  LoopFixture(const Identity& me, std::vector<config::DeviceConfiguration> devices,
              std::shared_ptr<Finder> finder = nullptr) {
    config::Configuration c = testutil::NewConfig(me.id, {}, std::move(devices));
    // The seconds the tests expect rest on this interval; another default would shift them.
    EXPECT_EQ(c.Options.ReconnectIntervalS, 60);
    cfg = config::Wrap(dir / "config.xml", c);
    ServiceOptions opts;
    opts.clock = &clock;
    opts.dialers = {{"tcp", dialer}};
    svc =
        NewService(cfg, me.id, model, me.tls, std::move(finder), "bep/1.0", "quillmere", {}, opts);
    run = std::make_unique<testutil::Running>(svc);
    // The loop may already be in its first pass, but only RunFor moves the clock, so this is still
    // the time of that pass.
    start = clock.Now();
  }
  ~LoopFixture() {
    run.reset();
    cfg->Unsubscribe(svc.get());
    model->Forget();
  }
  // Moves the clock a second at a time, each step after the loop went back to sleep.
  void RunFor(Clock::Duration d, const std::function<void(Clock::Duration)>& each = {}) {
    for (auto t = Clock::Duration::zero(); t < d; t += 1s) {
      // Without this wait a step could pass before the loop has set its timer, and the sleep would
      // then start late. One pending timer is taken to be the loop's, so nothing else may keep a
      // timer on this clock.
      clock.WaitForPending(1);
      if (each) each(clock.Now() - start);
      clock.Advance(1s);
    }
    // Lets the pass woken by the last step finish, so its dials and log lines are there when the
    // caller looks.
    clock.WaitForPending(1);
  }
  // Matches the URL as the dialer printed it and gives whole seconds since start, in the order of
  // the dials.
  std::vector<int64_t> DialSeconds(const std::string& url) {
    std::vector<int64_t> out;
    for (auto& d : dialer->Dials()) {
      if (d.url == url) {
        out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d.at - start).count());
      }
    }
    return out;
  }

  qm::testing::TempDir dir{"qmloop"};
  // Declared before svc and run, so it is destroyed after them; the service holds a pointer to it.
  FakeClock clock;
  Clock::TimePoint start;
  std::shared_ptr<RecordingFactory> dialer = std::make_shared<RecordingFactory>();
  std::shared_ptr<testutil::FakeModel> model = std::make_shared<testutil::FakeModel>("me");
  std::shared_ptr<config::Wrapper> cfg;
  std::shared_ptr<Service> svc;
  std::unique_ptr<testutil::Running> run;
};

TEST(ConnectLoop, RampsUpThenFollowsTheSchedule) {
  const Identity me = testutil::NewIdentity(), peer = testutil::NewIdentity();
  testutil::RefusingPort port;
  const std::string refused = port.URL();
  // Cleared before the fixture exists, because the first pass may log while the fixture is still
  // being built.
  Lines::Get().Clear();
  LoopFixture fx(me, {testutil::Device(peer.id, {refused, "foo://x"})});
  const std::string unknown = R"(Dialer for foo://x: unknown address scheme "foo")";
  std::vector<int64_t> unknown_at;
  int seen = 0;
  // Each call comes after the pass of that second has ended, so a risen count dates the new line
  // to t. 215 seconds just take in the pass at 211.
  fx.RunFor(215s, [&](Clock::Duration t) {
    int n = Lines::Get().Count(unknown);
    if (n > seen) unknown_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t).count());
    seen = n;
  });
  // The gaps double from 1 to 16 seconds. The pass at 63 finds both addresses, last tried at 31,
  // not due until 91, and sleeps the remaining 28 seconds; from there the gap is 60.
  const std::vector<int64_t> want = {0, 1, 3, 7, 15, 31, 91, 151, 211};
  EXPECT_EQ(fx.DialSeconds(refused), want);
  EXPECT_EQ(unknown_at, want) << "after the ramp-up, once a minute";
  EXPECT_EQ(Lines::Get().Count(Sprintf("dial failed %s %s", peer.id, refused)),
            static_cast<int>(want.size()));
  EXPECT_NE(Lines::Get().Wait("initial rampup; sleep 32s and update to 1m4s", 1s), "");
  EXPECT_NE(Lines::Get().Wait("Not dialing " + refused + " as sleep is 1m0s", 1s), "");
}

TEST(ConnectLoop, SkipsWhatItNeedNotDial) {
  const Identity me = testutil::NewIdentity();
  const Identity lonely = testutil::NewIdentity(), paused = testutil::NewIdentity(),
                 connected = testutil::NewIdentity();
  // One port for each address, so a dialled URL tells which device and which source it came from.
  testutil::RefusingPort ports[5];
  const std::string a = ports[0].URL(), found = ports[1].URL(), p = ports[2].URL(),
                    c = ports[3].URL();
  LoopFixture fx(me,
                 {testutil::Device(lonely.id, {a, "dynamic"}), testutil::Device(paused.id, {p}),
                  testutil::Device(connected.id, {c}), testutil::Device(me.id, {ports[4].URL()})},
                 std::make_shared<FixedFinder>(std::vector<std::string>{found}));
  // The loop is already running and may have dialed this device once; the checks below count only
  // from a later point.
  fx.model->SetPaused(paused.id);
  // The loop's sleep must be the only timer on the clock, so the connection stays idle.
  fx.model->StartConnections(false);

  // A TCP connection to one device, admitted as a listener would have delivered it.
  auto l = tlsutil::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto raw = internal::DialTCP("tcp", (*l)->Addr(), 5s, {});
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(raw && accepted);
  std::shared_ptr<tlsutil::Conn> peer(std::move(*tlsutil::Conn::Client(
      *tlsutil::NewConfig(tlsutil::DeviceSettings(connected.cert)), std::move(*raw))));
  std::shared_ptr<tlsutil::Conn> ours(
      std::move(*tlsutil::Conn::Server(me.tls, std::move(*accepted))));
  // Both ends must shake hands at the same time, since each waits for the other's messages.
  std::jthread hs([&] { EXPECT_FALSE(ours->Handshake()); });
  ASSERT_FALSE(peer->Handshake());
  hs.join();
  // The same priority as the recording dialer's, the only one here, so the loop sees this device
  // as connected at the best priority and skips it.
  fx.svc->conns().Send({ours, "TCP (Server)", kTCPPriority});
  protocol::HelloResult got;
  ASSERT_FALSE(
      protocol::ExchangeHello(*peer, protocol::CurrentHello({"c", "quillmere", "v1"}), got));
  ASSERT_EQ(fx.model->WaitAdded(1).size(), 1u);
  // Admission takes the next connection only after it has recorded this one; a connection
  // without certificates is taken and dropped.
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  std::shared_ptr<tlsutil::Conn> dummy(
      std::move(*tlsutil::Conn::Server(me.tls, std::move(pair->first))));
  fx.svc->conns().Send({dummy, "TCP (Server)", kTCPPriority});

  // The first passes may have run before the connection was there.
  fx.RunFor(5s);
  Lines::Get().Clear();
  // Dials are only ever appended, so those from this index on belong to the run below.
  const size_t earlier = fx.dialer->Dials().size();
  // Longer than the 60-second redial interval, so each address of the lonely device comes due at
  // least once.
  fx.RunFor(70s);
  EXPECT_GT(Lines::Get().Count(Sprintf("Reconnect loop for %s", lonely.id)), 0);
  // The loop logs this line only after its skip checks, so its absence shows that the device was
  // passed over before any address was looked up.
  for (const DeviceID& id : {paused.id, connected.id, me.id}) {
    EXPECT_EQ(Lines::Get().Count(Sprintf("Reconnect loop for %s", id)), 0) << id.String();
  }
  std::set<std::string> dialled;
  auto dials = fx.dialer->Dials();
  for (size_t i = earlier; i < dials.size(); i++) dialled.insert(dials[i].url);
  EXPECT_EQ(dialled, (std::set<std::string>{a, found})) << "\"dynamic\" asks the finder";
}

}  // namespace
}  // namespace qm::connections
