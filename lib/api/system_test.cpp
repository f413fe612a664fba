// The "/rest/system/" endpoints over a real listener, a real configuration wrapper and a
// fake folder model.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "api/middleware.h"
#include "api/system_testutil.h"
#include "logger/logger.h"

namespace qm::api {
namespace {

using testutil::APITest;
using testutil::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

// A logger of our own, its lines kept in memory, with the two recorders the GUI reads.
struct TestLog {
  // Guards lines and now, because the service's threads log while a test reads. It is not
  // recursive, so nothing may log or read the clock while holding it.
  std::mutex mu;
  std::vector<std::string> lines;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // The members are built in the order they stand: log needs clock, and both lambdas reach mu,
  // lines and now through this, so those have to come first.
  logger::Clock clock = [this] {
    std::lock_guard g(mu);
    return now;
  };
  logger::Logger log = logger::New(
      [this](std::string_view line) {
        std::lock_guard g(mu);
        lines.emplace_back(line);
      },
      clock);
  // The handlers' facility; its debug lines are off, as in the program.
  logger::Logger main = log.NewFacility("main", "Main package");
  // Both recorders are given the same clock as log, so the "when" of a recorded message follows
  // SetNow.
  std::shared_ptr<logger::Recorder> errors = logger::NewRecorder(log, logger::LevelWarn, 5, 0, clock);
  std::shared_ptr<logger::Recorder> all = logger::NewRecorder(log, logger::LevelDebug, 250, 10, clock);

  // A plain substring search, so a test names only the part of the line it cares about, without
  // the prefix the logger may add.
  bool Logged(const std::string& text) {
    std::lock_guard g(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Empties only the kept lines; what the recorders hold stays, and with it the answers of the
  // error and log endpoints.
  void Clear() {
    std::lock_guard g(mu);
    lines.clear();
  }
  // The time stands still between two calls, so messages logged after a call carry exactly t.
  void SetNow(std::chrono::system_clock::time_point t) {
    std::lock_guard g(mu);
    now = t;
  }
};

// Only the tag is filled in; the hooks and checks of these tests look at nothing else of a
// release.
upgrade::Release release(std::string tag) {
  upgrade::Release r;
  r.Tag = std::move(tag);
  return r;
}

class SystemTest : public APITest {
 protected:
  // The common options: this fixture's log and an exit hook that notes the code instead of ending
  // the process. The other hooks stay empty, so a test adds its own to the returned copy before it
  // calls Start.
  SystemOptions Opts() {
    SystemOptions o;
    o.version = "v1.2.3";
    o.codename = "Test Codename";
    o.long_version = "quillmere v1.2.3 \"Test Codename\" (test)";
    o.log = tl.main;
    o.gui_errors = tl.errors;
    o.system_log = tl.all;
    o.exit = [this](int code) {
      // The hook runs on the service's side after the answer went out, while the test may already
      // be reading the list.
      std::lock_guard g(exit_mu);
      exits.push_back(code);
    };
    return o;
  }
  std::vector<int> Exits() {
    std::lock_guard g(exit_mu);
    return exits;
  }
  // The exit follows the answer; give the handler the moment it takes.
  std::vector<int> ExitsAfter(size_t n) {
    (void)qm::testing::Eventually([&] { return Exits().size() >= n; }, std::chrono::seconds(2));
    // The outcome of the wait is dropped on purpose: after a timeout the caller compares the real,
    // too short list and its failure shows it. With n 0 the condition holds at once, so nothing is
    // waited for.
    return Exits();
  }

  TestLog tl;
  std::mutex exit_mu;
  std::vector<int> exits;
};

TEST_F(SystemTest, PingVersionAndMetadata) {
  Start(Opts());
  for (const char* method : {"GET", "POST"}) {
    Reply r = testutil::Curl(addr, testutil::CurlRequest(method, "/rest/system/ping"));
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, R"({"ping":"pong"})") << method;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  }
  Reply v = Get("/rest/system/version");
  // Compares the whole text, which also pins the order of the keys and the escaped quotes in
  // longVersion.
  EXPECT_EQ(v.body,
            R"j({"arch":")j" + std::string(upgrade::ArchWord()) +
                R"j(","codename":"Test Codename","longVersion":"quillmere v1.2.3 \"Test Codename\" (test)","os":"linux","version":"v1.2.3"})j");

