// Two daemons whose only addresses are a relay's meet through a test relay on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_process.h"
#include "relay/testrelay/testrelay.h"
#include "testing/tempdir.h"

namespace qm::clitest {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Checks, from the daemons' output and the relay's own count, that two daemons connect through a
// relay whichever end takes the TLS server's part. OnlyRelay prepares a home with the relay as its
// address and switches relays on, which has to happen before the device IDs are read and the
// devices added. Each pass of the loop has its own relay, homes and processes.
void OnlyRelay(const fs::path& home, const std::string& relay_url) {
  PrepareHome(home, relay_url);
  std::string xml = ReadFile(home / "config.xml");
  ReplaceIn(xml, "<relaysEnabled>false</relaysEnabled>", "<relaysEnabled>true</relaysEnabled>");
  WriteFile(home / "config.xml", xml);
}

TEST(RelayDaemons, ConnectThroughTheRelayInBothTLSRoles) {
  for (bool dialer_is_server : {false, true}) {
    SCOPED_TRACE(dialer_is_server ? "dialler is the TLS server" : "listener is the TLS server");
    // Declared before the homes and processes, so it is destroyed after them and outlives both
    // daemons.
    relay::testrelay::TestRelay relay(
        {.requester_is_server = dialer_is_server, .invitation_address = {}});
    qm::testing::TempDir a, b;
    OnlyRelay(a.path(), relay.URL());
    OnlyRelay(b.path(), relay.URL());
    const std::string idA = DeviceIDOf(a.path()), idB = DeviceIDOf(b.path());
    ASSERT_EQ(idA.size(), 63u);
    // Only B dials: A knows no address of B.
    AddDevice(a.path(), idB, "beta", "dynamic");
    AddDevice(b.path(), idA, "alpha", relay.URL());

    auto start = [](const fs::path& home) {
      return std::make_unique<Process>(
          std::vector<std::string>{"-no-restart", "-home", home.string()},
          std::map<std::string, std::string>{{"HOME", home.string()}});
    };
    auto da = start(a.path());
    ASSERT_TRUE(da->WaitFor("Joined relay relay://127.0.0.1:")) << da->Stdout();
    // B starts only once A has joined, so that A is already at the relay when B dials.
    auto db = start(b.path());
    EXPECT_TRUE(da->WaitFor("Established secure connection to " + idB)) << da->Stdout();
    EXPECT_TRUE(db->WaitFor("Established secure connection to " + idA)) << db->Stdout();
    EXPECT_THAT(da->Stdout(), HasSubstr("(Relay (Server))"));
    EXPECT_THAT(db->Stdout(), HasSubstr("(Relay (Client))"));
    // One paired session shows that both ends report the same relayed connection and that no
    // second one was made.
    EXPECT_EQ(relay.SessionsPaired(), 1);

    da->Signal(SIGTERM);
    db->Signal(SIGTERM);
    EXPECT_EQ(da->Wait(), 0) << da->Stdout() << da->Stderr();
    EXPECT_EQ(db->Wait(), 0) << db->Stdout() << db->Stderr();
  }
}

}  // namespace
}  // namespace qm::clitest
