// The quillmere binary as a user runs it: options and usage, one-shot commands, the start-up's
// handling of identities, old configurations and the database lock, and the exit codes of the
// stop signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <algorithm>

#include "daemon_process.h"

namespace qm::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qm-cli-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Usage, HelpMatchesTheGoldenTextAndExitsTwo) {
  for (const char* opt : {"-h", "-help", "--help"}) {
    RunResult r = RunQuillmere({opt});
    EXPECT_EQ(r.status, 2) << opt;
    EXPECT_EQ(r.out, ReadFile(fs::path(QM_TESTDATA) / "usage.txt")) << opt;
  }
}

TEST(Usage, EnvironmentChangesTheShownDefaults) {
  RunResult r = RunQuillmere({"-help"}, {{"QMNORESTART", "yes"}, {"VUVOZAR", "model"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("  -no-restart=\"true\"  "));
  EXPECT_THAT(r.out, HasSubstr("  -logflags=\"23\"  "));
  EXPECT_THAT(r.out, Not(HasSubstr("-logflags=\"2\"")));
}

TEST(Usage, BadOptionsExitTwoWithTheParsersMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-nonsense"}, "flag provided but not defined: -nonsense"},
      {{"-home"}, "flag needs an argument: -home"},
      {{"-logflags=x"}, "invalid value \"x\" for flag -logflags: parse error"},
      {{"-paths=maybe"}, "invalid boolean value \"maybe\" for -paths: parse error"},
      {{"---paths"}, "bad flag syntax: ---paths"},
  };
  for (const auto& c : cases) {
    RunResult r = RunQuillmere(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args[0];
    EXPECT_THAT(r.out, HasSubstr("Usage:\n  quillmere [options]\n")) << c.args[0];
  }
}

TEST(Version, LongVersionNamesThePlatform) {
  RunResult r = RunQuillmere({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("quillmere v"));
  EXPECT_THAT(r.out, HasSubstr(" \"Cobalt Heron\" (gcc "));
  EXPECT_THAT(r.out, HasSubstr(" linux-amd64) "));
  EXPECT_THAT(r.out, ::testing::EndsWith(" UTC\n"));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST(Paths, ShowsTheSevenBlocksUnderTheGivenHome) {
  TempDir home;
  const std::string h = home.path().string();
  RunResult r = RunQuillmere({"-paths", "-home", h, "-logfile=/elsewhere.log"}, {{"HOME", "/home/u"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Configuration file:\n\t" + h + "/config.xml\n\n"
                   "Database directory:\n\t" + h + "/index-v0.14.0.db\n\n"
                   "Device private key & certificate files:\n\t" + h + "/key.pem\n\t" + h +
                   "/cert.pem\n\n"
                   "HTTPS private key & certificate files:\n\t" + h + "/https-key.pem\n\t" + h +
                   "/https-cert.pem\n\n"
                   "Log file:\n\t" + h + "/quillmere.log\n\n"
                   "GUI override directory:\n\t" + h + "/gui\n\n"
                   "Default sync folder directory:\n\t/home/u/Sync\n\n");
}

TEST(Paths, DefaultConfigDirectoryFollowsXDG) {
  RunResult r = RunQuillmere({"-paths"}, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg"}});
  EXPECT_THAT(r.out, HasSubstr("Configuration file:\n\t/xdg/quillmere/config.xml\n"));
  r = RunQuillmere({"-paths"}, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}});
  EXPECT_THAT(r.out, HasSubstr("Configuration file:\n\t/home/u/.config/quillmere/config.xml\n"));
}

TEST(Generate, SecondRunChangesNothingAndWarnsTwice) {
  TempDir tmp;
  fs::path dir = tmp.path() / "new" / "home";
  RunResult first = RunQuillmere({"-generate", dir.string()}, {{"HOME", tmp.path().string()}});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_THAT(first.out, HasSubstr("Device ID: "));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string cert = ReadFile(dir / "cert.pem"), key = ReadFile(dir / "key.pem"),
              cfg = ReadFile(dir / "config.xml");
  ASSERT_FALSE(cert.empty());
  ASSERT_FALSE(key.empty());
  // The new configuration names this device and shares the default folder with it.
  std::string id = first.out.substr(first.out.find("Device ID: ") + 11, 63);
  EXPECT_THAT(cfg, HasSubstr("<device id=\"" + id + "\""));
  EXPECT_THAT(cfg, HasSubstr("id=\"default\""));
  EXPECT_THAT(cfg, HasSubstr((tmp.path() / "Sync").string()));

  RunResult second = RunQuillmere({"-generate", dir.string()}, {{"HOME", tmp.path().string()}});
  EXPECT_EQ(second.status, 0);
  EXPECT_THAT(second.out, HasSubstr("Key exists; will not overwrite."));
  EXPECT_THAT(second.out, HasSubstr("Config exists; will not overwrite."));
  EXPECT_THAT(second.out, HasSubstr("Device ID: " + id));
  EXPECT_EQ(ReadFile(dir / "cert.pem"), cert);
  EXPECT_EQ(ReadFile(dir / "key.pem"), key);
  EXPECT_EQ(ReadFile(dir / "config.xml"), cfg);
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override { PrepareHome(home_.path()); }
  std::unique_ptr<Process> Start(std::map<std::string, std::string> env = {}) {
    env["HOME"] = home_.path().string();
    return std::make_unique<Process>(
        std::vector<std::string>{"-no-restart", "-home", home_.path().string()}, env);
  }
  fs::path home() const { return home_.path(); }

 private:
  TempDir home_;
};

TEST_F(Daemon, StopSignalsGiveTheirExitCodesAfterExiting) {
  const std::vector<std::pair<int, int>> cases = {{SIGHUP, 3}, {SIGTERM, 0}, {SIGINT, 0}};
  for (auto [sig, code] : cases) {
    auto d = Start();
    ASSERT_TRUE(d->WaitFor("My ID: ")) << d->Stdout();
    // A second signal of the same kind has no further effect.
    d->Signal(sig);
    d->Signal(sig);
    EXPECT_EQ(d->Wait(), code) << strsignal(sig) << "\n" << d->Stdout() << d->Stderr();
    EXPECT_THAT(d->Stdout(), HasSubstr("Exiting"));
  }
}

TEST_F(Daemon, SignalDuringStartUpIsActedOnAtTheEnd) {
  // Without an identity the start-up logs its first line while it makes one, long before it
  // waits for a stop.
  fs::remove(home() / "cert.pem");
  fs::remove(home() / "key.pem");
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("Generating ECDSA key"));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Stdout() << d->Stderr();
  EXPECT_THAT(d->Stdout(), HasSubstr("Exiting"));
}

TEST_F(Daemon, SecondDaemonAndResetAreRefusedWhileOneRuns) {
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("My ID: "));
  // Wait until the first one holds the database.
  for (int i = 0; i < 200 && !fs::exists(home() / "index-v0.14.0.db"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto second = Start();
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_THAT(second->Stdout(), HasSubstr("Cannot open database:"));
  EXPECT_THAT(second->Stdout(), HasSubstr("- Is another copy of Quillmere already running?"));

  RunResult reset = RunQuillmere({"-reset", "-home", home().string()}, {{"HOME", home().string()}});
  EXPECT_NE(reset.status, 0);
  EXPECT_THAT(reset.out, HasSubstr("Is another copy of Quillmere already running?"));
  EXPECT_TRUE(fs::exists(home() / "index-v0.14.0.db"));

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);

  // Once it has ended, -reset removes the database.
  reset = RunQuillmere({"-reset", "-home", home().string()}, {{"HOME", home().string()}});
  EXPECT_EQ(reset.status, 0) << reset.out;
  EXPECT_FALSE(fs::exists(home() / "index-v0.14.0.db"));
}

// QMMAXPROCS limits every thread of the daemon to that many processors; unset or not a
// positive number, the daemon keeps all the processors it was given.
TEST_F(Daemon, ProcessorLimitCoversEveryThread) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  const int all = CPU_COUNT(&own);
  if (all < 2) GTEST_SKIP() << "one processor only";
  const std::vector<std::pair<std::string, int>> cases = {
      {"1", 1}, {std::to_string(all - 1), all - 1}, {"", all}, {"0", all}, {"many", all}};
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string> env;
    if (!value.empty()) env["QMMAXPROCS"] = value;
    auto d = Start(env);
    // Logged after the model and the connection service have started their threads.
    ASSERT_TRUE(d->WaitFor("\" at [")) << d->Stdout();
    int threads = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(d->pid()) + "/task")) {
      cpu_set_t set;
      if (sched_getaffinity(std::stoi(task.path().filename()), sizeof set, &set) != 0) continue;
      EXPECT_EQ(CPU_COUNT(&set), want) << "QMMAXPROCS=" << value << " thread " << task.path();
      threads++;
    }
    EXPECT_GT(threads, 3);
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(), 0);
  }
}