  Reply m = Get("/meta.js");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.Header("content-type"), "application/javascript");
  EXPECT_EQ(m.body, "var metadata = {\"deviceID\":\"" + myID.String() + "\"};\n");
  // Outside "/rest/": neither timed nor marked uncacheable.
  EXPECT_FALSE(m.Has("cache-control"));
}

TEST_F(SystemTest, StatusKeysComeInTheirOrderAndCPUIsAveragedOverTenSlotsAndTheCPUs) {
  // Three samples of 50 % so far: seven slots are still empty.
  int64_t t = 0;
  // Each call moves the total on by 1'000'000'000 and the first value by half of that, so every
  // sample measured against the one before, beginning with {0, 0}, comes to 50 %.
  CPUSampler cpu([&t]() -> Result<CPUTimes> {
    t += 1'000'000'000;
    return CPUTimes{t / 2, t};
  }, CPUTimes{0, 0});
  for (int i = 0; i < 3; i++) ASSERT_TRUE(cpu.Sample());
  SystemOptions o = Opts();
  // A plain pointer without ownership: the sampler has to live as long as requests can be
  // answered.
  o.cpu = &cpu;
  o.num_cpu = 2;
  o.start_time = std::chrono::system_clock::now() - std::chrono::seconds(90);
  o.connections_status = [] {
    return nlohmann::ordered_json{{"tcp://0.0.0.0:22000", {{"error", nullptr}, {"lanAddresses", {"tcp://0.0.0.0:22000"}}, {"wanAddresses", nlohmann::ordered_json::array()}}}};
  };
  Start(o);
  auto s = GetJSON("/rest/system/status");
  // The keys are collected by iteration rather than looked up, since their order is part of what
  // is checked.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("myID", "threads", "alloc", "sys", "tilde", "connectionServiceStatus", "cpuPercent",
                                "pathSeparator", "uptime", "startTime"));
  EXPECT_EQ(s["myID"], myID.String());
  EXPECT_GT(s["threads"].get<int64_t>(), 1);
  // Three samples of 50 make 150; over ten slots that is 15, and over two processors 7.5. Dividing
  // by the three filled slots instead would give 25.
  EXPECT_EQ(s["cpuPercent"].get<double>(), 150.0 / 10 / 2);
  EXPECT_TRUE(s["cpuPercent"].is_number_float());
  EXPECT_EQ(s["pathSeparator"], "/");
  // Started 90 seconds ago, so the uptime is at least 90; the upper bound leaves 30 seconds for a
  // slow machine.
  EXPECT_GE(s["uptime"].get<int64_t>(), 90);
  EXPECT_LT(s["uptime"].get<int64_t>(), 120);
  EXPECT_EQ(s["tilde"], std::getenv("HOME") ? std::getenv("HOME") : "");
  EXPECT_EQ(s["connectionServiceStatus"]["tcp://0.0.0.0:22000"]["lanAddresses"][0], "tcp://0.0.0.0:22000");
  // Exact equality: the text has to carry the start time's full resolution, not just whole
  // seconds.
  EXPECT_EQ(ParseRFC3339(s["startTime"].get<std::string>()), o.start_time);
}

