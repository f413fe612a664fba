/*
 * Runs the NAT mapping service against in-memory gateways on a clock the tests move by hand, and
 * checks the port generator, the hash and the address text on their own. The fixture gives the
 * service a discovery function that returns the test's gateway list, runs Serve on its own thread
 * and receives each cycle's result through a channel. A test sets gateways, registers mappings,
 * starts serving, then steps the clock one cycle at a time and reads the recorded requests and
 * changes. A received result means the cycle is over, so those records can be checked without
 * sleeping.
 */
#include "nat/nat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "config/config.h"
#include "logger/logger.h"
#include "nat/connections.h"
#include "testing/hostile.h"

namespace qm::nat {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The parse result is dereferenced unchecked, so text must be a valid address literal.
IP ip(std::string_view text) { return *dialer::ParseIP(text); }

// A fixed ID of the bytes 1, 8, 15 up to 31 * 7 + 1 = 218. The candidate ports depend on its short
// form, so a constant ID keeps them the same on every run.
protocol::DeviceID testID() {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return protocol::DeviceID(b);
}

// Every info and debug line of the "nat" facility, in order.
class LogCapture {
 public:
  // The local static registers the handler once, as a second registration would record each line
  // twice. The object is never freed, because the process-wide logger keeps calling the handler
  // after a test ends.
  static LogCapture& Get() {
    static LogCapture* c = [] {
      auto* c = new LogCapture;
      logger::DefaultLogger().SetDebug("nat", true);
      logger::DefaultLogger().AddHandler(logger::LevelDebug,
                                         [c](logger::LogLevel, const std::string& m) {
                                           std::lock_guard lock(c->mu_);
                                           c->lines_.push_back(m);
                                         });
      return c;
    }();
    return *c;
  }
  // The capture outlives each test, so SetUp calls this to keep the lines of one test out of the
  // next.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Returns a copy, so a caller can walk it while the serving thread goes on logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Index of the first line containing text, or -1.
  int Find(std::string_view text) {
    // Lines takes the lock itself, and the mutex is not recursive, so it must not be held here.
    auto lines = Lines();
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One AddPortMapping call as the gateway received it, whether it was granted or refused.
struct Request {
  int internal;
  int external;
  std::string description;
  std::chrono::nanoseconds lease;
};

// A gateway that answers at once. Its ID and addresses are constant and read without a lock; the
// recorded requests and the two switches are shared between the test and the serving thread, so
// they are guarded by mu_.
class FakeDevice : public Device {
 public:
  FakeDevice(std::string id, IP local, IP external)
      : id_(std::move(id)), local_(std::move(local)), external_(std::move(external)) {}

  Result<int> AddPortMapping(const Protocol& protocol, int internal, int external,
                             const std::string& description,
                             std::chrono::nanoseconds lease) override {
    EXPECT_EQ(protocol, "TCP");
    std::lock_guard lock(mu_);
    // Recorded before the refusal check, so that refused attempts are counted too;
    // FailedRenewalTriesElevenPortsThenRemoves relies on that.
    requests_.push_back({internal, external, description, lease});
    if (fail_all_) return Unexpected(Error("mapping refused"));
    if (remap_to_ != 0) return remap_to_;
    return external;
  }
  Result<IP> GetExternalIPAddress() override {
    // An empty external address plays a gateway that cannot report one. The port is still mapped,
    // and the address then reads 0.0.0.0.
    if (external_.empty()) return Unexpected(Error("no external address"));
    return external_;
  }
  IP GetLocalIPAddress() override { return local_; }
  std::string ID() const override { return id_; }

  // Empties the list as it returns it, so each call gives only the requests since the last one.
  // Tests also call it just to discard the requests of an earlier cycle.
  std::vector<Request> TakeRequests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }
  void FailAll(bool on) {
    std::lock_guard lock(mu_);
    fail_all_ = on;
  }
  void RemapTo(int port) {
    std::lock_guard lock(mu_);
    remap_to_ = port;
  }

 private:
  const std::string id_;
  const IP local_;
  const IP external_;
  std::mutex mu_;
  std::vector<Request> requests_;
  bool fail_all_ = false;
  // Zero grants the port asked for; any other value is returned as the mapped port whatever was
  // asked.
  int remap_to_ = 0;
};

// A gateway whose mapping requests wait until the test opens it: a cycle caught in a slow
// request.
class GatedDevice final : public FakeDevice {
 public:
  using FakeDevice::FakeDevice;
  Result<int> AddPortMapping(const Protocol& protocol, int internal, int external,
                             const std::string& description,
                             std::chrono::nanoseconds lease) override {
    // The token goes out before the wait, so a test that receives it knows the cycle is now held
    // inside this request.
    entered.TrySend({});
    (void)open.Recv();
    return FakeDevice::AddPortMapping(protocol, internal, external, description, lease);
  }
  Chan<std::monostate> entered{64};
  Chan<std::monostate> open;  // closed to let every request through
};

// One subscriber call. The addresses are kept as sorted text, so they can be compared after the
// mapping has changed or gone.
struct Change {
  std::string mapping;
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

// Sorted because the addresses of several gateways come in no defined order; expected lists go
// through here too, so both sides agree.
std::vector<std::string> texts(const std::vector<Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.String());
  std::sort(out.begin(), out.end());
  return out;
}

// A service on a fake clock with gateways the test sets, run on a thread of its own.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    cfg_ = config::Wrap("", config::New(testID()));
    SetOptions(60, 30, 10);
    ServiceOptions opts;
    opts.clock = &clock_;
    // Providers given here replace the registered ones, so the fixture's service never runs the
    // real UPnP or NAT-PMP discovery.
    opts.providers = std::vector<DiscoverFunc>{[this](auto renewal, auto timeout) {
      std::lock_guard lock(mu_);
      discoveries_++;
      last_renewal_ = renewal;
      last_timeout_ = timeout;
      return gateways_;
    }};
    opts.on_cycle = [this](int n) { cycles_.Send(n); };
    svc_ = NewService(testID(), cfg_, opts);
  }
  // The serving thread uses the service and the fixture's members, so it must end before they are
  // destroyed. After StopServing the thread is no longer joinable and nothing is left to do.
  void TearDown() override {
    if (serving_.joinable()) {
      svc_->Stop();
      serving_.join();
    }
  }

