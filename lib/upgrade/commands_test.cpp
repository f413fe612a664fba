/*
 * Exercises the REST upgrade call and the three commands against local test servers, one acting as
 * the release server and another as the running instance's GUI. The command tests share a fixture
 * whose executable is a small script, so its content tells which release was installed. Failures
 * are collected through the fatal handler and compared along with the exit statuses.
 */
#include "upgrade/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "signature/test_keys.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "upgrade/test_server.h"
#include "util/format.h"

namespace qm::upgrade {
namespace {

using testing::TestServer;

// RawAddress takes host and port without the scheme, so everything through the "//" of the
// server's URL is cut off. The tls flag has to match the kind of server passed in, because the
// scheme is no longer there to tell.
config::GUIConfiguration GUIFor(const TestServer& s, bool tls, std::string key = "secret") {
  config::GUIConfiguration gui;
  gui.Enabled = true;
  std::string url = s.URL("");
  gui.RawAddress = url.substr(url.find("//") + 2);
  gui.RawUseTLS = tls;
  gui.APIKey = std::move(key);
  return gui;
}

TEST(UpgradeViaRest, Answers) {
  // A proxy in the environment must not be used for the local GUI.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  // A request sent to this address would not reach the test servers, so the answers expected below
  // also show that the proxy was bypassed.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  // The third server gets no requests; it supplies a valid certificate that is not the one tls
  // presents.
  TestServer plain(false), tls(true), other(true);
  struct Case {
    const char* name;
    TestServer::Answer answer;
    std::string want;  // "restarting", "none" or the error text
  } cases[] = {
      {"restarting", {200, R"({"ok": "restarting"})", ""}, "restarting"},
      {"empty answer", {200, "", ""}, "none"},
      {"other ok", {200, R"({"ok": "later"})", ""}, "none"},
      {"refusal", {403, "Forbidden\n", ""}, "Forbidden\n"},
      {"server error", {500, "upgrade unsupported\n", ""}, "upgrade unsupported\n"},
  };
  for (auto& c : cases) {
    for (TestServer* s : {&plain, &tls}) {
      s->Set("/rest/system/upgrade", c.answer);
      auto got = upgradeViaRest(GUIFor(*s, s == &tls), tls.ca_file(), std::chrono::seconds(10));
      // Folds the three outcomes into one string, so a refusal's body is compared exactly,
      // including its line break.
      std::string text = got ? (*got ? "restarting" : "none") : got.error().message();
      EXPECT_EQ(text, c.want) << c.name << (s == &tls ? " https" : " http");
    }
  }
  auto reqs = tls.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(reqs.back().starts_with("POST /rest/system/upgrade ")) << reqs.back();
  EXPECT_NE(reqs.back().find("X-API-Key: secret\r\n"), std::string::npos);

  // Over https only this directory's GUI certificate is accepted.
  size_t before = tls.Requests().size();
  // Both calls must fail before any HTTP request goes out: the first in the TLS handshake, the
  // second on reading the certificate file. The unchanged request count shows that the API key was
  // not sent.
  EXPECT_FALSE(upgradeViaRest(GUIFor(tls, true), other.ca_file(), std::chrono::seconds(10)));
  EXPECT_FALSE(upgradeViaRest(GUIFor(tls, true), "/nonexistent", std::chrono::seconds(10)));
  EXPECT_EQ(tls.Requests().size(), before);
  unsetenv("http_proxy");
  unsetenv("https_proxy");
}

// The running version is fixed at v1.2.3, so the tag a test publishes decides whether there is an
// upgrade. Clearing db_free_ plays a daemon that holds the database.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() : releases_(true), gui_(false) {
    exe_ = dir_ / "quillmere";
    qm::testing::WriteFile(exe_, "#!/bin/sh\necho old\n");
    upgrader_ = std::make_unique<Upgrader>(testing::TestOptions(exe_, keys_.public_pem, releases_));
    env_.upgrader = upgrader_.get();
    env_.version = "v1.2.3";
    env_.load_config = [this] {
      config::Configuration cfg;
      cfg.Options.ReleasesURL = releases_.URL("/releases");
      cfg.GUI = GUIFor(gui_, false);
      return cfg;
    };
    env_.lock_database = [this] { return db_free_; };
    // Without a handler the first failing command would end the test process.
    env_.fatal = [this](const Error& err) { failures_.push_back(err.message()); };
  }
  // Runs before the first fixture is constructed, whose upgrader needs the public key.
  static void SetUpTestSuite() { keys_ = signature::testing::NewKeyPair(); }

