// Version values, the configuration a first start makes, free ports and the small file helpers
// of the start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "quillmere.h"

namespace qm::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each allowed string is also put into the global Version and run through initVersions, which
// derives IsRelease and IsBeta from it. The two flags are independent: "v1.2.3-beta.4" is both a
// release and a beta, while "v1.2.3-beta" without a number is allowed but is no release.
TEST(Versions, PatternsReleaseAndBeta) {
  struct Case {
    std::string version;
    bool allowed, release, beta;
  };
  const std::vector<Case> cases = {
      {"v1.2.3", true, true, false},
      {"v1.2.3-beta.4", true, true, true},
      {"v1.2.3-rc1", true, true, true},
      {"v1.2.3+45-gabcdef0-dirty", true, false, true},
      {"v1.2.3-beta", true, false, true},
      {"v0.14.48-rc.5+3-g1234abc", true, false, true},
      {"1.2.3", false, false, false},
      {"v1.2", false, false, false},
      {"v1.2.3 ", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionAllowed(c.version), c.allowed) << c.version;
    EXPECT_EQ(versionIsRelease(c.version), c.release) << c.version;
    // Disallowed strings must not reach initVersions, which ends the process on them.
    if (c.allowed) {
      Version = c.version;
      initVersions();
      EXPECT_EQ(IsRelease, c.release) << c.version;
      EXPECT_EQ(IsBeta, c.beta) << c.version;
    }
  }
}

// "unknown-dev" lacks the "v1.2.3" shape, yet initVersions has to return and class it as a beta
// that is no release.
TEST(Versions, UnknownDevSkipsTheCheck) {
  Version = "unknown-dev";
  initVersions();
  EXPECT_FALSE(IsRelease);
  EXPECT_TRUE(IsBeta);
}

TEST(Versions, InvalidVersionIsFatal) {
  Version = "1.2.3";
  // The statement runs in a child process, so neither the exit nor the added handler affects the
  // tests that follow. The pattern is matched against what the child wrote to standard error.
  EXPECT_EXIT(
      {
        // The fatal line, whatever the logger's output, also reaches standard error.
        l.AddHandler(logger::LevelFatal, [](logger::LogLevel, const std::string& message) {
          std::fputs(message.c_str(), stderr);
        });
        initVersions();
      },
      ::testing::ExitedWithCode(1), "Invalid version string \"1.2.3\";\n\tdoes not match regexp");
}

TEST(Versions, LongVersionAndBuildDate) {
  Version = "v1.2.3";
  Codename = "Cobalt Heron";
  BuildUser = "builder";
  BuildHost = "host";
  BuildStamp = "86400";
  initVersions();
  // 86400 seconds is exactly one day after the epoch, hence 1970-01-02 00:00:00 in the long
  // version.
  EXPECT_EQ(BuildDate, 86400);
  EXPECT_THAT(LongVersion, ::testing::StartsWith("quillmere v1.2.3 \"Cobalt Heron\" (gcc "));
  EXPECT_THAT(LongVersion, ::testing::EndsWith(" linux-amd64) builder@host 1970-01-02 00:00:00 UTC"));
  // A stamp that is not a number falls back to 0, so the text shows the epoch itself instead of
  // failing.
  BuildStamp = "not a number";
  initVersions();
  EXPECT_EQ(BuildDate, 0);
  EXPECT_THAT(LongVersion, ::testing::EndsWith("builder@host 1970-01-01 00:00:00 UTC"));
}