  // Lease and renewal are in minutes, the timeout in seconds: 60, 30 and 10 reach the gateways and
  // the discovery function as minutes(60), minutes(30) and seconds(10).
  void SetOptions(int lease, int renewal, int timeout) {
    auto o = cfg_->Options();
    o.NATLeaseM = lease;
    o.NATRenewalM = renewal;
    o.NATTimeoutS = timeout;
    ASSERT_FALSE(cfg_->SetOptions(o));
  }
  // Takes effect at the next discovery; a gateway left out of the new list then counts as
  // vanished.
  void SetGateways(std::vector<std::shared_ptr<Device>> g) {
    std::lock_guard lock(mu_);
    gateways_ = std::move(g);
  }
  int Discoveries() {
    std::lock_guard lock(mu_);
    return discoveries_;
  }

  // Registers a local address and records its changes; an empty local text gives an absent IP.
  // While serving, the new mapping waits about a second of fake time, which cannot pass between
  // these two steps, so the subscriber misses no change.
  std::shared_ptr<Mapping> Register(std::string_view local, int port) {
    auto m = svc_->NewMapping(TCP, local.empty() ? IP{} : ip(local), port);
    m->OnChanged([this](Mapping& mapping, const std::vector<Address>& added,
                        const std::vector<Address>& removed) {
      std::lock_guard lock(mu_);
      changes_.push_back({mapping.String(), texts(added), texts(removed)});
    });
    return m;
  }
  std::vector<Change> TakeChanges() {
    std::lock_guard lock(mu_);
    return std::exchange(changes_, {});
  }

