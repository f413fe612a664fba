/*
 * Exercises the discovery client without a network: a fake beacon passes datagrams in and out over
 * channels, and a fake clock moves the announcement and expiry times. The fixture wires these to a
 * client and consumes its first announcement. Deliver returns once the receive task has taken a
 * packet, so a second delivery shows that the first was handled. Packets the client sends must be
 * read with Sent, or its send task stays blocked until the beacon is closed. The last tests call
 * the address filter, the factory and the hex dump directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "discover/announce.h"
#include "discover/local.h"
#include "testing/ids.h"
#include "testing/wait.h"

namespace qm::discover {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A beacon whose network is the test: datagrams are handed in with Deliver, sent ones come out
// of Sent.
class FakeBeacon final : public beacon::Interface {
 public:
  qm::Error Error() override { return {}; }
  std::optional<beacon::recv> Recv() override {
    std::optional<beacon::recv> out;
    // Inside the class a plain Recv would name this method, hence the qualified calls. A closed
    // channel is ready at once and leaves out empty, which is what ends the client's receive task.
    Select({qm::Recv(in_, [&](std::optional<beacon::recv> r) { out = std::move(r); }),
            qm::Recv(closed_, [](auto) {})});
    return out;
  }
  void Send(std::vector<uint8_t> data) override {
    // Blocks until a test calls Sent. The closed_ branch lets the client's destructor join a send
    // task whose packet nobody reads.
    Select({qm::Send(sent_, std::move(data)), qm::Recv(closed_, [](auto) {})});
  }
  void Close() override { closed_.Close(); }
  void Serve() override { stop_.Recv(); }
  void Stop() override { stop_.TrySend(0); }

  // Returns when the receive task has taken the packet, not when it has handled it. Needs a living
  // client, since nothing else would take it.
  void Deliver(std::vector<uint8_t> data, beacon::UDPAddr src) {
    in_.Send(beacon::recv{std::move(data), std::move(src)});
  }
  // The next packet the client sent, waiting up to timeout.
  std::optional<std::vector<uint8_t>> Sent(Clock::Duration timeout = 5s) {
    std::optional<std::vector<uint8_t>> out;
    Select({qm::Recv(sent_, [&](auto d) { out = std::move(d); }), Timeout(timeout)});
    return out;
  }

 private:
  Chan<beacon::recv> in_;
  Chan<std::vector<uint8_t>> sent_;
  Chan<std::monostate> closed_;
  // Room for one value lets a Stop that comes before Serve still end it; with the buffer full, a
  // further Stop is dropped.
  Chan<int> stop_{1};
};

class FixedLister final : public AddressLister {
 public:
  explicit FixedLister(std::vector<std::string> all) : all_(std::move(all)) {}
  std::vector<std::string> AllAddresses() override {
    // The client asks for the addresses on its send task while a test may call Set, so both take
    // the lock.
    std::lock_guard lock(mu_);
    return all_;
  }
  std::vector<std::string> ExternalAddresses() override { return {}; }
  void Set(std::vector<std::string> all) {
    std::lock_guard lock(mu_);
    all_ = std::move(all);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

// Four bytes mark the address as IPv4 for the code under test.
beacon::UDPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port = 21027) {
  return {{a, b, c, d}, port, ""};
}

// The result begins with the four magic bytes, so tests that decode a packet skip them first.
std::vector<uint8_t> packet(const protocol::DeviceID& id, std::vector<std::string> addrs,
                            int64_t instance) {
  return AnnouncementPacket(Announce{id, std::move(addrs), instance});
}

const protocol::DeviceID kMe = testing::Device(0x11);
const protocol::DeviceID kPeer = testing::Device(0x22);

// The client is declared last and so destroyed first: its threads hold references to the clock and
// the logger, which must still exist while they are being joined.
struct Fixture {
  FakeClock clock;
  std::unique_ptr<events::Logger> bus = events::NewLogger();
  std::shared_ptr<events::Subscription> sub = bus->Subscribe(events::DeviceDiscovered);
  std::shared_ptr<FakeBeacon> fake = std::make_shared<FakeBeacon>();
  std::shared_ptr<FixedLister> lister =
      std::make_shared<FixedLister>(std::vector<std::string>{"tcp://0.0.0.0:22000"});
  std::shared_ptr<FinderService> client;

  Fixture() {
    LocalOptions opts;
    opts.clock = &clock;
    opts.events = bus.get();
    // With the fake in place, the address passed below only selects the IPv4 client; no real
    // beacon is made for it.
    opts.beacon_override = fake;
    auto c = NewLocal(kMe, ":21027", lister, opts);
    EXPECT_TRUE(c.has_value());
    client = *c;
    // Reading this packet also frees the send task, which otherwise would stay in Send and answer
    // nothing later on.
    EXPECT_TRUE(fake->Sent().has_value()) << "an announcement goes out at start";
  }
  // Delivers an announcement and waits until the receive task has handled it.
  void Hear(const protocol::DeviceID& id, std::vector<std::string> addrs, int64_t instance,
            beacon::UDPAddr from = v4(192, 0, 2, 7)) {
    fake->Deliver(packet(id, std::move(addrs), instance), from);
    // A second delivery of nothing useful is taken only after the first one was handled.
    fake->Deliver({0, 0}, from);
  }
  // Waits up to 300 ms of real time, so each check that no event comes costs that long.
  std::optional<events::Event> NextEvent() {
    auto ev = sub->Poll(std::chrono::milliseconds(300));
    if (!ev) return std::nullopt;
    return *ev;
  }
};

// On the fake clock: new at 0 s with instance 5, known at 30 s, new at 30 s with instance 6, known
// at 120 s (90 s later), new at 211 s (91 s later). Each hearing restarts the age, including those
// that log no event.
TEST(LocalDiscovery, NewDevicesAreAnnouncedOnceUntilTheyAreStaleOrRestart) {
  Fixture fx;
  fx.Hear(kPeer, {"tcp://:22000", "tcp://0.0.0.0:22000"}, 5);
  auto ev = fx.NextEvent();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Data["device"], kPeer.String());
  // Both spellings are completed with the default sender of Hear. The equal results are both kept;
  // duplicates are not removed.
  EXPECT_EQ(ev->Data["addrs"],
            nlohmann::ordered_json({"tcp://192.0.2.7:22000", "tcp://192.0.2.7:22000"}));
  EXPECT_TRUE(fx.fake->Sent().has_value()) << "a new device gets our announcement at once";

  fx.clock.Advance(30s);
  (void)fx.fake->Sent();  // the periodic one
  fx.Hear(kPeer, {"tcp://:22000"}, 5);
  EXPECT_FALSE(fx.NextEvent().has_value()) << "30 s later it is not new";

  fx.Hear(kPeer, {"tcp://:22000"}, 6);
  EXPECT_TRUE(fx.NextEvent().has_value()) << "another instance ID: it restarted";

  // The replies from here on are not read, so the send task waits in Send. The receive task goes
  // on regardless, because it only tries to hand over its request and does not wait.
  fx.clock.Advance(90s);
  fx.Hear(kPeer, {"tcp://:22000"}, 6);
  EXPECT_FALSE(fx.NextEvent().has_value()) << "exactly 90 s is not yet new";
  fx.clock.Advance(91s);
  fx.Hear(kPeer, {"tcp://:22000"}, 6);
  EXPECT_TRUE(fx.NextEvent().has_value()) << "91 s later it is new again";
}

TEST(LocalDiscovery, LookupAnswersForNinetySeconds) {
  Fixture fx;
  fx.Hear(kPeer, {"tcp://192.0.2.9:22000"}, 1);
  auto res = fx.client->Lookup(kPeer);
  ASSERT_TRUE(res.has_value());
  EXPECT_THAT(*res, ElementsAre("tcp://192.0.2.9:22000"));
  fx.clock.Advance(89s);
  EXPECT_THAT(*fx.client->Lookup(kPeer), ElementsAre("tcp://192.0.2.9:22000"));
  // Now the age is exactly 90 s, and Lookup requires less than that. The answer is an empty list
  // inside a successful result.
  fx.clock.Advance(1s);
  res = fx.client->Lookup(kPeer);
  ASSERT_TRUE(res.has_value()) << "stale is no error";
  EXPECT_THAT(*res, IsEmpty());
  auto all = fx.client->Cache();
  ASSERT_TRUE(all.contains(kPeer)) << "the record stays in the cache";
  EXPECT_TRUE(all[kPeer].found);
  EXPECT_EQ(all[kPeer].instanceID, 1);
}

TEST(LocalDiscovery, OwnAndForeignPacketsRegisterNothing) {
  Fixture fx;
  // This packet is well formed; it is dropped only because its ID is that of the client itself.
  fx.Hear(kMe, {"tcp://192.0.2.1:22000"}, 1);
  fx.fake->Deliver({0x2e, 0xa7, 0xd9}, v4(192, 0, 2, 8));                // short
  fx.fake->Deliver({0x01, 0x02, 0x03, 0x04, 0x05}, v4(192, 0, 2, 8));    // other magic
  fx.fake->Deliver({0x2e, 0xa7, 0xd9, 0x0b, 0x0a, 0x1f}, v4(192, 0, 2, 8));  // undecodable
  // Taken only after the packet before it was handled, so the checks below see the final state.
  fx.fake->Deliver({0, 0}, v4(192, 0, 2, 8));
  EXPECT_FALSE(fx.NextEvent().has_value());
  EXPECT_THAT(fx.client->Cache(), IsEmpty());
  // 200 ms is longer than the 100 ms hold-off, so a reply that had been held back would show up
  // within it.
  EXPECT_FALSE(fx.fake->Sent(200ms).has_value()) << "our own announcement triggers no reply";
}

TEST(LocalDiscovery, OldFormatIsWarnedOncePerSender) {
  // Static, because the log handler is not removed here and may be called after this test has
  // ended. The lock is needed since warnings come from the client's receive task.
  static std::mutex mu;
  static std::vector<std::string> warnings;
  static bool installed = false;
  if (!installed) {
    installed = true;
    logger::DefaultLogger().AddHandler(logger::LevelWarn, [](logger::LogLevel, const std::string& m) {
      std::lock_guard lock(mu);
      if (m.find("Incompatible (v0.13)") != std::string::npos) warnings.push_back(m);
    });
  }
  Fixture fx;
  const std::vector<uint8_t> old = {0x7d, 0x79, 0xbc, 0x40, 0, 0, 0, 0};
  fx.fake->Deliver(old, v4(192, 0, 2, 30, 1000));
  fx.fake->Deliver(old, v4(192, 0, 2, 30, 1000));
  fx.fake->Deliver(old, v4(192, 0, 2, 31, 1000));
  fx.fake->Deliver({0, 0}, v4(192, 0, 2, 31));
  std::lock_guard lock(mu);
  EXPECT_THAT(warnings,
              ElementsAre("Incompatible (v0.13) local discovery packet from 192.0.2.30:1000 - "
                          "upgrade that device to connect",
                          "Incompatible (v0.13) local discovery packet from 192.0.2.31:1000 - "
                          "upgrade that device to connect"));
}

TEST(LocalDiscovery, EverySendCarriesTheCurrentAddressesAndOneInstanceID) {
  Fixture fx;  // the first packet was read by the fixture
  // Changed after the first packet was built; the next one is built only when the ticker fires and
  // must pick up the new list.
  fx.lister->Set({"tcp://0.0.0.0:22001"});
  // The ticker was started before the first packet went out, so this advance is sure to fire it.
  fx.clock.Advance(30s);
  auto second = fx.fake->Sent();
  ASSERT_TRUE(second.has_value());
  // The ticker was re-armed before the second packet was sent, so another 30 s fires it again.
  fx.clock.Advance(30s);
  auto third = fx.fake->Sent();
  ASSERT_TRUE(third.has_value());
  Announce a, b;
  ASSERT_FALSE(a.Unmarshal(std::span(*second).subspan(4)));
  ASSERT_FALSE(b.Unmarshal(std::span(*third).subspan(4)));
  EXPECT_EQ(a.ID, kMe);
  EXPECT_THAT(a.Addresses, ElementsAre("tcp://0.0.0.0:22001"));
  EXPECT_EQ(a.InstanceID, b.InstanceID);
  // The instance ID is drawn as a 63-bit number, which is never negative in an int64_t.
  EXPECT_GE(a.InstanceID, 0);
}

TEST(LocalDiscovery, ABurstOfNewDevicesGetsOneReplyNotOneEach) {
  Fixture fx;
  // Number 17 is 0x11, the client's own ID, so it is dropped as our own and the other 49 devices
  // count as new.
  for (uint8_t i = 1; i <= 50; i++) {
    fx.fake->Deliver(packet(testing::Device(i), {"tcp://192.0.2.1:1"}, 1), v4(192, 0, 2, i));
  }
  // The loop ends after 400 ms without a packet, well past the hold-off. Requests share one flag,
  // so one reply may be waiting in Send while the later requests add up to one more; the upper
  // bound leaves a little room.
  int replies = 0;
  while (fx.fake->Sent(400ms)) replies++;
  EXPECT_GE(replies, 1);
  EXPECT_LE(replies, 3);
}

TEST(LocalDiscovery, CacheIsBounded) {
  Fixture fx;
  // Runs one past the limit: 1001 different IDs, with i spread over two bytes, so 1000 gives 0x03
  // and 0xe8. Each is heard once, so they are stored in the order of i and the ID made from 0 is
  // evicted.
  for (size_t i = 0; i <= kMaxCachedDevices; i++) {
    std::array<uint8_t, 32> b{};
    b[0] = static_cast<uint8_t>(i >> 8);
    b[1] = static_cast<uint8_t>(i);
    b[31] = 0xAA;
    fx.fake->Deliver(packet(protocol::DeviceID(b), {"tcp://192.0.2.1:1"}, 1), v4(192, 0, 2, 1));
  }
  fx.fake->Deliver({0, 0}, v4(192, 0, 2, 1));
  auto all = fx.client->Cache();
  EXPECT_EQ(all.size(), kMaxCachedDevices);
  std::array<uint8_t, 32> first{};
  first[31] = 0xAA;
  EXPECT_FALSE(all.contains(protocol::DeviceID(first))) << "the oldest entry went first";
}

TEST(LocalDiscovery, AddressCompletion) {
  const beacon::UDPAddr from4 = v4(192, 0, 2, 7);
  // One IPv6 sender has a zone and the other has none, to show that a zone is added only when the
  // sender has one.
  const beacon::UDPAddr from6{*dialer::ParseIP("fe80::1"), 21027, "eth0"};
  const beacon::UDPAddr from6g{*dialer::ParseIP("2001:db8::5"), 21027, ""};
  struct Case {
    const char* name;
    std::vector<std::string> in;
    beacon::UDPAddr from;
    std::vector<std::string> want;
  };
  // The order of the results is that of the input. The overlong address has 6 + 260 + 2 = 268
  // bytes, above the limit of 256, and dropping it does not affect the one after it.
  const Case cases[] = {
      {"no host and unspecified host take the sender's IP",
       {"tcp://:22000", "tcp://0.0.0.0:22000"},
       from4,
       {"tcp://192.0.2.7:22000", "tcp://192.0.2.7:22000"}},
      {"a full address is taken verbatim", {"tcp://192.0.2.9:22000"}, from4,
       {"tcp://192.0.2.9:22000"}},
      {"tcp4 without host from an IPv6 sender is dropped", {"tcp4://:22000"}, from6g, {}},
      {"tcp6 without host from an IPv4 sender is dropped", {"tcp6://[::]:22000"}, from4, {}},
      {"tcp4 from an IPv4 sender", {"tcp4://:22000"}, from4, {"tcp4://192.0.2.7:22000"}},
      {"IPv6 sender keeps its zone", {"tcp://[::]:22000"}, from6,
       {"tcp://[fe80::1%25eth0]:22000"}},
      {"host names are kept and never resolved", {"tcp://peer.example:22000"}, from4,
       {"tcp://peer.example:22000"}},
      {"unparsable or portless addresses are dropped",
       {"tcp://[::1", "tcp://192.0.2.1", "%zz", "tcp://192.0.2.1:x"},
       from4,
       {}},
      {"overlong addresses are dropped",
       {"tcp://" + std::string(260, 'a') + ":1", "tcp://b:1"},
       from4,
       {"tcp://b:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acceptedAddresses(c.in, c.from), c.want);
  }
  std::vector<std::string> many;
  // All 40 are usable, with ports 1000 to 1039, so only the limit on the count can reduce them to
  // 32.
  for (int i = 0; i < 40; i++) many.push_back("tcp://192.0.2.1:" + std::to_string(1000 + i));
  EXPECT_EQ(acceptedAddresses(many, from4).size(), kMaxAnnouncedAddresses);
}

TEST(LocalDiscovery, NewLocalNamesAndAddressErrors) {
  LocalOptions opts;
  opts.beacon_override = std::make_shared<FakeBeacon>();
  // Without a lister the client announces no addresses. Its first packet is not read, so its send
  // task waits in Send until the client is destroyed.
  auto v4c = NewLocal(kMe, ":21027", nullptr, opts);
  ASSERT_TRUE(v4c.has_value());
  EXPECT_EQ((*v4c)->String(), "IPv4 local");
  // A client closes its beacon when destroyed and reads packets from it, so the two clients must
  // not share one.
  opts.beacon_override = std::make_shared<FakeBeacon>();
  auto v6c = NewLocal(kMe, "[ff12::8384]:21027", nullptr, opts);
  ASSERT_TRUE(v6c.has_value());
  EXPECT_EQ((*v6c)->String(), "IPv6 local");

  // These two calls pass no beacon, yet open none: both addresses are rejected before one would be
  // made.
  auto noPort = NewLocal(kMe, "21027", nullptr);
  ASSERT_FALSE(noPort.has_value());
  EXPECT_THAT(noPort.error().message(), ::testing::HasSubstr("missing port in address"));
  auto letters = NewLocal(kMe, ":abc", nullptr);
  ASSERT_FALSE(letters.has_value());
  EXPECT_THAT(letters.error().message(), ::testing::HasSubstr("invalid syntax"));
}

TEST(LocalDiscovery, HexDump) {
  std::vector<uint8_t> data;
  // 18 bytes, from A to R, fill one row of 16 and leave 2 for a second, which shows the padding
  // and the offset 0x10.
  for (int i = 0; i < 18; i++) data.push_back(static_cast<uint8_t>('A' + i));
  EXPECT_EQ(hexDump(data),
            "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
            "00000010  51 52                                             |QR|\n");
}

}  // namespace
}  // namespace qm::discover