// Holds a listening socket on a port of 127.0.0.1 or 0.0.0.0 when it can; when the port is
// already taken by someone else it is just as unavailable.
class PortHolder {
 public:
  // Another test's daemon may hold the port for a moment (a well-known one above all): the
  // holder tries again until it has it, for up to 30 s.
  PortHolder(const char* host, int port) {
    // The deadline is looked at after a failed attempt, so at least one attempt is made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host, &addr.sin_addr);
      int one = 1;
      // Lets the bind succeed while old connections of the port are still in TIME_WAIT. A socket
      // that is listening there still blocks it.
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // With SO_REUSEADDR on both sides Linux lets two sockets bind one port as long as neither
      // listens, so the port counts as held once listen has succeeded too.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 1) == 0) {
        held_ = true;
        return;
      }
      ::close(fd_);
      // Keeps the destructor from closing this descriptor number a second time, when it may
      // already belong to something else.
      fd_ = -1;
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Gives each test its own directory as HOME and sets the process-wide start-up state anew, so that
// the tests do not depend on their order.
class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/qm-bootstrap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
    initBaseDirs();
    // Has to be set before expandLocations, which builds the paths in locations from the base
    // directories; the log file then becomes conf/quillmere.log below dir_.
    baseDirs["config"] = (dir_ / "conf").string();
    ASSERT_FALSE(expandLocations());
    myID = protocol::NewDeviceID(std::vector<uint8_t>{1, 2, 3});
    // NoDefaultFolderWhenAsked sets this global to true; without the reset a later test would get
    // no folder.
    noDefaultFolder = false;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FirstStart, DefaultConfigurationFolderDeviceAndAddresses) {
  // Both holders live until the end of the test, so the preferred ports stay taken while
  // defaultConfig looks for free ones.
  PortHolder gui("127.0.0.1", 8384), bep("0.0.0.0", 22000);
  ASSERT_TRUE(gui.held() && bep.held()) << "the preferred ports could not be taken";
  config::Configuration cfg = defaultConfig("laptop");
  EXPECT_EQ(cfg.Version, config::CurrentVersion);
  ASSERT_EQ(cfg.Folders.size(), 1u);
  const auto& f = cfg.Folders[0];
  EXPECT_EQ(f.ID, "default");
  EXPECT_EQ(f.Label, "Default Folder");
  // SetUp pointed HOME at dir_, so the default folder lies there and not in the home of whoever
  // runs the test.
  EXPECT_EQ(f.Path(), (dir_ / "Sync").string());
  EXPECT_EQ(f.RescanIntervalS, 60);
  EXPECT_EQ(f.MinDiskFreePct, 1);
  EXPECT_TRUE(f.AutoNormalize);
  EXPECT_EQ(f.MaxConflicts, -1);
  ASSERT_EQ(f.Devices.size(), 1u);
  EXPECT_EQ(f.Devices[0].DeviceID, myID);
  ASSERT_EQ(cfg.Devices.size(), 1u);
  EXPECT_EQ(cfg.Devices[0].DeviceID, myID);
  EXPECT_EQ(cfg.Devices[0].Name, "laptop");
  EXPECT_EQ(cfg.Devices[0].Addresses, std::vector<std::string>{"dynamic"});

  // Both preferred ports are taken: the system picks others.
  EXPECT_THAT(cfg.GUI.RawAddress, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(cfg.GUI.RawAddress, "127.0.0.1:8384");
  ASSERT_TRUE(cfg.Options.ListenAddresses.has_value());
  ASSERT_EQ(cfg.Options.ListenAddresses->size(), 2u);
  EXPECT_THAT((*cfg.Options.ListenAddresses)[0], ::testing::StartsWith("tcp://0.0.0.0:"));
  EXPECT_NE((*cfg.Options.ListenAddresses)[0], "tcp://0.0.0.0:22000");
  // The second address is taken over from the defaults as it stands; just the first has its port
  // replaced.
  EXPECT_EQ((*cfg.Options.ListenAddresses)[1], config::DefaultListenAddresses.at(1));
}

TEST_F(FirstStart, NoDefaultFolderWhenAsked) {
  noDefaultFolder = true;
  config::Configuration cfg = defaultConfig("laptop");
  EXPECT_TRUE(cfg.Folders.empty());
  EXPECT_EQ(cfg.Devices.size(), 1u);
}

TEST_F(FirstStart, MissingFileIsCreatedWithDefaultsAndNotArchived) {
  // SetUp names this directory without creating it.
  ensureDir(baseDirs["config"], 0700);
  auto cfg = loadOrCreateConfig();
  EXPECT_TRUE(fs::exists(locations["config"]));
  EXPECT_FALSE(fs::exists(locations["config"] + ".v17"));
  EXPECT_EQ(cfg->RawCopy().Version, config::CurrentVersion);
  // Stopped before TearDown removes the directory that holds its file.
  cfg->Stop();
}

TEST_F(FirstStart, FreePortPrefersTheGivenOne) {
  // Port 0 lets the system choose, which yields a port number that is free at this moment.
  auto probe = getFreePort("127.0.0.1", {0});
  ASSERT_TRUE(probe);
  int free = *probe;
  auto got = getFreePort("127.0.0.1", {free});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, free);
  // The same request now meets a taken port and has to come back with another one.
  PortHolder hold("127.0.0.1", free);
  ASSERT_TRUE(hold.held());
  got = getFreePort("127.0.0.1", {free});
  ASSERT_TRUE(got);
  EXPECT_NE(*got, free);
}