  // Starts Serve and waits for its first cycle.
  int Start() {
    serving_ = std::thread([this] { svc_->Serve(); });
    // The serving thread may arm its timer after any single advance, so the zero advance, which
    // lets a due timer fire without moving time, is repeated. The result is tested as an optional,
    // so -1 (nothing due) also counts as a cycle; -2 is kept for failure.
    for (int i = 0; i < 5000; i++) {
      clock_.Advance(std::chrono::nanoseconds(0));
      if (auto n = cycles_.TryRecv()) return *n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "Serve ran no cycle";
    return -2;
  }
  // Moves the clock and waits for the cycle that this fires.
  int Cycle(Clock::Duration d) {
    // d must reach the service's next wake-up: Recv has no time limit, so a shorter step would
    // block the test.
    clock_.Advance(d);
    auto n = cycles_.Recv();
    return n.value_or(-2);
  }
  // Once the thread is joined, no further cycle can add changes, and serving_ is free for another
  // Start; assigning to a std::thread that is still joinable would end the program.
  void StopServing() {
    svc_->Stop();
    serving_.join();
  }

  // The port expected at the given attempt, from 0 to 9, computed by the same function the service
  // uses. The index is not checked.
  int PortFor(int internal, std::string_view gateway, int attempt = 0) {
    return CandidatePorts(testID().Short(), internal, gateway, 10)[attempt];
  }

  // Declared before the service, which keeps using it, so that it is destroyed after the service.
  FakeClock clock_;
  std::shared_ptr<config::Wrapper> cfg_;
  std::shared_ptr<Service> svc_;
  std::thread serving_;
  // Buffered, so the serving thread can post a result while the test is busy with something else.
  Chan<int> cycles_{16};
  // Guards the members below. Tests read last_renewal_ and last_timeout_ without it only after
  // Start, whose receive orders the read after that cycle's write.
  std::mutex mu_;
  std::vector<std::shared_ptr<Device>> gateways_;
  int discoveries_ = 0;
  std::chrono::nanoseconds last_renewal_{}, last_timeout_{};
  std::vector<Change> changes_;
};

// The hash goes into the port seed, so another variant would move every gateway's ports. FNV-1,
// for example, multiplies before the XOR and gives a different value for "a".
TEST(Hash, FNV1a64CheckValues) {
  EXPECT_EQ(Hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Hash("foobar"), 0x85944171f73967e8ULL);
}

TEST(PortRand, FixedSequenceForSeed) {
  // Golden values: any change to the generator changes the ports gateways see after an
  // upgrade, so this sequence must stay the same.
  PortRand r(0);
  std::vector<uint64_t> got;
  for (int i = 0; i < 3; i++) got.push_back(r.Next());
  EXPECT_EQ(got, (std::vector<uint64_t>{11091344671253066420ULL, 13793997310169335082ULL,
                                        1900383378846508768ULL}));

  const std::vector<int> ports =
      CandidatePorts(protocol::ShortID(0x0102030405060708ULL), 22000, "uuid-gw-1", 10);
  EXPECT_EQ(ports,
            (std::vector<int>{24249, 52153, 22959, 22637, 2786, 15944, 17018, 41420, 23000, 7912}));
  for (int p : ports) {
    // The bounds keep out the system ports, 0 to 1023, and port 65535.
    EXPECT_GE(p, 1024);
    EXPECT_LE(p, 65534);
  }
  // The same inputs give the same list; any input changed gives another.
  EXPECT_EQ(CandidatePorts(0x0102030405060708ULL, 22000, "uuid-gw-1", 10), ports);
  EXPECT_NE(CandidatePorts(0x0102030405060708ULL, 22001, "uuid-gw-1", 10), ports);
  EXPECT_NE(CandidatePorts(0x0102030405060708ULL, 22000, "uuid-gw-2", 10), ports);
}

TEST(PortRand, SeedSumWrapsAround) {
  // A short ID near the top of the range plus the port and hash must wrap, not trap.
  auto a = CandidatePorts(protocol::ShortID(~0ULL), 65535, "x", 10);
  // The gateway ID is the same in both calls, so its hash adds the same amount to each seed and
  // only the other two terms matter.
  auto b = CandidatePorts(protocol::ShortID(65535ULL - 1), 0, "x", 10);
  // ~0 + 65535 == 65534 (mod 2^64), so both seeds are equal.
  EXPECT_EQ(a, b);
}

TEST(AddressText, Forms) {
  // The last case is an IPv4-mapped address of 16 bytes: ten zeros, two 0xff, then 10.0.0.1. It
  // must print like the 4-byte form and, below, compare equal to it.
  struct Case {
    Address a;
    std::string want;
  } cases[] = {
      {{ip("203.0.113.5"), 40001}, "203.0.113.5:40001"},
      {{{}, 22000}, "0.0.0.0:22000"},
      {{ip("2001:db8::1"), 22000}, "[2001:db8::1]:22000"},
      {{IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 5}, "10.0.0.1:5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.String(), c.want);

  Mapping m(TCP, {ip("0.0.0.0"), 22000});
  EXPECT_EQ(m.String(), "TCP 0.0.0.0:22000");
  EXPECT_TRUE((Address{ip("10.0.0.1"), 5}).Equal(cases[3].a));
  EXPECT_FALSE((Address{ip("10.0.0.1"), 6}).Equal(cases[3].a));
  // An absent IP does not equal a present one, even with the same port.
  EXPECT_FALSE((Address{{}, 5}).Equal(cases[3].a));
}

TEST_F(ServiceTest, FirstCycleMapsOnEveryGatewayAndNotifies) {
  auto gw1 = std::make_shared<FakeDevice>("gw1", ip("192.168.1.5"), ip("203.0.113.5"));
  auto gw2 = std::make_shared<FakeDevice>("gw2", IP{}, IP{});  // no external address
  SetGateways({gw1, gw2});
  auto m = Register("0.0.0.0", 22000);

  EXPECT_EQ(Start(), 2);
  EXPECT_EQ(last_renewal_, minutes(30));
  EXPECT_EQ(last_timeout_, seconds(10));

  const int p1 = PortFor(22000, "gw1"), p2 = PortFor(22000, "gw2");
  auto r1 = gw1->TakeRequests();
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].internal, 22000);
  EXPECT_EQ(r1[0].external, p1);
  EXPECT_EQ(r1[0].description, "quillmere-" + std::to_string(p1));
  EXPECT_EQ(r1[0].lease, minutes(60));

  const std::string a1 = "203.0.113.5:" + std::to_string(p1);
  const std::string a2 = "0.0.0.0:" + std::to_string(p2);
  auto changes = TakeChanges();
  // Two gateways were acquired in one cycle, yet the subscriber is called once with both
  // addresses.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].mapping, "TCP 0.0.0.0:22000");
  EXPECT_EQ(changes[0].added, texts({{ip("203.0.113.5"), p1}, {{}, p2}}));
  EXPECT_TRUE(changes[0].removed.empty());
  EXPECT_EQ(texts(m->ExternalAddresses()), texts({{ip("203.0.113.5"), p1}, {{}, p2}}));

  auto& log = LogCapture::Get();
  EXPECT_GE(log.Find("New NAT port mapping: external TCP address " + a1 +
                     " to local address 0.0.0.0:22000."),
            0);
  EXPECT_GE(log.Find("Detected 2 NAT devices"), 0);

  // The step equals the renewal interval, so the mapping is due again with 30 of its 60 lease
  // minutes left.
  EXPECT_EQ(Cycle(minutes(30)), 2);
  int detected = 0;
  for (const auto& line : log.Lines()) detected += line.find("Detected") != std::string::npos;
  EXPECT_EQ(detected, 1) << "logged once per Serve";

  // The renewal asks for the same port first and, granted, reports nothing.
  auto renew = gw1->TakeRequests();
  ASSERT_EQ(renew.size(), 1u);
  EXPECT_EQ(renew[0].external, p1);
  EXPECT_TRUE(TakeChanges().empty());
}

TEST_F(ServiceTest, RenewalToNewPortIsOneChangeAfterBothInfoLines) {
  auto gw = std::make_shared<FakeDevice>("gw1", IP{}, ip("203.0.113.5"));
  SetGateways({gw});
  Register("0.0.0.0", 22000);
  Start();
  const int p = PortFor(22000, "gw1");
  // Drops what the first cycle recorded, so that the checks below see the renewal alone.
  TakeChanges();
  gw->TakeRequests();
  LogCapture::Get().Clear();

  gw->RemapTo(40001);
  EXPECT_EQ(Cycle(minutes(30)), 1);
  auto changes = TakeChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_THAT(changes[0].removed, ElementsAre("203.0.113.5:" + std::to_string(p)));
  EXPECT_THAT(changes[0].added, ElementsAre("203.0.113.5:40001"));
  auto& log = LogCapture::Get();
  // The old address is logged as no longer available although the gateway still answers, because a
  // changed port replaces it. Find gives line indexes, so comparing them checks the order.
  const int removing =
      log.Find("Removing NAT port mapping: external TCP address 203.0.113.5:" + std::to_string(p) +
               ", NAT \"gw1\" is no longer available.");
  const int adding = log.Find("New NAT port mapping: external TCP address 203.0.113.5:40001");
  EXPECT_GE(removing, 0);
  EXPECT_GT(adding, removing);

  // The port the gateway chose is the one asked for next time.
  gw->TakeRequests();
  // Zero makes the gateway grant what it is asked again, so the next request shows which port the
  // service remembered.
  gw->RemapTo(0);
  Cycle(minutes(30));
  auto next = gw->TakeRequests();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].external, 40001);
}

