#include "upgrade/autoupgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "signature/test_keys.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "upgrade/commands.h"
#include "upgrade/test_server.h"
#include "util/format.h"

namespace qm::upgrade {
namespace {

using namespace std::chrono_literals;

class AutoUpgradeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = signature::testing::NewKeyPair(); }

  AutoUpgradeTest() : server_(true) {
    exe_ = dir_ / "quillmere";
    qm::testing::WriteFile(exe_, "old");
    upgrader_ = std::make_unique<Upgrader>(testing::TestOptions(exe_, keys_.public_pem, server_));
    env_.upgrader = upgrader_.get();
    env_.version = "v1.2.3";
    env_.options = [this] {
      config::OptionsConfiguration opts;
      opts.AutoUpgradeIntervalH = interval_h_.load();
      opts.ReleasesURL = releases_url_.empty() ? server_.URL("/releases") : releases_url_;
      return opts;
    };
    env_.bus = &bus_;
    env_.clock = &clock_;
    env_.stop = [this](int code) { exit_code_ = code; };
    env_.cancel = cancel_.get_token();
  }
  ~AutoUpgradeTest() override {
    if (!stopped_) StopTask();
  }
  // Ends the task as the daemon's shut-down does.
  void StopTask() {
    stopped_ = true;
    cancel_.request_stop();
    env_.done.Close();
    if (task_.joinable()) task_.join();
  }

  // Publishes a release whose executable holds its tag; a bad signature on request.
  void Publish(const std::string& tag, bool good_signature = true) {
    testing::Publish(server_, keys_.private_pem, tag, tag, good_signature ? "" : "other.zip");
  }
  // The requests the server took whose first line starts with start.
  size_t RequestsFor(std::string_view start) {
    size_t n = 0;
    for (auto& r : server_.Requests()) n += r.starts_with(start);
    return n;
  }
  size_t ListRequests() { return RequestsFor("GET /releases "); }
  void Start() {
    task_ = std::thread([this] { autoUpgrade(env_); });
    clock_.WaitForPending(1);
    clock_.Advance(0s);  // the first check comes at once
  }
  // Waits (in real time) until pred holds, advancing the fake clock by step each round.
  template <typename P>
  bool Eventually(P pred, Clock::Duration step = Clock::Duration::zero()) {
    for (int i = 0; i < 1000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
      if (step > step.zero()) clock_.Advance(step);
    }
    return pred();
  }
  void Connected(const std::string& name, const std::string& version) {
    bus_.Log(events::DeviceConnected,
             events::Data{{"id", "PEER-ID"}, {"clientName", name}, {"clientVersion", version}});
  }

  static inline signature::testing::KeyPair keys_;
  std::stop_source cancel_;
  std::string releases_url_;  // the test server's list when empty
  bool stopped_ = false;
  qm::testing::TempDir dir_{"qmauto"};
  testing::TestServer server_;
  std::string exe_;
  std::unique_ptr<Upgrader> upgrader_;
  events::Logger bus_;
  FakeClock clock_;
  AutoUpgradeEnv env_;
  std::atomic<int> interval_h_{12};
  std::atomic<int> exit_code_{-1};
  std::thread task_;
};

// The daemon's exit waits for this task: a release server that takes the request and never
// answers must not hold it (the request's own time-out is half an hour).
TEST_F(AutoUpgradeTest, ShutDownCancelsARequestThatHangs) {
  testing::SilentServer silent;
  releases_url_ = silent.URL("/releases");
  Start();
  ASSERT_TRUE(silent.WaitConnected(5s));
  auto t0 = std::chrono::steady_clock::now();
  StopTask();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(exit_code_.load(), -1);
}

TEST_F(AutoUpgradeTest, UpgradesThenAsksForExitFour) {
  Publish("v1.2.4");
  Start();
  ASSERT_TRUE(Eventually([&] { return qm::testing::ReadFile(exe_) == "v1.2.4"; }));
  EXPECT_EQ(exit_code_, -1);  // not before the minute has passed
  ASSERT_TRUE(Eventually([&] { return exit_code_ == kExitUpgrading; }, 10s));
  task_.join();
}

TEST_F(AutoUpgradeTest, OnlyNewerPeersOfTheSameMajorTriggerChecks) {
  Publish("v1.2.3");  // nothing newer to take
  Start();
  ASSERT_TRUE(Eventually([&] { return ListRequests() == 1; }));
  Connected("other", "v1.3.0");
  Connected("quillmere", "v2.0.0");  // major newer
  Connected("quillmere", "v1.2.3");  // equal
  Connected("quillmere", "v1.3.0");  // newer: a check
  ASSERT_TRUE(Eventually([&] { return ListRequests() >= 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ListRequests(), 2u);
  EXPECT_EQ(qm::testing::ReadFile(exe_), "old");
}

TEST_F(AutoUpgradeTest, FailedUpgradeRetriesOneIntervalLater) {
  Publish("v1.2.4", false);
  Start();
  // The archive fetched marks the first attempt as past the point where a good release
  // published from here on could still reach it.
  ASSERT_TRUE(Eventually([&] {
    return ListRequests() == 1 && RequestsFor("GET /dl/") == 1 && clock_.Pending() == 1;
  }));
  clock_.Advance(11h + 59min);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ListRequests(), 1u);
  Publish("v1.2.4");
  clock_.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return qm::testing::ReadFile(exe_) == "v1.2.4"; }));
  EXPECT_EQ(ListRequests(), 2u);
}

TEST_F(AutoUpgradeTest, EndsWhenUnsupportedOrTurnedOff) {
  Publish("v1.2.4");
  interval_h_ = 0;
  Start();
  task_.join();  // returns by itself
  EXPECT_EQ(ListRequests(), 0u);

  interval_h_ = 12;
  Upgrader::Options o = upgrader_->options();
  o.signing_key.clear();
  Upgrader unsupported(o);
  env_.upgrader = &unsupported;
  Start();
  task_.join();
  EXPECT_EQ(qm::testing::ReadFile(exe_), "old");
  EXPECT_EQ(exit_code_, -1);
}

}  // namespace
}  // namespace qm::upgrade