TEST_F(SystemTest, StatusListsDiscoveryOnlyWhileAnAnnouncementIsOn) {
  SystemOptions o = Opts();
  // Two finders, of which only one has failed: the count must include both, the error list only
  // the failed one.
  o.discovery_child_errors = [] {
    return std::map<std::string, Error>{{"IPv4 local", Error()}, {"global@https://d.example/", Error("dial: refused")}};
  };
  Start(o);
  EXPECT_FALSE(GetJSON("/rest/system/status").contains("discoveryEnabled"));
  // The option is changed under the running service, so the status has to read the configuration
  // at each request and not once at the start.
  auto opts = wrapper->Options();
  opts.LocalAnnEnabled = true;
  ASSERT_FALSE(wrapper->SetOptions(opts));
  auto s = GetJSON("/rest/system/status");
  EXPECT_EQ(s["discoveryEnabled"], true);
  EXPECT_EQ(s["discoveryMethods"], 2);
  EXPECT_EQ(s["discoveryErrors"].dump(), R"({"global@https://d.example/":"dial: refused"})");
}

TEST_F(SystemTest, ConfigRoundTripKeepsTheHashAndNewPasswordsAreHashed) {
  Start(Opts());
  // The stored hash is made with 4 where the service's own hashes begin with "$2b$10$", so a
  // stored hash that was hashed again could not pass unnoticed.
  std::string stored = BcryptHash("secret", 4);
  auto gui = wrapper->GUI();
  gui.Password = stored;
  ASSERT_FALSE(wrapper->SetGUI(gui));
  // The changed GUI section restarts the service; a request sent before it is back could fail.
  AwaitRestart();

  Reply got = Get("/rest/system/config");
  ASSERT_EQ(got.status, 200);
  auto cfg = nlohmann::ordered_json::parse(got.body);
  EXPECT_EQ(cfg["gui"]["password"], stored);

  // Posts the configuration read above with only the password replaced, and returns what the
  // wrapper then holds. Each call starts from a fresh copy of cfg, so the posts do not build on
  // each other.
  auto post = [&](const std::string& password) {
    auto c = cfg;
    c["gui"]["password"] = password;
    // Has to be read before the post: comparing it afterwards tells whether a restart is due.
    // Waiting when the password stayed the same would be waiting for a restart that does not come.
    std::string before = wrapper->GUI().Password;
    Reply r = Post("/rest/system/config", c.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.Has("content-type"));
    // A changed GUI section restarts the service.
    if (wrapper->GUI().Password != before) AwaitRestart();
    return wrapper->GUI().Password;
  };
  // The hash a client got from the GET and sends back unchanged is kept as it is. Hashing it again
  // would leave a password nobody knows.
  EXPECT_EQ(post(stored), stored);
  std::string hashed = post("new pass:word");
  EXPECT_TRUE(hashed.starts_with("$2b$10$")) << hashed;
  EXPECT_TRUE(BcryptMatches(hashed, "new pass:word"));
  // An empty password stays empty instead of becoming the hash of an empty text.
  EXPECT_EQ(post(""), "");
  // The file on disk has what was posted last.
  std::ifstream in(dir / "config.xml");
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(xml, Not(HasSubstr(hashed)));
}

TEST_F(SystemTest, UsageReportConsentFollowsThePostedDirection) {
  Start(Opts());
  // A posted value above the current one is consent: it is stored as 2 with a new ID, even for 0
  // to 1 or 2 to 3. Going from 2 down to 0 or -1 is stored as -1 and empties the ID. An unchanged
  // 2, and -1 to 0, are stored as posted and keep the ID.
  struct Case {
    int current;
    int posted;
    int stored;
    bool new_id;  // a fresh 8-character ID; else the ID is empty (or kept as posted)
    std::string id_after;
  } cases[] = {
      {0, 1, 2, true, ""},
      {0, 2, 2, true, ""},
      {2, 3, 2, true, ""},
      {2, 0, -1, false, ""},
      {2, -1, -1, false, ""},
      {2, 2, 2, false, "keepme12"},
      {-1, 0, 0, false, "keepme12"},
  };
  for (const auto& c : cases) {
    auto o = wrapper->Options();
    // Both fields are set anew for each case, so no case depends on what the one before it left
    // behind.
    o.URAccepted = c.current;
    o.URUniqueID = "keepme12";
    ASSERT_FALSE(wrapper->SetOptions(o));
    // Read after SetOptions, so the posted document carries this case's starting values and
    // differs from them in urAccepted alone.
    auto cfg = nlohmann::ordered_json::parse(Get("/rest/system/config").body);
    cfg["options"]["urAccepted"] = c.posted;
    Reply r = Post("/rest/system/config", cfg.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    auto after = wrapper->Options();
    EXPECT_EQ(after.URAccepted, c.stored) << c.current << " -> " << c.posted;
    if (c.new_id) {
      EXPECT_EQ(after.URUniqueID.size(), 8u);
      // "keepme12" has eight characters too, so the length alone would not show that the ID is a
      // new one.
      EXPECT_NE(after.URUniqueID, "keepme12");
    } else {
      EXPECT_EQ(after.URUniqueID, c.id_after) << c.current << " -> " << c.posted;
    }
  }
}

// Refuses every configuration that has a folder labelled "veto".
class Vetoer final : public config::Committer {
 public:
  // Agrees to every change; the refusal happens earlier, in VerifyConfiguration.
  bool CommitConfiguration(const config::Configuration&, const config::Configuration&) override { return true; }
  std::string String() const override { return "vetoer"; }
  // The first folder labelled "veto" gives the error; an empty Error lets the configuration pass,
  // which is also the answer when there are no folders.
  Error VerifyConfiguration(const config::Configuration&, const config::Configuration& to) override {
    for (const auto& f : to.Folders)
      if (f.Label == "veto") return Error("vetoed by test");
    return {};
  }
};

TEST_F(SystemTest, ConfigPostFailures) {
  wrapper->Subscribe(std::make_shared<Vetoer>());
  Start(Opts());
  Reply bad = Post("/rest/system/config", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(tl.Logged("Decoding posted config:"));

  auto cfg = nlohmann::ordered_json::parse(Get("/rest/system/config").body);
  cfg["folders"] = nlohmann::ordered_json::array({{{"id", "f1"}, {"label", "veto"}, {"path", (dir / "f1")}}});
  Reply veto = Post("/rest/system/config", cfg.dump());
  EXPECT_EQ(veto.status, 500);
  EXPECT_EQ(veto.body, "vetoed by test\n");
  EXPECT_TRUE(tl.Logged("Replacing config: vetoed by test"));
  // A refused configuration changes nothing: the folder it brought is not in the running one.
  EXPECT_TRUE(wrapper->Folders()->empty());

  // A configuration that cannot be saved is live all the same.
  cfg["folders"][0]["label"] = "fine";
  // Without write permission on the directory no file can be created or replaced in it, so the
  // save fails while the configuration itself is valid.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  Reply unsaved = Post("/rest/system/config", cfg.dump());
  // Put back before the answer is checked, so later steps can write to the directory again.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  // Root is not held back by the permission bits, so the save succeeds there and these two checks
  // would fail.
  if (::geteuid() != 0) {
    EXPECT_EQ(unsaved.status, 500);
    EXPECT_TRUE(tl.Logged("Saving config:"));
  }
  EXPECT_EQ(wrapper->Folders()->size(), 1u);

  EXPECT_EQ(GetJSON("/rest/system/config/insync").dump(), R"({"configInSync":true})");
}

TEST_F(SystemTest, PostedErrorsAreCleanedListedAndCleared) {
  Start(Opts());
  // An empty list is answered as null, not as [].
  EXPECT_EQ(Get("/rest/system/error").body, R"({"errors":null})");
  // The length 21 takes in the whole text without its closing zero byte. The escape character and
  // the line feed each become a blank, hence the two blanks after "disk", and the lone byte ff
  // becomes U+FFFD, which is ef bf bd in UTF-8.
  Reply r = Post("/rest/system/error", std::string("disk \x1b[31mfull\nnow \xff!", 21));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto errs = GetJSON("/rest/system/error")["errors"];
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["message"], "disk  [31mfull now \xef\xbf\xbd!");
  EXPECT_TRUE(errs[0].contains("when"));
  // The warning is in the full log too.
  EXPECT_EQ(GetJSON("/rest/system/log")["messages"].back()["message"], "disk  [31mfull now \xef\xbf\xbd!");

  // A text of more than 64 KiB is cut.
  Post("/rest/system/error", std::string(100 << 10, 'x'));
  errs = GetJSON("/rest/system/error")["errors"];
  ASSERT_EQ(errs.size(), 2u);
  // Of the 102400 bytes posted, the first 65536 remain.
  EXPECT_EQ(errs[1]["message"].get<std::string>().size(), 64u << 10);

  EXPECT_EQ(Post("/rest/system/error/clear").status, 200);
  EXPECT_EQ(Get("/rest/system/error").body, R"({"errors":null})");

  // A warning logged elsewhere with bytes that are no UTF-8 (a peer's file name, say) does not
  // break the list.
  tl.log.Warnln(std::string("cannot open \"a\xc3(b\""));
  Reply bad = Get("/rest/system/error");
  EXPECT_EQ(bad.status, 200);
  // The byte c3 opens a two-byte character, but "(" cannot continue it. Only c3 is replaced and
  // the bracket stays.
  EXPECT_THAT(bad.body, HasSubstr("a\xef\xbf\xbd(b"));
}

TEST_F(SystemTest, LogQueriesBySince) {
  Start(Opts());
  // Shows that starting the service logs nothing, on which the exact message lists below rely.
  EXPECT_EQ(Get("/rest/system/log.txt").body, "");
  EXPECT_EQ(Get("/rest/system/log.txt").status, 200);
  using namespace std::chrono;
  auto t0 = sys_days(2024y / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  tl.SetNow(t0);
  tl.log.Infoln("first");
  // The second message gets 03:04:15.25, ten and a quarter seconds after the first.
  tl.SetNow(t0 + seconds(10) + milliseconds(250));
  tl.log.Warnln("second");

  // The bound is inclusive: 03:04:05Z still lists "first", logged at that very moment, and one
  // nanosecond later drops it. A text that does not parse counts as no bound. In
  // "2024-01-02T04:04:10.25%2B01:00" the plus is escaped because a bare one in a query stands for
  // a blank; the time is 03:04:10.25 UTC, between the two messages.
  struct Case {
    std::string since;
    std::vector<std::string> messages;
  } cases[] = {
      {"", {"first", "second"}},
      {"bogus", {"first", "second"}},
      {"2024-01-02T03:04:05Z", {"first", "second"}},
      {"2024-01-02T03:04:05.000000001Z", {"second"}},
      {"2024-01-02T04:04:10.25%2B01:00", {"second"}},
      {"2024-01-02T03:04:16Z", {}},
      // Beyond what the clock's nanoseconds hold on either side.
      {"2999-01-01T00:00:00Z", {}},
      {"9999-12-31T23:59:59.999999999Z", {}},
      {"0001-01-01T00:00:00Z", {"first", "second"}},
  };
  for (const auto& c : cases) {
    auto res = GetJSON("/rest/system/log?since=" + c.since);
    std::vector<std::string> got;
    if (!res["messages"].is_null())
      for (const auto& m : res["messages"]) got.push_back(m["message"]);
    EXPECT_EQ(got, c.messages) << c.since;
    if (c.messages.empty()) {
      EXPECT_EQ(res.dump(), R"({"messages":null})");
    }
  }
  auto res = GetJSON("/rest/system/log");
  // The JSON answer keeps the fraction of the second, where the text answer below shows whole
  // seconds.
  EXPECT_EQ(res["messages"][1]["when"], "2024-01-02T03:04:15.25Z");
  Reply txt = Get("/rest/system/log.txt?since=2024-01-02T03:04:06Z");
  EXPECT_EQ(txt.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(txt.body, "2024-01-02T03:04:15Z: second\n");
}

TEST_F(SystemTest, DebugSwitches) {
  (void)tl.log.NewFacility("model", "The folder model");
  (void)tl.log.NewFacility("db", "The database");
  Start(Opts());
  // The facilities come sorted by name, not in the order they were registered.
  EXPECT_EQ(Get("/rest/system/debug").body,
            R"({"enabled":[],"facilities":{"db":"The database","main":"Main package","model":"The folder model"}})");

  // The empty item between the two commas is skipped, while a name no facility has is accepted and
  // listed as enabled afterwards.
  Reply r = Post("/rest/system/debug?enable=model,,db,nosuch");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(tl.Logged(R"(Enabled debug data for "model")"));
  EXPECT_TRUE(tl.Logged(R"(Enabled debug data for "db")"));
  EXPECT_EQ(GetJSON("/rest/system/debug")["enabled"].dump(), R"(["db","model","nosuch"])");

  // Already in the wanted state: nothing logged again.
  tl.Clear();
  Post("/rest/system/debug?enable=model&disable=db");
  EXPECT_FALSE(tl.Logged("Enabled debug data"));
  EXPECT_TRUE(tl.Logged(R"(Disabled debug data for "db")"));
  EXPECT_EQ(GetJSON("/rest/system/debug")["enabled"].dump(), R"(["model","nosuch"])");
}

TEST_F(SystemTest, UpgradeCheckAndUpgrade) {
  // With no_upgrade set both requests fail although a newer release is on offer. For the running
  // version the POST answers 200 with an empty body and neither installs nor exits. A new major
  // version is reported as majorNewer with newer false, yet the POST installs it like any other.
  struct Case {
    bool no_upgrade;
    std::string latest;  // empty: the release list fails
    int get_status;
    std::string get_body;
    int post_status;
    std::string post_body;
    bool upgraded;
  } cases[] = {
      {true, "v1.2.4", 500, "upgrade unsupported\n", 500, "upgrade unsupported\n", false},
      {false, "", 500, "no releases\n", 500, "no releases\n", false},
      {false, "v1.2.3", 200, R"({"latest":"v1.2.3","majorNewer":false,"newer":false,"running":"v1.2.3"})", 200, "", false},
      {false, "v1.2.4", 200, R"({"latest":"v1.2.4","majorNewer":false,"newer":true,"running":"v1.2.3"})", 200,
       "{\"ok\": \"restarting\"}\n", true},
      {false, "v2.0.0", 200, R"({"latest":"v2.0.0","majorNewer":true,"newer":false,"running":"v1.2.3"})", 200,
       "{\"ok\": \"restarting\"}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest + (c.no_upgrade ? " (no upgrade)" : ""));
    // Each case needs a service with its own options, so the fixture is taken down and set up
    // again by hand within the one test.
    TearDown();
    svc.reset();
    addr.clear();
    // The fixture object is the same for all cases, so a code noted by an earlier one would be
    // counted again here.
    exits.clear();
    std::vector<std::string> upgraded;
    SystemOptions o = Opts();
    o.no_upgrade = c.no_upgrade;
    o.latest_release = [&](const std::string&, const std::string& current,
                           std::stop_token) -> Result<upgrade::Release> {
      EXPECT_EQ(current, "v1.2.3");
      if (c.latest.empty()) return Unexpected(Error("no releases"));
      return release(c.latest);
    };
    o.upgrade_to = [&](const upgrade::Release& rel, std::stop_token) {
      upgraded.push_back(rel.Tag);
      return Error();
    };
    SetUp();
    Start(o);
    Reply g = Get("/rest/system/upgrade");
    EXPECT_EQ(g.status, c.get_status);
    EXPECT_EQ(g.body, c.get_body);
    Reply p = Post("/rest/system/upgrade");
    EXPECT_EQ(p.status, c.post_status);
    EXPECT_EQ(p.body, c.post_body);
    EXPECT_EQ(!upgraded.empty(), c.upgraded);
    // Code 4 tells the process that it was upgraded; where nothing was installed no code may be
    // sent.
    EXPECT_EQ(ExitsAfter(c.upgraded ? 1 : 0), c.upgraded ? std::vector<int>{4} : std::vector<int>{});
  }
}

TEST_F(SystemTest, FailedUpgradeAnswersItsError) {
  SystemOptions o = Opts();
  o.latest_release = [](const std::string&, const std::string&,
                        std::stop_token) -> Result<upgrade::Release> { return release("v1.3.0"); };
  o.upgrade_to = [](const upgrade::Release&, std::stop_token) { return Error("signature mismatch"); };
  Start(o);
  Reply p = Post("/rest/system/upgrade");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.body, "signature mismatch\n");
  EXPECT_TRUE(tl.Logged("upgrading: signature mismatch"));
  // A failed installation must leave the process running, so no exit code is sent.
  EXPECT_THAT(Exits(), IsEmpty());
}

// A release server that never answers must not hold the GUI's stop: the check in flight is
// given the request's token, which the stop fires.
TEST_F(SystemTest, StopEndsAnUpgradeCheckInFlight) {
  std::mutex mu;
  // The plain std::condition_variable has no wait that takes a stop token; this one has.
  std::condition_variable_any cv;
  bool entered = false, stopped = false;
  SystemOptions o = Opts();
  o.latest_release = [&](const std::string&, const std::string&,
                         std::stop_token stop) -> Result<upgrade::Release> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The condition is never true, so only the token or the 30 seconds end the wait. The time
    // limit keeps the test from hanging if the token does not fire, and stopped then records which
    // of the two it was.
    cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    stopped = stop.stop_requested();
    return Unexpected(Error("cancelled"));
  };
  Start(o);
  // The request blocks until its answer, so it needs a thread of its own for the test to stop the
  // service meanwhile.
  std::thread client([&] { (void)Get("/rest/system/upgrade"); });
  {
    std::unique_lock lock(mu);
    // Stopping before the hook has been entered would test nothing. A fatal check is ruled out
    // here: it would return while client can still be joined, and destroying such a thread ends
    // the program.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  svc->Stop();
  client.join();
  std::lock_guard lock(mu);
  EXPECT_TRUE(stopped);
}

TEST_F(SystemTest, PauseAndResume) {
  Start(Opts());
  const std::string other = qm::testing::Device(7).String();
  // An empty device parameter reaches the model as the zero device ID, while a malformed one is
  // answered with 500 and does not reach the model at all.
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string call;
  } cases[] = {
      {"/rest/system/pause?device=", 200, "", "PauseDevice " + protocol::DeviceID{}.String()},
      {"/rest/system/pause?device=" + other, 200, "", "PauseDevice " + other},
      {"/rest/system/resume?device=" + other, 200, "", "ResumeDevice " + other},
      {"/rest/system/pause?device=ABC", 500, "device ID invalid: incorrect length\n", ""},
  };
  for (const auto& c : cases) {
    // The model's call list grows over the cases, so each one is judged by what it adds.
    size_t before = model->Calls().size();
    Reply r = Post(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    auto calls = model->Calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before) << c.target;
    } else {
      ASSERT_EQ(calls.size(), before + 1) << c.target;
      EXPECT_EQ(calls.back(), c.call);
    }
  }
}

TEST_F(SystemTest, ResetRestartAndShutdownAnswerThenExit) {
  // The quote in the ID tests both ways: decoded from %22 in the request, and escaped again in the
  // JSON answer.
  auto f1 = config::NewFolderConfiguration("f\"1", dir / "f1");
  auto f2 = config::NewFolderConfiguration("f2", dir / "f2");
  ASSERT_FALSE(wrapper->SetFolder(f1));
  ASSERT_FALSE(wrapper->SetFolder(f2));
  Start(Opts());

  Reply unknown = Post("/rest/system/reset?folder=nope");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "Invalid folder ID\n");
  // An unknown folder is refused before anything is reset, and no exit follows.
  EXPECT_THAT(model->Calls(), IsEmpty());
  EXPECT_THAT(Exits(), IsEmpty());

  // A reset with a folder touches that one, without it each configured folder in turn. Both end
  // with code 3, as does a restart, since the process has to start again; a shutdown sends 0.
  struct Case {
    std::string target;
    std::string body;
    int code;
    std::vector<std::string> calls;
  } cases[] = {
      {"/rest/system/reset?folder=f%221", "{\"ok\": \"resetting folder f\\\"1\"}\n", 3, {"ResetFolder f\"1"}},
      {"/rest/system/reset", "{\"ok\": \"resetting database\"}\n", 3, {"ResetFolder f\"1", "ResetFolder f2"}},
      {"/rest/system/restart", "{\"ok\": \"restarting\"}\n", 3, {}},
      {"/rest/system/shutdown", "{\"ok\": \"shutting down\"}\n", 0, {}},
  };
  for (const auto& c : cases) {
    model->calls.clear();
    // The case before has already waited for its own code, so it cannot turn up after this.
    exits.clear();
    Reply r = Post(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_FALSE(r.Has("content-type")) << c.target;
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size())) << c.target;
    EXPECT_EQ(model->Calls(), c.calls) << c.target;
    EXPECT_EQ(ExitsAfter(1), std::vector<int>{c.code}) << c.target;
  }
}