TEST_F(ServiceTest, FailedRenewalTriesElevenPortsThenRemoves) {
  auto gw = std::make_shared<FakeDevice>("gw1", IP{}, ip("203.0.113.5"));
  SetGateways({gw});
  Register("0.0.0.0", 22000);
  Start();
  const int p = PortFor(22000, "gw1");
  gw->TakeRequests();
  TakeChanges();

  gw->FailAll(true);
  Cycle(minutes(30));
  auto reqs = gw->TakeRequests();
  ASSERT_EQ(reqs.size(), 11u);
  EXPECT_EQ(reqs[0].external, p);
  // Eleven requests are one renewal of the current port and then the ten candidates. The current
  // port was candidate 0, so it is asked for twice, as reqs[0] and reqs[1].
  for (int i = 0; i < 10; i++) EXPECT_EQ(reqs[i + 1].external, PortFor(22000, "gw1", i));
  auto changes = TakeChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].added.empty());
  EXPECT_THAT(changes[0].removed, ElementsAre("203.0.113.5:" + std::to_string(p)));

  // Next time the gateway is new again: random ports only, no renewal of the old one.
  gw->FailAll(false);
  Cycle(minutes(30));
  reqs = gw->TakeRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].external, PortFor(22000, "gw1", 0));
}

