// The upgrade options as a user runs them, against a release server and a GUI of our own on
// 127.0.0.1. The program under test is a build that trusts a signing key made for the tests;
// each test runs a copy of it, so the copy can replace itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "daemon_process.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "upgrade/test_server.h"

namespace qm::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using upgrade::testing::TestServer;

const std::string kVersion = QM_TEST_VERSION;

// A version newer than this build's by one patch number.
std::string PatchNewer() {
  auto dot = kVersion.rfind('.');
  return kVersion.substr(0, dot + 1) + std::to_string(std::stoi(kVersion.substr(dot + 1)) + 1);
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class UpgradeCommand : public ::testing::Test {
 protected:
  UpgradeCommand() : releases_(false) {
    fs::create_directories(bin_);
    fs::copy_file(QM_BINARY, exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    original_ = ReadFile(exe_);
    PrepareHome(home_);
    std::string xml = ReadFile(home_ / "config.xml");
    auto open = xml.find("<releasesURL>"), close = xml.find("</releasesURL>");
    xml.replace(open, close - open, "<releasesURL>" + releases_.URL("/releases"));
    WriteFile(home_ / "config.xml", xml);
    private_pem_ = qm::testing::ReadFile(QM_TEST_SIGNING_KEY);
  }

  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                const std::string& binary = "") {
    args.insert(args.end(), {"-home", home_.string()});
    env["HOME"] = home_.string();
    Process p(args, env, binary.empty() ? exe_.string() : binary);
    int status = p.Wait();
    return {status, p.Stdout(), p.Stderr()};
  }
  void Publish(const std::string& tag, const std::string& signed_name = "") {
    upgrade::testing::Publish(releases_, private_pem_, tag, Script(tag), signed_name);
  }
  static std::string Script(const std::string& tag) {
    return "#!/bin/sh\necho this is " + tag + "\n";
  }
  // Runs whatever the executable is now.
  std::string RunExe() {
    Process p({}, {}, exe_.string());
    EXPECT_EQ(p.Wait(), 0);
    return p.Stdout();
  }

  qm::testing::TempDir tmp_{"qm-upgcli"};
  fs::path home_ = fs::path(tmp_.path()) / "home";
  fs::path bin_ = fs::path(tmp_.path()) / "bin";
  fs::path exe_ = bin_ / "quillmere";
  std::string original_;
  std::string private_pem_;
  TestServer releases_;
};

TEST_F(UpgradeCommand, CheckExitsByWhetherANewerReleaseExists) {
  Publish(kVersion);
  RunResult r = Run({"-upgrade-check"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("No upgrade available (current \"" + kVersion + "\" >= latest \"" +
                               kVersion + "\")."));

  Publish(PatchNewer());
  r = Run({"-upgrade-check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Upgrade available (current \"" + kVersion + "\" < latest \"" +
                               PatchNewer() + "\")"));
  EXPECT_EQ(ReadFile(exe_), original_);

  releases_.Set("/releases", {500, "down", ""});
  r = Run({"-upgrade-check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("FATAL: Upgrade:"));
}

// Ctrl-C ends a one-shot command that waits for a release server that never answers.
TEST_F(UpgradeCommand, InterruptEndsACommandWaitingForTheServer) {
  for (const char* opt : {"-upgrade-check", "-upgrade"}) {
    upgrade::testing::SilentServer silent;
    std::string xml = ReadFile(home_ / "config.xml");
    auto open = xml.find("<releasesURL>"), close = xml.find("</releasesURL>");
    xml.replace(open, close - open, "<releasesURL>" + silent.URL("/releases"));
    WriteFile(home_ / "config.xml", xml);
    Process p({opt, "-home", home_.string()}, {{"HOME", home_.string()}}, exe_.string());
    ASSERT_TRUE(silent.WaitConnected(std::chrono::seconds(20))) << opt << p.Stdout() << p.Stderr();
    auto t0 = std::chrono::steady_clock::now();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 128 + SIGINT) << opt << p.Stdout() << p.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << opt;
  }
  {
    upgrade::testing::SilentServer silent;
    Process p({"-upgrade-to=" + silent.URL("/a.zip"), "-home", home_.string()},
              {{"HOME", home_.string()}}, exe_.string());
    ASSERT_TRUE(silent.WaitConnected(std::chrono::seconds(20))) << p.Stdout() << p.Stderr();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 128 + SIGINT) << p.Stdout() << p.Stderr();
  }
}

TEST_F(UpgradeCommand, RefusedWithoutSigningKeyOrWithQMNOUPGRADE) {
  Publish(PatchNewer());
  RunResult plain = Run({"-upgrade-check"}, {}, QM_PLAIN_BINARY);
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.out, HasSubstr("FATAL: Upgrade: upgrade unsupported"));

  for (const char* opt : {"-upgrade", "-upgrade-check"}) {
    RunResult r = Run({opt}, {{"QMNOUPGRADE", "1"}});
    EXPECT_EQ(r.status, 1) << opt;
    EXPECT_THAT(r.out, HasSubstr("FATAL: Upgrade: upgrade unsupported")) << opt;
  }
  EXPECT_EQ(ReadFile(exe_), original_);
}

TEST_F(UpgradeCommand, UpgradeReplacesTheExecutableAndKeepsTheOldOne) {
  // A release signed for another archive name is refused and leaves nothing behind.
  Publish(PatchNewer(), "quillmere-linux-amd64-v99.0.0.zip");
  RunResult r = Run({"-upgrade"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("incorrect signature"));
  EXPECT_EQ(Names(bin_), std::set<std::string>{"quillmere"});
  EXPECT_EQ(ReadFile(exe_), original_);

  Publish(PatchNewer());
  r = Run({"-upgrade"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Upgraded to \"" + PatchNewer() + "\""));
  EXPECT_EQ(Names(bin_), (std::set<std::string>{"quillmere", "quillmere.old"}));
  EXPECT_TRUE(ReadFile(bin_ / "quillmere.old") == original_);
  EXPECT_EQ((fs::status(exe_).permissions() & fs::perms::all),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(RunExe(), "this is " + PatchNewer() + "\n");
}

TEST_F(UpgradeCommand, UpgradeToTakesTheArchiveAtTheURL) {
  const std::string tag = "v9.9.9";
  Publish(tag);
  RunResult r = Run({"-upgrade-to=" + releases_.URL("/missing.zip")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Upgrade:"));

  std::string url = releases_.URL("/dl/" + upgrade::releaseName(tag) + "zip");
  r = Run({"-upgrade-to=" + url});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Upgraded from " + url));
  EXPECT_EQ(RunExe(), "this is " + tag + "\n");
}

// -upgrade while a daemon holds the database hands the upgrade to it through the GUI address
// of the configuration: here a stand-in for the GUI over TLS, whose certificate is the one in
// the configuration directory.
TEST_F(UpgradeCommand, UpgradeThroughTheRunningDaemon) {
  TestServer gui(true);
  Publish(PatchNewer());

  // The daemon must not upgrade itself on its own here; it runs from the copy all the same,
  // so nothing can ever replace the build's executable.
  Process daemon({"-no-restart", "-home", home_.string()},
                 {{"HOME", home_.string()}, {"QMNOUPGRADE", "1"}}, exe_.string());
  ASSERT_TRUE(daemon.WaitFor("My ID: ")) << daemon.Stdout();
  // Its GUI is up (and its own https-cert.pem written) before the files are changed below.
  ASSERT_TRUE(daemon.WaitFor("GUI and API listening on")) << daemon.Stdout();
  for (int i = 0; i < 200 && !fs::exists(home_ / "index-v0.14.0.db"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // The daemon serves its own GUI on the address it started with; the command reads the
  // configuration on disk, which now names the stand-in.
  std::string addr = gui.URL("");
  addr = addr.substr(addr.find("//") + 2);
  std::string xml = ReadFile(home_ / "config.xml");
  auto g = xml.find("<gui ");
  auto tls = xml.find("tls=\"", g);
  xml.replace(tls, xml.find('"', tls + 5) + 1 - tls, "tls=\"true\"");
  auto a = xml.find("<address>", g), ae = xml.find("</address>", g);
  xml.replace(a, ae - a, "<address>" + addr);
  auto k = xml.find("<apikey>", g), ke = xml.find("</apikey>", g);
  ASSERT_NE(k, std::string::npos);
  xml.replace(k, ke - k, "<apikey>k3y-for-test");
  WriteFile(home_ / "config.xml", xml);
  fs::copy_file(gui.ca_file(), home_ / "https-cert.pem", fs::copy_options::overwrite_existing);

  // A proxy in the environment must not carry the API key.
  std::map<std::string, std::string> proxies = {{"https_proxy", "http://127.0.0.1:9"},
                                                {"http_proxy", "http://127.0.0.1:9"},
                                                {"all_proxy", "socks5://127.0.0.1:9"}};
  struct Case {
    TestServer::Answer answer;
    int status;
    std::string says;
  } cases[] = {
      {{200, R"({"ok": "restarting"})", ""}, 4, "Quillmere upgrading"},
      {{200, "", ""}, 2, "no upgrade"},
      {{403, "Forbidden", ""}, 1, "FATAL: Upgrade: Forbidden"},
  };
  for (auto& c : cases) {
    gui.Set("/rest/system/upgrade", c.answer);
    RunResult r = Run({"-upgrade"}, proxies);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Attempting upgrade through running Quillmere..."));
    EXPECT_THAT(r.out, HasSubstr(c.says));
  }
  auto reqs = gui.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (auto& req : reqs) {
    EXPECT_TRUE(req.starts_with("POST /rest/system/upgrade ")) << req;
    EXPECT_THAT(req, HasSubstr("X-API-Key: k3y-for-test\r\n"));
  }
  EXPECT_EQ(ReadFile(exe_), original_);

  // Another certificate in the configuration directory: the GUI is not trusted.
  TestServer impostor(true);
  fs::copy_file(impostor.ca_file(), home_ / "https-cert.pem", fs::copy_options::overwrite_existing);
  RunResult r = Run({"-upgrade"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(gui.Requests().size(), 3u);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
}

// The daemon checks for a release at start when the automatic upgrade interval is positive,
// and replaces its executable with a newer one of the same major version.
TEST_F(UpgradeCommand, DaemonUpgradesItselfAtStart) {
  Publish(PatchNewer());
  {
    Process daemon({"-no-restart", "-home", home_.string()},
                   {{"HOME", home_.string()}, {"QMNOUPGRADE", "1"}}, exe_.string());
    EXPECT_TRUE(daemon.WaitFor("No automatic upgrades; QMNOUPGRADE environment variable defined."))
        << daemon.Stdout();
    ASSERT_TRUE(daemon.WaitFor("My ID: "));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_TRUE(releases_.Requests().empty());
  }

  Process daemon({"-no-restart", "-home", home_.string()}, {{"HOME", home_.string()}},
                 exe_.string());
  ASSERT_TRUE(daemon.WaitFor("Automatically upgraded to version \"" + PatchNewer() +
                             "\". Restarting in 1 minute."))
      << daemon.Stdout();
  EXPECT_EQ(RunExe(), "this is " + PatchNewer() + "\n");
  EXPECT_TRUE(ReadFile(bin_ / "quillmere.old") == original_);
  // A stop that comes first keeps its own exit status.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace qm::clitest