TEST_F(SystemTest, BrowseListsDirectoriesTakingTheTextLiterally) {
  fs::path root = dir / "browse";
  // "x*" and "xy" lie side by side to tell literal text from a pattern: read as a pattern, "x*"
  // would list both.
  for (const char* d : {"a", "ab", "b", "x*", "xy", "home/docs", "home/.hidden"}) fs::create_directories(root / d);
  std::ofstream(root / "ac") << "a file";
  // A link to a directory is listed like a directory, whereas the link to a file below is left out
  // like the file itself.
  fs::create_directory_symlink(root / "b", root / "ad");
  fs::create_symlink(root / "ac", root / "ae");
  const std::string R = root.string();
  ::setenv("HOME", (root / "home").c_str(), 1);
  Start(Opts());
  // "~/" lists what is inside the home directory, hidden entries included. "~" alone becomes the
  // path without a closing slash and so lists the home directory itself. An empty text gives the
  // root.
  struct Case {
    std::string current;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"/"}},
      {R + "/a", {R + "/a/", R + "/ab/", R + "/ad/"}},
      {R + "/", {R + "/a/", R + "/ab/", R + "/ad/", R + "/b/", R + "/home/", R + "/x*/", R + "/xy/"}},
      {R + "/x*", {R + "/x*/"}},
      {R + "/[ab]", {}},
      {R + "/zz", {}},
      {"~/", {R + "/home/.hidden/", R + "/home/docs/"}},
      {"~", {R + "/home/"}},
  };
  for (const auto& c : cases) {
    std::string q;
    // Everything but letters, digits and "/" is percent-encoded, "*" as %2A for example. The
    // unsigned type matters because isalnum is undefined for negative values.
    for (unsigned char ch : c.current) q += std::isalnum(ch) || ch == '/' ? std::string(1, ch) : Sprintf("%%%02X", ch);
    auto res = GetJSON("/rest/system/browse?current=" + q);
    ASSERT_TRUE(res.is_array()) << c.current;
    EXPECT_EQ(res.get<std::vector<std::string>>(), c.want) << c.current;
  }
  // No match gives an empty array, not null as in the error and log lists.
  EXPECT_EQ(Get("/rest/system/browse?current=" + R + "/zz").body, "[]");
}