// A gateway names itself (a UPnP device's UUID comes from its answer): every line naming it
// shows the name quoted.
TEST_F(ServiceTest, GatewayIDIsQuotedInEveryLine) {
  // Kept beside the Device list because FailAll is not part of the Device interface.
  std::vector<std::shared_ptr<FakeDevice>> gws;
  std::vector<std::shared_ptr<Device>> devices;
  for (const auto& h : ::qm::testing::HostileTexts()) {
    gws.push_back(std::make_shared<FakeDevice>(h.text, IP{}, ip("203.0.113.5")));
    devices.push_back(gws.back());
  }
  SetGateways(devices);
  Register("0.0.0.0", 22000);
  Start();
  // Refusing every renewal brings out the removal lines, which name the gateway.
  for (auto& gw : gws) gw->FailAll(true);
  Cycle(minutes(30));
  const auto lines = LogCapture::Get().Lines();
  for (const auto& line : lines) EXPECT_TRUE(::qm::testing::OneLine(line)) << line;
  for (const auto& h : ::qm::testing::HostileTexts()) {
    SCOPED_TRACE(h.what);
    EXPECT_GE(LogCapture::Get().Find("NAT " + h.quoted + " is no longer available."), 0);
  }
}

TEST_F(ServiceTest, VanishedGatewayIsRemovedAndNotDueMappingsFollow) {
  auto gw1 = std::make_shared<FakeDevice>("gw1", IP{}, ip("203.0.113.5"));
  SetGateways({gw1});
  auto early = Register("0.0.0.0", 22000);
  Start();
  TakeChanges();
  gw1->TakeRequests();

  // Ten minutes on, a second listener comes; the cycle it causes also serves the first
  // mapping, which is not due: no lease request for it, but the new gateway is acquired and
  // the vanished one is dropped.
  clock_.Advance(minutes(10));
  auto gw2 = std::make_shared<FakeDevice>("gw2", IP{}, ip("198.51.100.7"));
  SetGateways({gw2});
  Register("0.0.0.0", 22001);
  // The new registration brings the wake-up forward to one second from now, long before the first
  // mapping's renewal.
  EXPECT_EQ(Cycle(seconds(1)), 1);
  EXPECT_TRUE(gw1->TakeRequests().empty());
  auto reqs = gw2->TakeRequests();
  ASSERT_EQ(reqs.size(), 2u);
  auto changes = TakeChanges();
  ASSERT_EQ(changes.size(), 2u);
  const std::string old1 = "203.0.113.5:" + std::to_string(PortFor(22000, "gw1"));
  for (const auto& c : changes) {
    if (c.mapping == "TCP 0.0.0.0:22000") {
      EXPECT_THAT(c.removed, ElementsAre(old1));
      EXPECT_THAT(c.added, ElementsAre("198.51.100.7:" + std::to_string(PortFor(22000, "gw2"))));
    } else {
      EXPECT_EQ(c.mapping, "TCP 0.0.0.0:22001");
      EXPECT_TRUE(c.removed.empty());
    }
  }
  EXPECT_GE(LogCapture::Get().Find("Removing NAT port mapping: external TCP address " + old1 +
                                   ", NAT \"gw1\" is no longer available."),
            0);

  // The first mapping's expiry moved with that cycle: 30 minutes from the first cycle
  // nothing is due, so no discovery runs.
  const int before = Discoveries();
  // The last cycle ran at 10 min 1 s, so with a 30-minute renewal both mappings are due at about
  // 40 min 1 s. This wake-up comes at 30 min 1 s and finds nothing due.
  EXPECT_EQ(Cycle(minutes(20)), -1);
  EXPECT_EQ(Discoveries(), before);
  EXPECT_EQ(early->ExternalAddresses().size(), 1u);
}

