/*
 * Runs the probes against the real host: /tmp, the loopback interface and short-lived loopback
 * sockets, so no outside network is needed. The ping tests let the kernel choose ports, which
 * avoids collisions with services already running.
 */
#include "osutil/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "du/du.h"

namespace qm::osutil {
namespace {

using namespace std::chrono_literals;

TEST(DiskFreeTest, PercentageMatchesByteCounts) {
  auto u = du::Get("/tmp");
  ASSERT_TRUE(u);
  auto pct = DiskFreePercentage("/tmp");
  ASSERT_TRUE(pct);
  EXPECT_GE(*pct, 0.0);
  EXPECT_LE(*pct, 100.0);
  // The two readings are taken at different moments and other processes may write in between,
  // hence the tolerance of one percentage point.
  EXPECT_NEAR(*pct, 100.0 * static_cast<double>(u->FreeBytes) / static_cast<double>(u->TotalBytes),
              1.0);
  auto bytes = DiskFreeBytes("/tmp");
  ASSERT_TRUE(bytes);
  EXPECT_GT(*bytes, 0);
  EXPECT_TRUE(IsNotExist(DiskFreeBytes("/nonexistent").error()));
  EXPECT_TRUE(IsNotExist(DiskFreePercentage("/nonexistent").error()));
}

TEST(GetLansTest, ListsLoopbackNetworks) {
  auto lans = GetLans();
  ASSERT_TRUE(lans) << lans.error().message();
  bool v4_loopback = false;
  for (const auto& net : *lans) {
    ASSERT_EQ(net.ip.size(), net.mask.size());
    if (net.String() == "127.0.0.1/8") v4_loopback = true;
  }
  EXPECT_TRUE(v4_loopback);
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind picks a free port and getsockname reads back which one.
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The socket never listened and is closed by now, so a connection to this port is refused.
  return ntohs(a.sin_port);
}

TEST(TCPPingTest, ClosedPortIsRefusedQuickly) {
  auto [d, err] = TCPPing("127.0.0.1:" + std::to_string(ClosedPort()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), ECONNREFUSED) << err.message();
  EXPECT_GT(d.count(), 0);
  // Well under the 1-second dial timeout, so a timeout cannot pass for a refusal.
  EXPECT_LT(d, 500ms);
}

TEST(TCPPingTest, OpenPortSucceeds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept is needed: the kernel completes the handshake for connections waiting in the
  // backlog.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto [d, err] =
      GetLatencyForURL("relay://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/?id=abc");
  EXPECT_FALSE(err) << err.message();
  EXPECT_GT(d.count(), 0);
  ::close(fd);
}

TEST(TCPPingTest, UrlErrors) {
  // This URL parses, so its error comes from the dial; the next one already fails in ParseURL.
  auto [d, err] = GetLatencyForURL("relay://127.0.0.1/?id=x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("missing port in address"), std::string::npos) << err.message();

  auto [d2, err2] = GetLatencyForURL("://nothing");
  ASSERT_TRUE(err2);
  EXPECT_EQ(d2.count(), 0);
}

}  // namespace
}  // namespace qm::osutil