  void Publish(const std::string& tag) {
    testing::Publish(releases_, keys_.private_pem, tag, "#!/bin/sh\necho " + tag + "\n");
  }
  static inline signature::testing::KeyPair keys_;
  qm::testing::TempDir dir_{"qmupgcmd"};
  TestServer releases_, gui_;
  std::string exe_;
  std::unique_ptr<Upgrader> upgrader_;
  CommandEnv env_;
  bool db_free_ = true;
  std::vector<std::string> failures_;  // the errors the commands ended with
};

TEST_F(CommandTest, Check) {
  Publish("v1.2.3");
  EXPECT_EQ(UpgradeCheckCommand(env_), kExitNoUpgrade);
  Publish("v1.2.4");
  EXPECT_EQ(UpgradeCheckCommand(env_), kExitSuccess);
  EXPECT_EQ(qm::testing::ReadFile(exe_), "#!/bin/sh\necho old\n");  // a check changes nothing
  EXPECT_TRUE(failures_.empty());
  // A failing release list must give status 1, not pass for "no upgrade".
  releases_.Set("/releases", {500, "", ""});
  EXPECT_EQ(UpgradeCheckCommand(env_), kExitError);
  EXPECT_EQ(failures_.size(), 1u);
}

TEST_F(CommandTest, UpgradeItselfOrThroughTheRunningInstance) {
  Publish("v1.2.3");
  EXPECT_EQ(UpgradeCommand(env_), kExitNoUpgrade);

  Publish("v1.3.0");
  db_free_ = false;  // a daemon holds the database
  gui_.Set("/rest/system/upgrade", {200, R"({"ok": "restarting"})", ""});
  EXPECT_EQ(UpgradeCommand(env_), kExitUpgrading);
  // The running instance does the work on this path, so this process must leave the executable
  // alone.
  EXPECT_EQ(qm::testing::ReadFile(exe_), "#!/bin/sh\necho old\n");
  gui_.Set("/rest/system/upgrade", {200, "", ""});
  EXPECT_EQ(UpgradeCommand(env_), kExitNoUpgrade);
  gui_.Set("/rest/system/upgrade", {403, "Forbidden", ""});
  EXPECT_EQ(UpgradeCommand(env_), kExitError);
  // The earlier "no upgrade" answers left nothing here; the refusal alone counts as a failure,
  // with the response body as its text.
  EXPECT_EQ(failures_, std::vector<std::string>{"Forbidden"});

  db_free_ = true;
  EXPECT_EQ(UpgradeCommand(env_), kExitSuccess);
  EXPECT_EQ(qm::testing::ReadFile(exe_), "#!/bin/sh\necho v1.3.0\n");
  // The replaced executable is kept beside the new one.
  EXPECT_TRUE(qm::testing::Exists(exe_ + ".old"));
}

TEST_F(CommandTest, UpgradeToURL) {
  Publish("v2.0.0");
  // A URL given outright may cross a major version: v2.0.0 is installed over v1.2.3.
  std::string url = releases_.URL("/dl/" + releaseName("v2.0.0") + "zip");
  EXPECT_EQ(UpgradeToCommand(env_, releases_.URL("/nothing.zip")), kExitError);
  EXPECT_EQ(UpgradeToCommand(env_, url), kExitSuccess);
  EXPECT_EQ(qm::testing::ReadFile(exe_), "#!/bin/sh\necho v2.0.0\n");
}

}  // namespace
}  // namespace qm::upgrade