TEST_F(ServiceTest, GatewayOnAnotherAddressIsSkipped) {
  auto gw = std::make_shared<FakeDevice>("gw1", ip("10.0.0.2"), ip("203.0.113.5"));
  auto same = std::make_shared<FakeDevice>("gw2", ip("192.168.1.5"), ip("203.0.113.6"));
  SetGateways({gw, same});
  auto m = Register("192.168.1.5", 22000);
  Start();
  EXPECT_TRUE(gw->TakeRequests().empty());
  EXPECT_EQ(same->TakeRequests().size(), 1u);
  EXPECT_EQ(m->ExternalAddresses().size(), 1u);
  EXPECT_GE(LogCapture::Get().Find(
                "Skipping \"gw1\" for TCP 192.168.1.5:22000 because of IP mismatch. 192.168.1.5 != "
                "10.0.0.2"),
            0);
}

TEST_F(ServiceTest, StopClearsEveryMappingOnceAndRemoveTwiceIsHarmless) {
  auto gw1 = std::make_shared<FakeDevice>("gw1", ip("192.168.1.5"), ip("203.0.113.5"));
  auto gw2 = std::make_shared<FakeDevice>("gw2", ip("192.168.1.5"), ip("198.51.100.7"));
  SetGateways({gw1, gw2});
  auto mapped = Register("0.0.0.0", 22000);
  auto removed = Register("0.0.0.0", 22001);
  auto unmapped = Register("10.9.9.9", 22002);  // no gateway faces that address
  Start();
  TakeChanges();
  EXPECT_TRUE(unmapped->ExternalAddresses().empty());

  svc_->RemoveMapping(removed);
  auto changes = TakeChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].mapping, "TCP 0.0.0.0:22001");
  EXPECT_TRUE(changes[0].added.empty());
  EXPECT_EQ(changes[0].removed.size(), 2u);
  EXPECT_TRUE(removed->ExternalAddresses().empty());
  svc_->RemoveMapping(removed);
  EXPECT_TRUE(TakeChanges().empty());

  StopServing();
  changes = TakeChanges();
  ASSERT_EQ(changes.size(), 1u) << "a mapping without addresses does not notify";
  EXPECT_EQ(changes[0].mapping, "TCP 0.0.0.0:22000");
  EXPECT_TRUE(changes[0].added.empty());
  EXPECT_EQ(changes[0].removed.size(), 2u);
  EXPECT_TRUE(mapped->ExternalAddresses().empty());

  // Serving again starts over: every mapping is due at once.
  gw1->TakeRequests();
  Start();
  // One request, not two: the mapping on port 22001 was removed and stays forgotten in the new
  // run.
  EXPECT_EQ(gw1->TakeRequests().size(), 1u);
  EXPECT_EQ(mapped->ExternalAddresses().size(), 2u);
}

