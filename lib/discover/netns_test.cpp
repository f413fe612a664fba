// Local discovery between two hosts: each side is a thread in a network namespace of its own,
// joined by a veth pair, so broadcasts and multicasts reach exactly the other side. Skipped
// where namespaces cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "discover/local.h"
#include "testing/ids.h"
#include "testing/served.h"
#include "testing/tools.h"

extern char** environ;

namespace qm::discover {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Runs side(0) and side(1) on two threads, each in a new network namespace, with the veth pair
// v0 (10.77.0.1/24) and v1 (10.77.0.2/24) between them. "" or why it could not be set up.
std::string twoHosts(const std::function<void(int)>& side) {
  std::promise<pid_t> tidB;
  std::promise<std::string> readyB, linkedA;
  std::string errA;
  std::thread b([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      tidB.set_value(-1);
      return;
    }
    ::qm::testing::DisableIPv6DAD();
    tidB.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    std::string err = linkedA.get_future().get();
    if (err.empty()) {
      err = ::qm::testing::RunTools({{"ip", "link", "set", "lo", "up"},
                    {"ip", "addr", "add", "10.77.0.2/24", "dev", "v1"},
                    {"ip", "link", "set", "v1", "up"}});
    }
    readyB.set_value(err);
    if (err.empty()) side(1);
  });
  std::thread a([&] {
    const pid_t tid = tidB.get_future().get();
    if (tid < 0 || ::unshare(CLONE_NEWNET) != 0) {
      errA = std::string("cannot make a network namespace: ") + std::strerror(errno);
      if (tid >= 0) linkedA.set_value(errA);
      return;
    }
    ::qm::testing::DisableIPv6DAD();
    errA = ::qm::testing::RunTools({{"ip", "link", "set", "lo", "up"},
                   {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                   {"ip", "link", "set", "v1", "netns", std::to_string(tid)},
                   {"ip", "addr", "add", "10.77.0.1/24", "dev", "v0"},
                   {"ip", "link", "set", "v0", "up"}});
    linkedA.set_value(errA);
    if (errA.empty()) errA = readyB.get_future().get();
    if (errA.empty()) side(0);
  });
  a.join();
  b.join();
  return errA;
}

class FixedLister final : public AddressLister {
 public:
  std::vector<std::string> AllAddresses() override { return {"tcp://0.0.0.0:22000"}; }
  std::vector<std::string> ExternalAddresses() override { return {}; }
};

struct Host {
  std::unique_ptr<events::Logger> bus4 = events::NewLogger(), bus6 = events::NewLogger();
  std::shared_ptr<events::Subscription> sub4 = bus4->Subscribe(events::DeviceDiscovered);
  std::shared_ptr<events::Subscription> sub6 = bus6->Subscribe(events::DeviceDiscovered);
  std::shared_ptr<FinderService> v4, v6;
  std::optional<testing::Served<FinderService>> s4, s6;

  void Start(const protocol::DeviceID& id) {
    s4.reset();
    s6.reset();
    LocalOptions o4, o6;
    o4.events = bus4.get();
    o6.events = bus6.get();
    v4 = *NewLocal(id, ":21027", std::make_shared<FixedLister>(), o4);
    v6 = *NewLocal(id, "[ff12::8384]:21027", std::make_shared<FixedLister>(), o6);
    s4.emplace(v4);
    s6.emplace(v6);
  }
};

// The addresses of the next DeviceDiscovered event for the device. A first announcement may
// go out before the other side listens; the next one comes at the latest 30 s later.
std::vector<std::string> discovered(events::Subscription& sub, const protocol::DeviceID& of) {
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = sub.Poll(500ms);
    if (!ev || ev->Data["device"] != of.String()) continue;
    std::vector<std::string> addrs;
    for (const auto& a : ev->Data["addrs"]) addrs.push_back(a.get<std::string>());
    return addrs;
  }
  return {"(none)"};
}

TEST(LocalDiscoveryNetwork, TwoHostsFindEachOtherAndSeeARestart) {
  const protocol::DeviceID ids[2] = {testing::Device(0xA1), testing::Device(0xB2)};
  Host hosts[2];
  std::vector<std::string> seen4[2], seen6[2], afterRestart;
  std::vector<std::string> lookupA4, lookupA6;
  std::string errs[2];
  std::promise<void> aFound, restarted, aSawRestart;

  std::string setup = twoHosts([&](int side) {
    Host& h = hosts[side];
    const protocol::DeviceID& other = ids[1 - side];
    h.Start(ids[side]);
    seen4[side] = discovered(*h.sub4, other);
    seen6[side] = discovered(*h.sub6, other);
    if (side == 0) {
      auto l4 = h.v4->Lookup(other);
      auto l6 = h.v6->Lookup(other);
      if (l4) lookupA4 = *l4;
      if (l6) lookupA6 = *l6;
      aFound.set_value();
      restarted.get_future().wait();
      afterRestart = discovered(*h.sub4, other);
      aSawRestart.set_value();
    } else {
      aFound.get_future().wait();
      // The other side keeps running; this one comes back with new instance IDs.
      h.Start(ids[1]);
      restarted.set_value();
      aSawRestart.get_future().wait();
    }
    errs[side] = h.v4->Error().message() + h.v6->Error().message();
    h.s4.reset();
    h.s6.reset();
  });
  if (!setup.empty()) GTEST_SKIP() << setup;

  EXPECT_THAT(seen4[0], ::testing::ElementsAre("tcp://10.77.0.2:22000"));
  EXPECT_THAT(seen4[1], ::testing::ElementsAre("tcp://10.77.0.1:22000"));
  for (const auto& seen : {seen6[0], seen6[1]}) {
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0], HasSubstr("tcp://[fe80::")) << "the sender's link-local address";
  }
  EXPECT_THAT(seen6[0][0], HasSubstr("%25v0]:22000")) << "with the zone it was heard on";
  EXPECT_THAT(seen6[1][0], HasSubstr("%25v1]:22000"));
  EXPECT_THAT(lookupA4, ::testing::ElementsAre("tcp://10.77.0.2:22000"));
  EXPECT_EQ(lookupA6, seen6[0]);
  EXPECT_THAT(afterRestart, ::testing::ElementsAre("tcp://10.77.0.2:22000"))
      << "a restart with a new instance ID is a new device";
  EXPECT_EQ(errs[0], "");
  EXPECT_EQ(errs[1], "");
}

}  // namespace
}  // namespace qm::discover
