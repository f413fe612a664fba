/*
 * Checks the report's contents, its encoding, the speed benchmark and the sending service. The
 * golden-file test goes through StableReport, which overwrites the figures that vary by machine so
 * that the encoded text can be compared exactly. ReportingTest joins a local TLS server, a
 * FakeClock and a log recorder to one configuration; its tests change options or drive the
 * service, then look at the received requests and the log. Since time is faked, a test waits until
 * the service has armed its timer before advancing the clock, or the timer would start from the
 * later time and not be due.
 */
#include "usage_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "quillmere.h"
#include "testing/files.h"
#include "testing/ids.h"
#include "testing/tempdir.h"
#include "testing/wait.h"
#include "upgrade/test_server.h"
#include "upgrade/version.h"

namespace qm::cmd {
namespace {

using ::testing::HasSubstr;
constexpr int64_t MiB = 1 << 20;

const protocol::DeviceID kOwn = qm::testing::Device(1);

config::Configuration Base() { return config::New(kOwn); }

config::DeviceConfiguration Device(uint8_t b, std::vector<std::string> addrs,
                                   protocol::Compression comp, std::string certName,
                                   bool introducer) {
  config::DeviceConfiguration d;
  d.DeviceID = qm::testing::Device(b);
  d.Addresses = std::move(addrs);
  d.Compression = comp;
  d.CertName = std::move(certName);
  d.Introducer = introducer;
  return d;
}

config::FolderConfiguration Folder(const std::string& id, int rescan) {
  auto f = config::NewFolderConfiguration(id, "/srv/" + id);
  f.RescanIntervalS = rescan;
  return f;
}

// The report with the figures of this machine and build checked and then replaced by fixed
// ones, encoded as it is posted.
std::string StableReport(config::Configuration cfg, const std::map<std::string, db::Counts>& sizes) {
  // prepare returns an Error, which converts to false on success.
  EXPECT_FALSE(cfg.prepare(kOwn));
  qm::testing::TempDir dir("qmreport");
  auto w = config::Wrap(dir / "config.xml", std::move(cfg));
  // A folder without an entry in sizes reports zero counts, as folder "c" does in the folders
  // case.
  nlohmann::json r = reportData(*w, [&](const std::string& folder) {
    auto it = sizes.find(folder);
    return it == sizes.end() ? db::Counts{} : it->second;
  });
  EXPECT_EQ(r.value("version", ""), Version);
  EXPECT_EQ(r.value("longVersion", ""), LongVersion);
  EXPECT_EQ(r.value("platform", ""),
            std::string(upgrade::OSWord()) + "-" + std::string(upgrade::ArchWord()));
  double perf = r.value("sha256Perf", -1.0);
  EXPECT_GT(perf, 0);
  // The speed was cut to hundredths, so 100 times it must be a whole number apart from
  // floating-point error.
  EXPECT_NEAR(perf * 100, std::round(perf * 100), 1e-6) << "more than two decimals: " << perf;
  EXPECT_GT(r.value("memorySize", int64_t{0}), 0);
  EXPECT_GE(r.value("numCPU", 0), 1);
  EXPECT_TRUE(r["memoryUsageMiB"].is_number_unsigned());
  r["version"] = "VERSION";
  r["longVersion"] = "LONGVERSION";
  r["platform"] = "PLATFORM";
  r["sha256Perf"] = 1.5;
  r["memorySize"] = 4096;
  r["numCPU"] = 4;
  r["memoryUsageMiB"] = 7u;
  return encodeReport(r);
}

std::string Golden(const std::string& name) {
  return qm::testing::ReadFile(std::string(QM_TESTDATA) + "/" + name);
}

TEST(ReportData, FixtureConfigurationsMatchTheirGoldenReports) {
  struct Case {
    const char* golden;
    config::Configuration cfg;
    std::map<std::string, db::Counts> sizes;
  };
  std::vector<Case> cases;

  // A fresh configuration: no folders, only this device with its "dynamic" address.
  cases.push_back({"report-fresh.json", Base(), {}});

  {  // Devices, announce servers, rate limits, and text that needs escaping.
    auto cfg = Base();
    // The certificate name "quillmere" is the one deviceUses does not count as custom, so of the
    // two added devices just the next one raises customCertName. Together they add 1 to
    // dynamicAddr and 3 to staticAddr.
    cfg.Devices.push_back(Device(2, {"dynamic", "tcp://a", "tcp://b"}, protocol::CompressAlways,
                                 "quillmere", true));
    cfg.Devices.push_back(
        Device(3, {"tcp://192.0.2.1:22000"}, protocol::CompressNever, "custom.example", false));
    // Two of these are default names and one is a URL, so announce gives defaultServersDNS 2 and
    // otherServers 1.
    cfg.Options.GlobalAnnServers =
        std::vector<std::string>{"default", "default-v6", "https://disco.example/v2/"};
    cfg.Options.LocalAnnEnabled = false;
    // One limit above zero is enough for usesRateLimit. The zero interval below turns
    // upgradeAllowedAuto off whatever noUpgrade says.
    cfg.Options.MaxSendKbps = 100;
    cfg.Options.AutoUpgradeIntervalH = 0;
    cfg.Options.URUniqueID = "a<b>&c";
    cases.push_back({"report-devices.json", cfg, {}});
  }

  {  // Folders: sizes, counted settings and versioners, one of a type of its own.
    auto cfg = Base();
    auto a = Folder("a", 60);
    a.Type = config::FolderTypeReadOnly;
    a.IgnorePerms = true;
    a.Versioning.Type = "simple";
    auto b = Folder("b", 3600);
    b.AutoNormalize = true;
    b.IgnoreDelete = true;
    // This type has no seeded counter, so the report gains a "customVersioning" key with the value
    // 1.
    b.Versioning.Type = "custom";
    auto c = Folder("c", 10);
    c.Versioning.Type = "trashcan";
    // The rescan intervals 60, 3600 and 10 must come out sorted as 10, 60, 3600.
    cfg.Folders = {a, b, c};
    // "a" is the largest: 3 MiB less one byte counts as 2.
    std::map<std::string, db::Counts> sizes = {
        {"a", {.Files = 10, .Bytes = 3 * MiB - 1}},
        {"b", {.Files = 5, .Bytes = 2 * MiB}},
    };
    // The totals are 15 files and 5 MiB less one byte, so totMiB is 4, while the largest folder
    // gives 10 files and 2 MiB.
    cases.push_back({"report-folders.json", cfg, sizes});
  }

  for (auto& c : cases) {
    EXPECT_EQ(StableReport(c.cfg, c.sizes), Golden(c.golden)) << c.golden;
  }
}

// The addresses pass through the configuration, so "default" is expanded before relays() counts:
// the first case finds the pool once and one explicit relay. The last address starts with
// "dynamic+http" but is not the default pool, so it counts as another server.
TEST(ReportData, RelaysCountTheExpandedListenAddresses) {
  struct Case {
    std::vector<std::string> listen;
    nlohmann::json want;
  } cases[] = {
      {{"default", "relay://192.0.2.9:22067"},
       {{"defaultServers", 1}, {"otherServers", 1}, {"enabled", true}}},
      {{"tcp://0.0.0.0:22001", "quic://0.0.0.0:22001"},
       {{"defaultServers", 0}, {"otherServers", 0}, {"enabled", false}}},
      {{"dynamic+https://relays.example/endpoint"},
       {{"defaultServers", 0}, {"otherServers", 1}, {"enabled", true}}},
  };
  qm::testing::TempDir dir("qmrelays");
  for (auto& c : cases) {
    auto cfg = Base();
    cfg.Options.ListenAddresses = c.listen;
    ASSERT_FALSE(cfg.prepare(kOwn));
    auto w = config::Wrap(dir / "config.xml", cfg);
    auto r = reportData(*w, [](const std::string&) { return db::Counts{}; });
    EXPECT_EQ(r["relays"], c.want) << c.listen[0];
  }
}

TEST(ReportData, UpgradeSwitchesFollowQMNOUPGRADE) {
  qm::testing::TempDir dir("qmnoupg");
  auto w = config::Wrap(dir / "config.xml", Base());
  auto none = [](const std::string&) { return db::Counts{}; };
  // reportData reads this global on each call, so one configuration can give both results. The
  // order of the two reports also leaves it false for later tests.
  noUpgrade = true;
  auto off = reportData(*w, none);
  noUpgrade = false;
  auto on = reportData(*w, none);
  EXPECT_EQ(off["upgradeAllowedManual"], false);
  EXPECT_EQ(off["upgradeAllowedAuto"], false);
  EXPECT_EQ(on["upgradeAllowedManual"], true);
  EXPECT_EQ(on["upgradeAllowedAuto"], true);  // the default interval is 12 h
}

// Keys sort by byte value, so "Upper" (U is 0x55) comes before "list" (l is 0x6C). A newline
// inside a value is written as a backslash and n, which leaves the closing "\n" as the one real
// line break.
TEST(EncodeReport, SortedOneLineWithHTMLCharactersEscaped) {
  struct Case {
    nlohmann::json in;
    std::string want;
  } cases[] = {
      {{{"b", 1}, {"a", {{"z", 1}, {"y", "<&>"}}}},
       "{\"a\":{\"y\":\"\\u003c\\u0026\\u003e\",\"z\":1},\"b\":1}\n"},
      {{{"s", "line\xE2\x80\xA8sep\xE2\x80\xA9"}}, "{\"s\":\"line\\u2028sep\\u2029\"}\n"},
      // Bytes that are not UTF-8 are replaced instead of failing the report.
      {{{"s", std::string("bad\xFF")}}, "{\"s\":\"bad\xEF\xBF\xBD\"}\n"},
      {{{"list", nullptr}, {"Upper", "x\ny"}}, "{\"Upper\":\"x\\ny\",\"list\":null}\n"},
  };
  for (auto& c : cases) EXPECT_EQ(encodeReport(c.in), c.want);
}

TEST(CpuBench, BestRunInMiBPerSecondWithTwoDecimals) {
  // With no runs the maximum keeps its starting value of 0.
  EXPECT_EQ(cpuBench(0, std::chrono::milliseconds(10)), 0);
  double v = cpuBench(3, std::chrono::milliseconds(20));
  EXPECT_GT(v, 0);
  EXPECT_NEAR(v * 100, std::round(v * 100), 1e-6);
  auto mem = memorySize();
  ASSERT_TRUE(mem);
  EXPECT_GT(*mem, 64 * MiB);
}

// A usage-report endpoint on 127.0.0.1 over TLS, and a configuration that posts to it.
class ReportingTest : public ::testing::Test {
 protected:
  ReportingTest() : server_(true) {
    server_.Set("/newdata", {200, "", ""});
    auto cfg = Base();
    cfg.Options.URURL = server_.URL("/newdata");
    cfg.Options.URInitialDelayS = 60;
    cfg.Options.URUniqueID = "UNIQUEID";
    cfg_ = config::Wrap(dir_ / "config.xml", cfg);
    // Copies of settings_ made later still point to this one clock, so advancing clock_ moves the
    // timer of whichever service a test starts.
    settings_.clock = &clock_;
    settings_.ca_file = server_.ca_file();
  }
  ~ReportingTest() override {
    // Unsubscribe first, so that no later commit goes to a manager about to be destroyed. mgr_ is
    // declared last and so destroyed first among the members, while the clock and server its
    // service uses still exist.
    if (mgr_) cfg_->Unsubscribe(mgr_.get());
    cfg_->Stop();
  }
  void SetAccepted(int v) {
    // Start from the current options so that the URL, delay and ID set by the fixture are kept.
    auto opts = cfg_->Options();
    opts.URAccepted = v;
    ASSERT_FALSE(cfg_->SetOptions(opts));
  }
  std::vector<std::string> Posts() {
    std::vector<std::string> out;
    // The space after the path in the prefix makes the whole path match, not just its beginning.
    for (auto& r : server_.Requests())
      if (r.starts_with("POST /newdata ")) out.push_back(r);
    return out;
  }
  int Logged(const std::string& text) {
    int n = 0;
    for (auto& line : rec_->Since({})) n += line.Message.starts_with(text);
    return n;
  }
  static db::Counts NoSizes(const std::string&) { return {}; }

