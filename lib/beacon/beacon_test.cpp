/*
 * Checks beacons on two levels: the address arithmetic and send rounds run as plain functions fed
 * with chosen addresses and errnos, and whole beacons run on real sockets. A test that serves a
 * beacon gives Serve a thread of its own, exchanges datagrams or reads Error from the test thread,
 * then calls Stop before joining, since the join would otherwise wait on a running Serve. The
 * socket helpers supply ports and raw datagrams, so the reader can be tested without the writer.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "beacon/beacon.h"
#include "beacon/internal.h"
#include "testing/wait.h"
#include "util/unique_fd.h"

namespace qm::beacon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using IP = dialer::IP;

// The parse result is dereferenced unchecked, so s has to be a valid address literal.
IP ip(std::string_view s) { return *dialer::ParseIP(s); }

TEST(Broadcast, BroadcastAddress) {
  struct Case {
    IP addr, mask, want;
  };
  const Case cases[] = {
      {ip("192.168.1.10"), {255, 255, 255, 0}, ip("192.168.1.255")},
      {ip("10.0.0.5"), {255, 0, 0, 0}, ip("10.255.255.255")},
      {ip("192.168.1.10"), {255, 255, 255, 255}, ip("192.168.1.10")},
      // A 4-byte mask on the 16-byte form of an IPv4 address touches the last 4 bytes only.
      {IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 3, 4}, {255, 255, 0, 0},
       IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 255, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(dialer::IPString(bcast(c.addr, c.mask)), dialer::IPString(c.want));
}

TEST(Broadcast, Destinations) {
  const IP m24 = {255, 255, 255, 0}, m8 = {255, 0, 0, 0}, m16 = {255, 255, 0, 0};
  struct Case {
    const char* name;
    std::vector<InterfaceAddr> addrs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"loopback and link-local only",
       {{ip("127.0.0.1"), m8}, {ip("169.254.3.4"), m16}, {ip("::1"), IP(16, 0xff)}},
       {"255.255.255.255"}},
      {"private networks count, in the listed order",
       {{ip("192.168.1.10"), m24}, {ip("127.0.0.1"), m8}, {ip("10.0.0.5"), m8}},
       {"192.168.1.255", "10.255.255.255"}},
      {"IPv6 addresses, masks missing and odd addresses are skipped",
       {{ip("2001:db8::1"), IP(16, 0xff)}, {ip("192.0.2.1"), {}}, {{1, 2}, {255, 255}},
        {ip("224.0.0.1"), m8}, {ip("0.0.0.0"), m8}},
       {"255.255.255.255"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& d : broadcastDestinations(c.addrs)) got.push_back(dialer::IPString(d));
    EXPECT_EQ(got, c.want);
  }
}

TEST(Broadcast, SendRoundOutcomes) {
  const std::vector<IP> dests = {ip("192.168.1.255"), ip("10.255.255.255")};
  struct Case {
    const char* name;
    std::vector<int> errnos;  // per destination
    int sent;
    bool fatal;
    // How many destinations send was called for, which shows whether the round stopped early.
    int tried;
  };
  const Case cases[] = {
      {"all sent", {0, 0}, 2, false, 2},
      {"a temporary error skips one destination", {ENOBUFS, 0}, 1, false, 2},
      {"only temporary errors", {EINTR, ECONNREFUSED}, 0, false, 2},
      {"a time-out ends the round and the writer", {EAGAIN, 0}, 0, true, 1},
      {"a lasting error ends it too", {0, ENETUNREACH}, 1, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t i = 0;
    // The fake answers in call order, so i ends as the number of tries. With {EAGAIN, 0} the round
    // stops at i = 1 and the second errno is never read.
    auto r = internal::broadcastRound(dests, 21027, [&](const IP&) { return c.errnos[i++]; });
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(static_cast<bool>(r.fatal), c.fatal);
    EXPECT_EQ(static_cast<int>(i), c.tried);
  }
}

TEST(Multicast, SendRoundOutcomes) {
  const std::vector<NetInterface> ifaces = {{"lo", 1}, {"eth0", 2}, {"wlan0", 3}};
  // Unlike the broadcast round, a failing interface does not end this one: eth0 fails, yet lo
  // before it and wlan0 after it both count as sent.
  auto one = internal::multicastRound(ifaces, "[ff12::8384]:21027", [](const NetInterface& i) {
    return i.Name == "eth0" ? ENETDOWN : 0;
  });
  EXPECT_EQ(one.sent, 2);
  // All three fail, the first two with ENETDOWN and wlan0 with EPERM, so the message shows that a
  // later error replaces an earlier one.
  auto all = internal::multicastRound(ifaces, "[ff12::8384]:21027", [](const NetInterface& i) {
    return i.Index == 3 ? EPERM : ENETDOWN;
  });
  EXPECT_EQ(all.sent, 0);
  EXPECT_THAT(all.last.message(), HasSubstr("operation not permitted")) << "the third one's error";
}

// A UDP socket bound to a free port of 127.0.0.1 (or [::] for IPv6), without address reuse.
struct Bound {
  // Holds the port for as long as it is open; resetting it frees the port for a beacon.
  util::UniqueFd fd;
  int port = 0;
};
Bound bindFree(int family) {
  Bound b;
  b.fd = util::UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Zeroed, so the address is the wildcard and the port is 0, which makes the kernel choose a free
  // port at bind.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    len = sizeof *sa;
  } else {
    // Keeps the IPv6 socket from taking the same port for IPv4 as well.
    int on = 1;
    ::setsockopt(b.fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    len = sizeof *sa;
  }
  EXPECT_EQ(::bind(b.fd.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  // Reads back the port the kernel chose, as ss still holds 0 until then.
  EXPECT_EQ(::getsockname(b.fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  b.port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return b;
}

int freePort() {
  // The socket closes when b leaves scope, so the beacon can bind the port; nothing reserves the
  // number afterwards.
  Bound b = bindFree(AF_INET);
  return b.port;
}

void sendTo(int port, std::string_view data) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sendto returns the byte count, so data must not be empty: zero bytes sent would fail the
  // check.
  ASSERT_GT(::sendto(fd.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                     sizeof sa),
            0);
}

std::string text(const recv& r) { return std::string(r.data.begin(), r.data.end()); }

// Returns once the beacon's reader delivers what is sent to port, with nothing queued.
void waitReading(Interface& b, int port) {
  std::atomic<bool> got{false};
  std::thread probe([&] {
    // Datagrams that arrive before the reader has bound its socket are lost, so the probe repeats
    // until one gets through.
    while (!got) {
      sendTo(port, "probe");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  (void)b.Recv();
  got = true;
  // The probe thread has to end before the marker is sent, or a late probe could queue up behind
  // it.
  probe.join();
  // Several probes may be waiting by now. Reading up to the marker discards them, so the caller's
  // next Recv sees only its own datagrams.
  sendTo(port, "marker");
  while (text(*b.Recv()) != "marker") {
  }
}

TEST(Broadcast, SendsAndReceivesOverLoopback) {
  const int port = freePort();
  Options opts;
  // Sends to loopback instead of the host's networks, so the beacon's own reader receives what its
  // writer sends.
  opts.destinations = [] { return std::vector<IP>{ip("127.0.0.1")}; };
  auto b = NewBroadcast(port, opts);
  std::thread serving([&] { b->Serve(); });
  waitReading(*b, port);
  std::thread sender([&] { b->Send({'h', 'i'}); });
  auto got = b->Recv();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text(*got), "hi");
  EXPECT_EQ(dialer::IPString(got->src.IP), "127.0.0.1");
  EXPECT_FALSE(b->Error());
  b->Stop();
  serving.join();
}

TEST(Broadcast, OutboxHoldsSixteenAndDropsTheRest) {
  const int port = freePort();
  auto b = NewBroadcast(port);
  std::thread serving([&] { b->Serve(); });
  waitReading(*b, port);
  // Nobody is receiving, so m0 to m15 fill the sixteen places and m16 finds none. The count is
  // exact because waitReading left the queue empty.
  for (int i = 0; i < 17; i++) sendTo(port, "m" + std::to_string(i));
  // Lets the reader take in all seventeen first; an early Recv would free a place for m16.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 16; i++) EXPECT_EQ(text(*b->Recv()), "m" + std::to_string(i));
  // Had m16 only been late, it would come out ahead of this one.
  sendTo(port, "after");
  EXPECT_EQ(text(*b->Recv()), "after") << "the 17th was dropped";
  b->Stop();
  serving.join();
}

// Stop has to end Serve in two states: while the reader cannot bind, and while it waits for a
// datagram.
TEST(Broadcast, HeldPortIsABindErrorAndStopWakesTheServices) {
  Bound held = bindFree(AF_INET);
  auto b = NewBroadcast(held.port);
  std::thread serving([&] { b->Serve(); });
  EXPECT_TRUE(testing::Eventually([&] { return !b->Error().ok(); }));
  EXPECT_THAT(b->Error().message(), HasSubstr("address already in use"));
  b->Stop();
  serving.join();

  // With the port free, a running reader blocked in its read ends on Stop.
  held.fd.Reset();
  auto free = NewBroadcast(held.port);
  std::thread again([&] { free->Serve(); });
  // Time for the reader to bind and block in its read before Stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  free->Stop();
  again.join();
  // Being stopped is not recorded as an error.
  EXPECT_FALSE(free->Error());
}

TEST(Multicast, ReaderErrorComesBeforeTheWriters) {
  Bound held = bindFree(AF_INET6);
  Options opts;
  // An interface that does not exist leaves the writer nothing to send on, so its trouble competes
  // with the reader's bind error.
  opts.interfaces = [] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{{"nope", 999999}}); };
  auto m = NewMulticast("[ff12::8384]:" + std::to_string(held.port), opts);
  std::thread serving([&] { m->Serve(); });
  std::thread sender([&] { m->Send({1}); });
  sender.join();
  EXPECT_TRUE(testing::Eventually([&] { return !m->Error().ok(); }));
  EXPECT_THAT(m->Error().message(), HasSubstr("address already in use"));
  m->Stop();
  serving.join();
}

TEST(Multicast, CloseEndsWaitingSendAndRecv) {
  auto m = NewMulticast("[ff12::8384]:" + std::to_string(freePort()));
  // Not served: a Send would wait for a writer for ever, and Recv for a datagram.
  std::thread sender([&] { m->Send({1}); });
  // Starts with a value, so the final check passes only if Recv really returned nullopt.
  std::optional<recv> got = recv{};
  std::thread receiver([&] { got = m->Recv(); });
  // Gives both threads time to block. Close ends later calls too, so a slow start does not hang
  // the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m->Close();
  sender.join();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

TEST(Beacon, AddressText) {
  EXPECT_EQ((UDPAddr{ip("192.0.2.1"), 21027, ""}).String(), "192.0.2.1:21027");
  EXPECT_EQ((UDPAddr{ip("fe80::1"), 21027, "eth0"}).String(), "[fe80::1%eth0]:21027");
}

}  // namespace
}  // namespace qm::beacon
