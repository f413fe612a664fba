// Two daemons that know each other only as "dynamic" find each other by local discovery and
// connect. Each runs in a network namespace of its own, joined to the other by a veth pair, so
// their broadcasts and multicasts reach exactly each other. Skipped where namespaces cannot be
// made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>

#include <fstream>
#include <future>

#include "daemon_process.h"
#include "testing/tools.h"

namespace qm::clitest {
namespace {

namespace fs = std::filesystem;

struct Home {
  fs::path dir;
  std::string id;
};

// The process ID in the path keeps parallel test runs apart, and a leftover directory of the same
// name is cleared first. Both homes can listen on the fixed port 22000 because each daemon runs in
// its own network namespace.
Home makeHome(const std::string& name) {
  Home h;
  h.dir = fs::temp_directory_path() / ("qm-disco-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(h.dir);
  fs::create_directories(h.dir);
  PrepareHome(h.dir, "tcp://0.0.0.0:22000");
  std::string xml = ReadFile(h.dir / "config.xml");
  // PrepareHome switched local discovery off; this test depends on it.
  ReplaceIn(xml, "<localAnnounceEnabled>false</localAnnounceEnabled>",
            "<localAnnounceEnabled>true</localAnnounceEnabled>");
  // The replaced range stops before the closing tag, so only the opening tag and its value are
  // rewritten.
  auto pos = xml.find("<reconnectionIntervalS>");
  if (pos != std::string::npos) {
    auto end = xml.find("</reconnectionIntervalS>", pos);
    xml.replace(pos, end - pos, "<reconnectionIntervalS>5");
  }
  WriteFile(h.dir / "config.xml", xml);
  h.id = DeviceIDOf(h.dir);
  return h;
}

TEST(DiscoveryPair, DaemonsConnectFromDynamicAddressesAlone) {
  Home a = makeHome("a"), b = makeHome("b");
  // DeviceIDOf returns an empty string when it finds no device entry, which would make the later
  // log searches meaningless.
  ASSERT_EQ(a.id.size(), 63u);
  AddDevice(a.dir, b.id, "beta", "dynamic");
  AddDevice(b.dir, a.id, "alpha", "dynamic");

  std::string skip;
  std::string outA, outB;
  bool connectedA = false, connectedB = false;
  int statusA = -1, statusB = -1;
  // The hand-over runs tidB, linked, readyB, doneA. Each side must fulfil its promise on failure
  // too, or the other thread blocks forever.
  std::promise<pid_t> tidB;
  std::promise<std::string> linked, readyB;
  std::promise<void> doneA;

  // unshare moves only the calling thread, and a process spawned from that thread starts in its
  // namespace.
  std::thread hostB([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      tidB.set_value(-1);
      return;
    }
    ::qm::testing::DisableIPv6DAD();
    // The thread ID, not the process ID, because the main thread stays in the original namespace.
    tidB.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    // v1 does not exist in this namespace until the other thread has moved it here.
    std::string err = linked.get_future().get();
    if (err.empty()) {
      err = ::qm::testing::RunTools({{"ip", "link", "set", "lo", "up"},
                      {"ip", "addr", "add", "10.78.0.2/24", "dev", "v1"},
                      {"ip", "link", "set", "v1", "up"}});
    }
    readyB.set_value(err);
    if (!err.empty()) return;
    Process d({"-no-restart", "-home", b.dir.string()}, {{"HOME", b.dir.string()}});
    connectedB = d.WaitFor("Established secure connection to " + a.id, std::chrono::seconds(60));
    // B stays up until A has finished looking for the connection in its own output.
    doneA.get_future().wait();
    d.Signal(SIGTERM);
    statusB = d.Wait();
    outB = d.Stdout();
  });
  std::thread hostA([&] {
    const pid_t tid = tidB.get_future().get();
    if (tid < 0 || ::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
      // With a negative tid the other thread has already returned and nobody waits on linked.
      if (tid >= 0) linked.set_value(skip);
      return;
    }
    ::qm::testing::DisableIPv6DAD();
    skip = ::qm::testing::RunTools({{"ip", "link", "set", "lo", "up"},
                     {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                     {"ip", "link", "set", "v1", "netns", std::to_string(tid)},
                     {"ip", "addr", "add", "10.78.0.1/24", "dev", "v0"},
                     {"ip", "link", "set", "v0", "up"}});
    linked.set_value(skip);
    if (skip.empty()) skip = readyB.get_future().get();
    if (!skip.empty()) {
      doneA.set_value();
      return;
    }
    Process d({"-no-restart", "-home", a.dir.string()}, {{"HOME", a.dir.string()}});
    connectedA = d.WaitFor("Established secure connection to " + b.id, std::chrono::seconds(60));
    d.Signal(SIGTERM);
    statusA = d.Wait();
    outA = d.Stdout();
    doneA.set_value();
  });
  // Joining comes before any check: the results are plain variables written by the threads.
  hostA.join();
  hostB.join();
  fs::remove_all(a.dir);
  fs::remove_all(b.dir);
  if (!skip.empty()) GTEST_SKIP() << skip;

  EXPECT_TRUE(connectedA) << outA;
  EXPECT_TRUE(connectedB) << outB;
  EXPECT_EQ(statusA, 0) << outA;
  EXPECT_EQ(statusB, 0) << outB;
}

}  // namespace
}  // namespace qm::clitest