  qm::testing::TempDir dir_{"qmur"};
  upgrade::testing::TestServer server_;
  std::shared_ptr<config::Wrapper> cfg_;
  FakeClock clock_;
  UsageReportSettings settings_;
  std::shared_ptr<logger::Recorder> rec_ = logger::NewRecorder(l, logger::LevelInfo, 1000, 0);
  std::shared_ptr<usageReportingManager> mgr_;
};

TEST_F(ReportingTest, ManagerRunsTheServiceOnlyWhileAccepted) {
  mgr_ = newUsageReportingManager(cfg_, NoSizes, settings_);
  EXPECT_FALSE(mgr_->Running());
  EXPECT_THAT(mgr_->String(), ::testing::StartsWith("usageReportingManager@0x"));

  SetAccepted(2);
  ASSERT_TRUE(qm::testing::Eventually([&] { return Logged("Starting usage reporting") == 1; }));
  EXPECT_TRUE(mgr_->Running());
  SetAccepted(3);  // still accepted: the running service is left alone
  SetAccepted(1);
  // CommitConfiguration holds the manager's mutex through the shutdown and Running() takes the
  // same one, so once this is false the "Stopping" line has been logged and can be counted below.
  ASSERT_TRUE(qm::testing::Eventually([&] { return !mgr_->Running(); }));
  EXPECT_EQ(Logged("Starting usage reporting"), 1);
  EXPECT_EQ(Logged("Stopping usage reporting"), 1);

  SetAccepted(2);
  ASSERT_TRUE(qm::testing::Eventually([&] { return Logged("Starting usage reporting") == 2; }));
  EXPECT_TRUE(mgr_->Running());
  EXPECT_TRUE(Posts().empty());  // the initial delay has not passed on the fake clock
}

TEST_F(ReportingTest, AcceptedAtStartPostsAfterTheDelayAndThenDaily) {
  SetAccepted(2);
  mgr_ = newUsageReportingManager(cfg_, NoSizes, settings_);
  // No waiting is needed, because newUsageReportingManager commits the current configuration
  // itself before it returns.
  EXPECT_TRUE(mgr_->Running());
  clock_.WaitForPending(1);
  // The two steps add up to the fixture's initial delay of 60 s.
  clock_.Advance(std::chrono::seconds(59));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(qm::testing::Eventually([&] { return Posts().size() == 1; }));
  std::string req = Posts()[0];
  EXPECT_THAT(req, HasSubstr("Content-Type: application/json\r\n"));
  // The first empty line ends the headers; the 4 skips its "\r\n\r\n".
  std::string body = req.substr(req.find("\r\n\r\n") + 4);
  ASSERT_TRUE(body.ends_with("}\n"));
  EXPECT_EQ(body.find('\n'), body.size() - 1);  // one line
  auto doc = nlohmann::json::parse(body);
  EXPECT_EQ(doc["urVersion"], 2);
  EXPECT_EQ(doc["uniqueID"], "UNIQUEID");

  // The next one comes a day later, and an answer of any status counts as delivered.
  server_.Set("/newdata", {500, "nope", ""});
  clock_.WaitForPending(1);
  clock_.Advance(std::chrono::hours(23));
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(qm::testing::Eventually([&] { return Posts().size() == 2; }));
  // A timer armed again shows that sendUsageReport has returned, so a failure would be in the log
  // by now. Without this wait the count below could be taken too early.
  clock_.WaitForPending(1);
  EXPECT_EQ(Logged("Usage report:"), 0);
}

TEST_F(ReportingTest, CertificateIsCheckedUnlessPostingInsecurely) {
  UsageReportSettings untrusted = settings_;
  untrusted.ca_file = "";  // the system's roots do not know the test server
  // The service is called directly, without Serve or a manager, so no timer is involved.
  usageReportingService svc(cfg_, NoSizes, untrusted);
  Error err = svc.sendUsageReport();
  ASSERT_TRUE(err);
  // The TLS handshake fails before any request is sent, so the server has seen no POST.
  EXPECT_TRUE(Posts().empty());

  auto opts = cfg_->Options();
  opts.URPostInsecurely = true;
  ASSERT_FALSE(cfg_->SetOptions(opts));
  // The same service object follows the changed option, because each report reads the options
  // again.
  EXPECT_FALSE(svc.sendUsageReport());
  EXPECT_FALSE(svc.sendUsageReport());
  EXPECT_EQ(Posts().size(), 2u);
}

TEST_F(ReportingTest, FailedReportIsLoggedAndRetriedNextDay) {
  auto opts = cfg_->Options();
  opts.URURL = "https://127.0.0.1:1/newdata";  // nothing listens there
  opts.URInitialDelayS = 0;
  ASSERT_FALSE(cfg_->SetOptions(opts));
  usageReportingService svc(cfg_, NoSizes, settings_);
  std::thread serving([&] { svc.Serve(); });
  clock_.WaitForPending(1);
  // Advancing by zero fires a timer that is due now without reaching the one for the next day.
  clock_.Advance(std::chrono::seconds(0));
  ASSERT_TRUE(qm::testing::Eventually([&] {
    for (auto& line : rec_->Since({}))
      if (line.Message.starts_with("Usage report: ")) return true;
    return false;
  }));
  clock_.WaitForPending(1);  // re-armed for the next day
  // The service is waiting for that timer and the clock no longer moves, so the closed stop
  // channel is what ends Serve.
  svc.Stop();
  serving.join();
}

TEST(UsageReportingService, StopBeforeServeIsNotLost) {
  qm::testing::TempDir dir("qmurstop");
  auto cfg = config::Wrap(dir / "config.xml", Base());
  FakeClock clock;
  UsageReportSettings settings;
  settings.clock = &clock;
  usageReportingService svc(cfg, [](const std::string&) { return db::Counts{}; }, settings);
  // No run exists yet, so this can just record the request and close the channel. If Serve missed
  // it, the call below would block the test for good.
  svc.Stop();
  svc.Serve();  // returns at once instead of waiting for a stop that already came
  // The next run is a fresh one that waits for its own stop.
  std::thread serving([&] { svc.Serve(); });
  // This run needs a new channel, since the first Stop closed the old one. The clock is never
  // advanced, so no report is posted.
  clock.WaitForPending(1);
  svc.Stop();
  serving.join();
  // The timer belongs to Serve and must be gone from the clock once Serve has returned.
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace qm::cmd