TEST_F(Daemon, DamagedKeyIsFatalAndKeepsTheIdentity) {
  WriteFile(home() / "key.pem", "-----BEGIN EC PRIVATE KEY-----\nbroken\n");
  std::string cert = ReadFile(home() / "cert.pem"), key = ReadFile(home() / "key.pem");
  auto d = Start();
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_THAT(d->Stdout(), HasSubstr((home() / "key.pem").string()));
  EXPECT_THAT(d->Stdout(), Not(HasSubstr("Generating ECDSA key")));
  EXPECT_EQ(ReadFile(home() / "cert.pem"), cert);
  EXPECT_EQ(ReadFile(home() / "key.pem"), key);
}

// A key without its certificate is what a first start leaves when it ends between the two
// writes: no peer has seen that identity, so both are made anew.
TEST_F(Daemon, KeyWithoutCertificateIsAnUnfinishedFirstStart) {
  fs::remove(home() / "cert.pem");
  const std::string oldKey = ReadFile(home() / "key.pem");
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("My ID: ")) << d->Stdout() << d->Stderr();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
  EXPECT_THAT(d->Stdout(), HasSubstr("has no certificate (an unfinished first start)"));
  EXPECT_THAT(d->Stdout(), HasSubstr("Generating ECDSA key and certificate for quillmere..."));
  ASSERT_TRUE(fs::exists(home() / "cert.pem"));
  EXPECT_NE(ReadFile(home() / "key.pem"), oldKey);
  EXPECT_EQ(fs::status(home() / "cert.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// A certificate without its key is a lost key: replacing it silently would give the device an
// ID that none of its peers know, so the start fails and says how to make a new identity.
TEST_F(Daemon, CertificateWithoutKeyIsFatalAndNamesTheMissingFile) {
  fs::remove(home() / "key.pem");
  const std::string cert = ReadFile(home() / "cert.pem");
  auto d = Start();
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_THAT(d->Stdout(), HasSubstr("the key file " + (home() / "key.pem").string() +
                                     " is missing; remove the certificate " +
                                     (home() / "cert.pem").string() + " to make a new identity"));
  EXPECT_THAT(d->Stdout(), Not(HasSubstr("Generating ECDSA key")));
  EXPECT_EQ(ReadFile(home() / "cert.pem"), cert);
  EXPECT_FALSE(fs::exists(home() / "key.pem"));
}

TEST_F(Daemon, MissingIdentityIsMadeOnce) {
  fs::remove(home() / "cert.pem");
  fs::remove(home() / "key.pem");
  auto d = Start();
  ASSERT_TRUE(d->WaitFor("My ID: ")) << d->Stdout();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
  std::string out = d->Stdout();
  EXPECT_THAT(out, HasSubstr("Generating ECDSA key and certificate for quillmere..."));
  EXPECT_TRUE(fs::exists(home() / "cert.pem"));
  EXPECT_TRUE(fs::exists(home() / "key.pem"));
  // The prefix is "[start] " before the identity is known and the ID's first five after.
  std::string id = out.substr(out.find("My ID: ") + 7, 63);
  EXPECT_THAT(out, HasSubstr("[start] "));
  EXPECT_THAT(out, HasSubstr("[" + id.substr(0, 5) + "] "));
}

TEST_F(Daemon, OldConfigurationIsArchivedAndRewritten) {
  std::string xml = ReadFile(home() / "config.xml");
  ASSERT_THAT(xml, HasSubstr("version=\"17\""));
  ReplaceIn(xml, "version=\"17\"", "version=\"15\"");
  WriteFile(home() / "config.xml", xml);

  auto d = Start();
  ASSERT_TRUE(d->WaitFor("My ID: "));
  for (int i = 0; i < 200 && ReadFile(home() / "config.xml").find("version=\"17\"") ==
                                 std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
  EXPECT_THAT(d->Stdout(), HasSubstr("Archiving a copy of old config file format at: " +
                                     (home() / "config.xml.v15").string()));
  EXPECT_EQ(ReadFile(home() / "config.xml.v15"), xml);
  EXPECT_EQ(fs::status(home() / "config.xml.v15").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(ReadFile(home() / "config.xml"), HasSubstr("version=\"17\""));

  // A current file is left as it is.
  auto again = Start();
  ASSERT_TRUE(again->WaitFor("My ID: "));
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
  EXPECT_THAT(again->Stdout(), Not(HasSubstr("Archiving")));
}

TEST_F(Daemon, OldFilesAreCleanedAway) {
  auto age = [&](const std::string& name, std::chrono::seconds old) {
    WriteFile(home() / name, "x");
    std::time_t t = std::time(nullptr) - old.count();
    struct utimbuf times{t, t};
    ASSERT_EQ(::utime((home() / name).c_str(), &times), 0);
  };
  using std::chrono::hours;
  age("config.xml.v12", hours(24 * 31));
  age("config.xml.v13", hours(24 * 29));
  age("tmp-index-sorter.123", std::chrono::seconds(120));
  age("panic-20240101-000000.log", hours(24 * 6));

  auto d = Start();
  ASSERT_TRUE(d->WaitFor("Cleaned away old file tmp-index-sorter.123")) << d->Stdout();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
  EXPECT_THAT(d->Stdout(), HasSubstr("Cleaned away old file config.xml.v12"));
  EXPECT_FALSE(fs::exists(home() / "config.xml.v12"));
  EXPECT_FALSE(fs::exists(home() / "tmp-index-sorter.123"));
  EXPECT_TRUE(fs::exists(home() / "config.xml.v13"));
  EXPECT_TRUE(fs::exists(home() / "panic-20240101-000000.log"));
}

// A home whose name is also a pattern that matches a neighbour: only the home is cleaned.
TEST(DaemonHome, CleaningStaysInsideAHomeWithPatternCharacters) {
  TempDir base;
  const fs::path home = base.path() / "h[o]me*", neighbour = base.path() / "home-other";
  fs::create_directories(home);
  fs::create_directories(neighbour);
  PrepareHome(home);
  const std::time_t t = std::time(nullptr) - 31 * 24 * 3600;
  const utimbuf times = {t, t};
  for (const fs::path& dir : {home, neighbour}) {
    WriteFile(dir / "config.xml.v12", "x");
    ASSERT_EQ(::utime((dir / "config.xml.v12").c_str(), &times), 0);
  }

  Process d({"-no-restart", "-home", home.string()}, {{"HOME", base.path().string()}});
  ASSERT_TRUE(d.WaitFor("Cleaned away old file config.xml.v12")) << d.Stdout();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_FALSE(fs::exists(home / "config.xml.v12"));
  EXPECT_TRUE(fs::exists(neighbour / "config.xml.v12"));
}

TEST(DaemonPair, ConnectsOverLoopbackAndStopsCleanly) {
  TempDir a, b;
  const int portA = FreeLoopbackPort(), portB = FreeLoopbackPort();
  PrepareHome(a.path(), "tcp://127.0.0.1:" + std::to_string(portA));
  PrepareHome(b.path(), "tcp://127.0.0.1:" + std::to_string(portB));
  const std::string idA = DeviceIDOf(a.path()), idB = DeviceIDOf(b.path());
  ASSERT_EQ(idA.size(), 63u);
  AddDevice(a.path(), idB, "beta", "tcp://127.0.0.1:" + std::to_string(portB));
  AddDevice(b.path(), idA, "alpha", "tcp://127.0.0.1:" + std::to_string(portA));

  auto start = [](const fs::path& home) {
    return std::make_unique<Process>(
        std::vector<std::string>{"-no-restart", "-home", home.string()},
        std::map<std::string, std::string>{{"HOME", home.string()}});
  };
  auto da = start(a.path());
  auto db = start(b.path());
  EXPECT_TRUE(da->WaitFor("Established secure connection to " + idB)) << da->Stdout();
  EXPECT_TRUE(db->WaitFor("Established secure connection to " + idA)) << db->Stdout();
  // Each one's hello carries its own name and version.
  EXPECT_TRUE(da->WaitFor("client is \"quillmere v")) << da->Stdout();
  EXPECT_TRUE(db->WaitFor("named \"")) << db->Stdout();

  da->Signal(SIGTERM);
  db->Signal(SIGTERM);
  EXPECT_EQ(da->Wait(), 0) << da->Stdout() << da->Stderr();
  EXPECT_EQ(db->Wait(), 0) << db->Stdout() << db->Stderr();
}

TEST(BrowserOnly, OpensTheGUIAddressAsOneArgumentWithoutAShell) {
  TempDir tmp;
  fs::path home = tmp.path() / "home", bin = tmp.path() / "bin", seen = tmp.path() / "seen";
  PrepareHome(home);
  fs::create_directories(bin);
  WriteFile(bin / "xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + seen.string() + "'\n" +
                // Read by the shell itself, which forks nothing for it.
                "while IFS= read -r l; do case \"$l\" in SigBlk*) echo \"$l\";; esac; done "
                "< /proc/$$/status >> '" + seen.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + std::getenv("PATH");

  std::string xml = ReadFile(home / "config.xml");
  auto open = xml.find("<address>", xml.find("<gui ")) + 9;
  std::string address = xml.substr(open, xml.find("</address>", open) - open);
  RunResult r = RunQuillmere({"-browser-only", "-home", home.string()},
                             {{"HOME", home.string()}, {"PATH", path}});
  EXPECT_EQ(r.status, 0);
  // One argument, and no signal left blocked for the opener.
  EXPECT_EQ(ReadFile(seen), "1\nhttp://" + address + "/\nSigBlk:\t0000000000000000\n");

  fs::remove(seen);
  ReplaceIn(xml, "<gui enabled=\"true\"", "<gui enabled=\"false\"");
  WriteFile(home / "config.xml", xml);
  r = RunQuillmere({"-browser-only", "-home", home.string()},
                   {{"HOME", home.string()}, {"PATH", path}});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Browser: GUI is currently disabled"));
  EXPECT_FALSE(fs::exists(seen));
}

// A build configured without a release-signing key cannot verify a release, so every upgrade
// command fails before it fetches anything.
TEST(Upgrade, CommandsFailWithoutASigningKey) {
  TempDir home;
  for (std::vector<std::string> args : {std::vector<std::string>{"-upgrade"},
                                        {"-upgrade-check"}, {"-upgrade-to=https://x/y"}}) {
    args.insert(args.end(), {"-home", home.path().string()});
    RunResult r = RunQuillmere(args, {{"HOME", home.path().string()}});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_THAT(r.out, HasSubstr("Upgrade: upgrade unsupported"));
  }
}

}  // namespace
}  // namespace qm::clitest