TEST_F(FirstStart, TimestampedLocationAndExpandedPaths) {
  EXPECT_EQ(locations["logFile"], (dir_ / "conf" / "quillmere.log").string());
  // The placeholder stays in the stored location; timestampedLoc fills it in when a name is
  // needed.
  EXPECT_EQ(locations["panicLog"], (dir_ / "conf" / "panic-${timestamp}.log").string());
  std::string p = timestampedLoc("auditLog");
  std::string prefix = (dir_ / "conf" / "audit-").string();
  ASSERT_THAT(p, ::testing::StartsWith(prefix));
  // Cuts the prefix and the last 4 characters, the length of ".log". What is left is 8 digits, a
  // dash at index 8 and 6 digits: 15 characters.
  std::string stamp = p.substr(prefix.size(), p.size() - prefix.size() - 4);
  ASSERT_EQ(stamp.size(), 15u) << stamp;
  EXPECT_EQ(stamp[8], '-');
  for (size_t i = 0; i < stamp.size(); i++)
    if (i != 8) {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    }
}

TEST_F(FirstStart, EnsureDirCreatesAndCorrectsTheMode) {
  fs::path d = dir_ / "a" / "b";
  // Neither "a" nor "b" exists yet, so the missing parent has to be created as well.
  ensureDir(d.string(), 0700);
  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(d.c_str(), 0755);
  // The directory now exists with mode 0755, and the same call must bring it back to 0700.
  ensureDir(d.string(), 0700);
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FirstStart, CopyFileWritesAPrivateCopy) {
  fs::path src = dir_ / "src", dst = dir_ / "dst";
  { std::ofstream(src) << "old contents"; }
  { std::ofstream(dst) << "a longer file that must be truncated"; }
  ::chmod(dst.c_str(), 0644);
  // The destination starts out longer than the source, so a copy that did not truncate would leave
  // the old tail behind.
  ASSERT_FALSE(copyFile(src.string(), dst.string()));
  std::ifstream in(dst);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "old contents");
  // A missing source has to be reported before an empty destination comes into being.
  Error err = copyFile((dir_ / "missing").string(), (dir_ / "out").string());
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST(ShortIDs, EqualFirstEightBytesAreAClash) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(7);
  protocol::DeviceID a(bytes);
  bytes[31] = 9;  // differs only after the first 8 bytes
  protocol::DeviceID b(bytes);
  // The array still holds the 9 at its end, so c differs from b in the first byte alone, and from
  // a in the first and the last.
  bytes[0] = 1;
  protocol::DeviceID c(bytes);

  auto withDevices = [](std::vector<protocol::DeviceID> ids) {
    config::Configuration cfg = config::New(ids[0]);
    // Drops what New put there, so the list holds exactly the given IDs in the given order.
    cfg.Devices.clear();
    for (const auto& id : ids) {
      config::DeviceConfiguration dev;
      dev.DeviceID = id;
      cfg.Devices.push_back(dev);
    }
    return config::Wrap("/nonexistent/config.xml", cfg);
  };
  // The clashing pair is not adjacent: c stands between a and b, so comparing neighbours would
  // miss it.
  auto clash = withDevices({a, c, b});
  Error err = checkShortIDs(*clash);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr(a.String()));
  EXPECT_THAT(err.message(), HasSubstr(b.String()));
  EXPECT_THAT(err.message(), HasSubstr(" in conflict with "));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr(c.String())));
  clash->Stop();

  auto fine = withDevices({a, c});
  EXPECT_FALSE(checkShortIDs(*fine));
  fine->Stop();
}

}  // namespace
}  // namespace qm::cmd