TEST_F(SystemTest, ConnectionsAndDiscoveryComeFromTheirSources) {
  model->connection_stats = {{"connections", nlohmann::ordered_json::object()}, {"total", {{"at", "x"}, {"inBytesTotal", 5}}}};
  SystemOptions o = Opts();
  Start(o);
  EXPECT_EQ(Get("/rest/system/connections").body, R"({"connections":{},"total":{"at":"x","inBytesTotal":5}})");
  // No discovery hook is set in these options, and the answer is then an empty object.
  EXPECT_EQ(Get("/rest/system/discovery").body, "{}");
}

TEST(Params, DurationsAndTheOKAnswer) {
  using namespace std::chrono;
  // A number needs a unit, so "10" is refused, with a bare "0" as the exception; a unit without a
  // number is refused too. Fractions count in their unit: "1.5h" is 90 minutes.
  struct {
    const char* in;
    std::optional<nanoseconds> want;
  } durs[] = {{"30s", seconds(30)},   {"1m30s", seconds(90)}, {"1.5h", minutes(90)},  {"250ms", milliseconds(250)},
              {"0", nanoseconds(0)},  {"-2s", seconds(-2)},   {"bogus", std::nullopt}, {"", std::nullopt},
              {"10", std::nullopt},   {"s", std::nullopt},    {"3us", microseconds(3)}};
  for (auto& c : durs) EXPECT_EQ(ParseDuration(c.in), c.want) << c.in;

  EXPECT_EQ(OKAnswer("resetting folder a\"b\\c"), "{\"ok\": \"resetting folder a\\\"b\\\\c\"}\n");
}

}  // namespace
}  // namespace qm::api