TEST_F(ServiceTest, NoSubscriberRunsAfterRemoveMapping) {
  auto gw = std::make_shared<GatedDevice>("gw1", IP{}, ip("203.0.113.5"));
  SetGateways({gw});
  auto m = Register("0.0.0.0", 22000);
  serving_ = std::thread([this] { svc_->Serve(); });
  // Start cannot be used here, as it waits for a cycle's result and the closed gate holds the
  // cycle back.
  while (!gw->entered.TryRecv()) {
    clock_.Advance(std::chrono::nanoseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The cycle holds the mapping and waits in the gateway; the registrant goes meanwhile.
  svc_->RemoveMapping(m);
  gw->open.Close();
  // The result counts the gateways found, so it is 1 even though the mapping has gone.
  EXPECT_EQ(cycles_.Recv(), 1);
  EXPECT_TRUE(TakeChanges().empty()) << "a removed mapping's subscriber was called";
  m.reset();
  StopServing();
}

TEST_F(ServiceTest, RemoveMappingWaitsForARunningSubscriber) {
  SetGateways({std::make_shared<FakeDevice>("gw1", IP{}, ip("203.0.113.5"))});
  auto m = svc_->NewMapping(TCP, IP{}, 22000);
  Chan<std::monostate> in_renewal{1}, release;
  std::atomic<int> calls{0};
  std::atomic<bool> removed{false};
  m->OnChanged([&](Mapping&, const std::vector<Address>&, const std::vector<Address>&) {
    // The first call is the cycle's, on the service's task; it takes its time.
    if (calls++ > 0) return;
    in_renewal.TrySend({});
    (void)release.Recv();
    EXPECT_FALSE(removed) << "RemoveMapping returned while its subscriber ran";
  });
  serving_ = std::thread([this] { svc_->Serve(); });
  while (!in_renewal.TryRecv()) {
    clock_.Advance(std::chrono::nanoseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread remover([&] {
    svc_->RemoveMapping(m);
    removed = true;
  });
  // Gives RemoveMapping time to return too early. On a slow machine the check may miss such a
  // return, but it cannot fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removed);
  release.Close();
  remover.join();
  EXPECT_EQ(calls, 2) << "the cycle's call and the removal's, nothing after";
  StopServing();
  EXPECT_EQ(calls, 2);
}

// A supervisor that gave up waiting for a run stuck in a gateway request starts the next run
// (NAT switched off and on again): that run waits for the old one's end, and its own Stop ends
// it.
TEST_F(ServiceTest, StartWaitsForTheLastRunToEnd) {
  auto gw = std::make_shared<GatedDevice>("gw1", IP{}, ip("203.0.113.5"));
  SetGateways({gw});
  Register("0.0.0.0", 22000);
  serving_ = std::thread([this] { svc_->Serve(); });
  while (!gw->entered.TryRecv()) {
    clock_.Advance(std::chrono::nanoseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  svc_->Stop();
  auto second = std::async(std::launch::async, [this] { svc_->Serve(); });
  // Lets the second Serve begin while the first is still held in the gateway.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gw->open.Close();
  serving_.join();
  EXPECT_EQ(cycles_.Recv(), 1);  // the first run's cycle, cut short by its stop
  // The second run serves: its first cycle maps the mapping again.
  int n = -2;
  for (int i = 0; i < 5000 && n == -2; i++) {
    clock_.Advance(std::chrono::nanoseconds(0));
    if (auto got = cycles_.TryRecv()) n = *got;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(n, 1);
  // Needed before the test ends: the future of std::async waits in its destructor until Serve
  // returns.
  svc_->Stop();
  EXPECT_EQ(second.wait_for(seconds(10)), std::future_status::ready);
}

TEST_F(ServiceTest, StopBeforeServeMakesItReturn) {
  svc_->Stop();
  auto done = std::async(std::launch::async, [this] { svc_->Serve(); });
  EXPECT_EQ(done.wait_for(seconds(10)), std::future_status::ready);
  // That stop is used up: the next run serves until stopped.
  EXPECT_EQ(Start(), -1);
}

TEST_F(ServiceTest, NoMappingsNeverDiscovers) {
  EXPECT_EQ(Start(), -1);
  EXPECT_EQ(Cycle(minutes(30)), -1);
  // With no mapping due, the gateways are not looked for, so an idle service causes no discovery
  // traffic.
  EXPECT_EQ(Discoveries(), 0);
  EXPECT_EQ(LogCapture::Get().Find("Detected"), -1);
}

TEST_F(ServiceTest, ZeroRenewalMakesEveryMappingDueAtEachWake) {
  SetOptions(60, 0, 10);
  auto gw = std::make_shared<FakeDevice>("gw1", IP{}, ip("203.0.113.5"));
  SetGateways({gw});
  Register("0.0.0.0", 22000);
  Start();
  EXPECT_EQ(last_renewal_, std::chrono::nanoseconds(0));
  gw->TakeRequests();
  EXPECT_EQ(Cycle(minutes(30)), 1);
  EXPECT_EQ(gw->TakeRequests().size(), 1u);  // renewed, not skipped
}

TEST_F(ServiceTest, TwoGatewaysWithOneIDUseOnlyOne) {
  auto a = std::make_shared<FakeDevice>("same", IP{}, ip("203.0.113.5"));
  auto b = std::make_shared<FakeDevice>("same", IP{}, ip("203.0.113.6"));
  SetGateways({a, b});
  auto m = Register("0.0.0.0", 22000);
  // Gateways are counted by ID, so two devices sharing one count as 1.
  EXPECT_EQ(Start(), 1);
  EXPECT_TRUE(a->TakeRequests().empty()) << "the later device replaces the earlier";
  EXPECT_EQ(b->TakeRequests().size(), 1u);
  EXPECT_EQ(m->ExternalAddresses().size(), 1u);
}

TEST_F(ServiceTest, ServesTheConnectionListenersThroughTheirInterface) {
  auto gw = std::make_shared<FakeDevice>("gw1", IP{}, ip("203.0.113.5"));
  SetGateways({gw});
  auto listeners = ForConnections(svc_);
  EXPECT_EQ(listeners->String(), "nat.Service");
  auto m = listeners->NewMapping("TCP", ip("0.0.0.0"), 22000);
  int calls = 0;
  std::vector<std::string> seen;
  // Captures by reference, as a copy of m inside its own subscriber would keep the mapping alive
  // for good. RemoveMapping below ends the calls before these locals go, while Serve runs on until
  // TearDown.
  m->OnChanged([&] {
    calls++;
    seen.clear();
    for (const auto& a : m->ExternalAddresses()) seen.push_back(Address{a.ip, a.port}.String());
  });
  serving_ = std::thread([&] { listeners->Serve(); });
  for (int i = 0; i < 5000 && !cycles_.TryRecv(); i++) {
    clock_.Advance(std::chrono::nanoseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(seen, ElementsAre("203.0.113.5:" + std::to_string(PortFor(22000, "gw1"))));

  // The subscriber runs inside this call, so calls and seen are up to date when it returns.
  listeners->RemoveMapping(m);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(seen.empty());
  listeners->RemoveMapping(m);
  EXPECT_EQ(calls, 2);
}

TEST(Providers, BothGatewayKindsRegisterWithTheService) {
  // Linking the service brings the UPnP and NAT-PMP providers, which nothing names directly.
  EXPECT_EQ(Providers().size(), 2u);
  const auto facilities = logger::DefaultLogger().Facilities();
  EXPECT_EQ(facilities.at("nat"), "NAT discovery and port mapping");
  EXPECT_EQ(facilities.at("upnp"), "UPnP discovery and port mapping");
  EXPECT_EQ(facilities.at("pmp"), "NAT-PMP discovery and port mapping");
}

}  // namespace
}  // namespace qm::nat
