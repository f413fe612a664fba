// Making, preparing and cleaning records; the folder's own operations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "config/testing.h"
#include "logger/logger.h"

namespace qm::config {
namespace {

using testing::ID;

// Addresses left out give an empty list, which the clean-up turns into "dynamic".
DeviceConfiguration Dev(uint8_t id, std::string name = {}, std::vector<std::string> addrs = {}) {
  DeviceConfiguration d;
  d.DeviceID = ID(id);
  d.Name = std::move(name);
  d.Addresses = std::move(addrs);
  return d;
}

// Entries with the same ID differ only in name in these tests, so the names show which one
// survived and in what order.
std::vector<std::string> Names(const std::vector<DeviceConfiguration>& devs) {
  std::vector<std::string> out;
  for (const auto& d : devs) out.push_back(d.Name);
  return out;
}

// A record as a reader leaves it before preparation: current version, declared defaults.
Configuration Base() {
  Configuration cfg =
      testing::MustReadXML(R"(<configuration version="17"></configuration>)", ID(0xEE));
  // Reading has already added the device 0xEE and generated a key. Both are removed so that each
  // test starts without devices and can see a key being made.
  cfg.Devices.clear();
  cfg.GUI.APIKey.clear();
  return cfg;
}

TEST(New, FreshRecord) {
  const Configuration cfg = New(ID(7));
  EXPECT_EQ(cfg.Version, 17);
  EXPECT_EQ(cfg.OriginalVersion, 17);
  ASSERT_EQ(cfg.Devices.size(), 1u);
  EXPECT_EQ(cfg.Devices[0].DeviceID, ID(7));
  // Zeroed and filled to one byte less than its size, so the name stays terminated even if it is
  // cut off.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(cfg.Devices[0].Name, host);
  EXPECT_EQ(cfg.Devices[0].Addresses, std::vector<std::string>{"dynamic"});
  EXPECT_EQ(cfg.Devices[0].Compression, protocol::CompressMetadata);
  EXPECT_TRUE(cfg.Folders.empty());
  EXPECT_EQ(cfg.Options.ListenAddresses, std::vector<std::string>{"default"});
  EXPECT_EQ(cfg.Options.GlobalAnnServers, std::vector<std::string>{"default"});
  EXPECT_EQ(cfg.GUI.APIKey.size(), 32u);
  EXPECT_NE(New(ID(7)).GUI.APIKey, cfg.GUI.APIKey) << "a fresh random key each time";
  EXPECT_TRUE(cfg.GUI.Enabled);
  EXPECT_EQ(cfg.GUI.RawAddress, "127.0.0.1:8384");
  EXPECT_EQ(cfg.Options.AutoUpgradeIntervalH, 12);
  EXPECT_EQ(cfg.Options.ReleasesURL, kDefaultReleasesURL);
}

TEST(Clean, RepeatedDevicesKeepTheFirstLiveEntryAsExamined) {
  Configuration cfg = Base();
  // A, A', B, C, B': the removal moves B' into A''s place, so B' is seen before B.
  cfg.Devices = {Dev(0xA0, "A"), Dev(0xA0, "A'"), Dev(0xB0, "B"), Dev(0xC0, "C"), Dev(0xB0, "B'")};
  ASSERT_FALSE(cfg.clean());
  // A' is a repeat, so the last entry takes its place: A, B', B, C. B' is then the first 0xB0
  // examined and stays; B is the repeat and C moves into its place, leaving A, B', C.
  EXPECT_EQ(Names(cfg.Devices), (std::vector<std::string>{"A", "B'", "C"}));
}

TEST(Clean, FolderDevicesAreConfiguredUniqueAndSorted) {
  Configuration cfg = Base();
  cfg.Devices = {Dev(3), Dev(1), Dev(2)};
  FolderConfiguration f = NewFolderConfiguration("f", "/f");
  // The second member is IntroducedBy, which tells the two ID(2) entries apart. ID(9) is not a
  // configured device and has to disappear.
  f.Devices = {{ID(2), ID(1)}, {ID(9), {}}, {ID(1), {}}, {ID(2), ID(3)}, {ID(3), {}}};
  cfg.Folders = {f};
  ASSERT_FALSE(cfg.clean());
  ASSERT_EQ(cfg.Folders[0].Devices.size(), 3u);
  EXPECT_EQ(cfg.Folders[0].DeviceIDs(), (std::vector<protocol::DeviceID>{ID(1), ID(2), ID(3)}));
  // Of the two ID(2) entries the first one examined survives.
  EXPECT_EQ(cfg.Folders[0].Devices[1].IntroducedBy, ID(1));
  // The record's own device list is sorted as well; it was given as 3, 1, 2.
  EXPECT_EQ(cfg.Devices[0].DeviceID, ID(1));
  EXPECT_EQ(cfg.Devices[2].DeviceID, ID(3));
}

TEST(Clean, IgnoredDevicesNeverNameConfiguredOnes) {
  Configuration cfg = Base();
  cfg.Devices = {Dev(1), Dev(2)};
  cfg.IgnoredDevices = {ID(5), ID(2), ID(4), ID(1), ID(5)};
  ASSERT_FALSE(cfg.clean());
  // Only the configured 2 and 1 go. The rest keep their order and the repeated 5 stays, so this
  // list is filtered but neither sorted nor made unique.
  EXPECT_EQ(cfg.IgnoredDevices, (std::vector<protocol::DeviceID>{ID(5), ID(4), ID(5)}));
}

TEST(Clean, ListsAndClamps) {
  struct Case {
    int reconnect, want_reconnect;
    int rescan, want_rescan;
  };
  // Reconnect has a floor of 5: 4 rises to 5 and 5 stays. Rescan is held between 0 and 31536000
  // with both ends allowed, so 31536001 drops to 31536000 and -1 rises to 0. The last row tries
  // the largest 32-bit int.
  const Case cases[] = {
      {0, 5, -1, 0},
      {4, 5, 0, 0},
      {5, 5, 31536000, 31536000},
      {60, 60, 31536001, 31536000},
      {-9, 5, 2147483647, 31536000},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, because clean changes the record in place.
    Configuration cfg = Base();
    cfg.Options.ReconnectIntervalS = c.reconnect;
    FolderConfiguration f;
    f.ID = "f";
    f.RawPath = "/f";
    f.RescanIntervalS = c.rescan;
    cfg.Folders = {f};
    ASSERT_FALSE(cfg.clean());
    EXPECT_EQ(cfg.Options.ReconnectIntervalS, c.want_reconnect) << c.reconnect;
    EXPECT_EQ(cfg.Folders[0].RescanIntervalS, c.want_rescan) << c.rescan;
  }

  Configuration cfg = Base();
  // Entries are trimmed before they are compared, so " default " and "default" become one.
  cfg.Options.ListenAddresses =
      std::vector<std::string>{" default ", "tcp://0.0.0.0:22000", "default"};
  cfg.Options.GlobalAnnServers = std::vector<std::string>{};
  // An empty list and a list of one empty string both count as unset and become "dynamic". Two
  // empty strings do not match that rule and stay as they are.
  cfg.Devices = {Dev(1, "a", {}), Dev(2, "b", {""}), Dev(3, "c", {"", ""}),
                 Dev(4, "d", {"tcp://x:1"})};
  ASSERT_FALSE(cfg.clean());
  EXPECT_EQ(cfg.Options.ListenAddresses,
            (std::vector<std::string>{"default", "tcp://0.0.0.0:22000"}));
  EXPECT_EQ(cfg.Options.GlobalAnnServers, std::vector<std::string>{}) << "present and empty stays";
  EXPECT_EQ(cfg.Devices[0].Addresses, std::vector<std::string>{"dynamic"});
  EXPECT_EQ(cfg.Devices[1].Addresses, std::vector<std::string>{"dynamic"});
  EXPECT_EQ(cfg.Devices[2].Addresses, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(cfg.Devices[3].Addresses, std::vector<std::string>{"tcp://x:1"});
  // Base cleared the key, so this one was generated by the clean-up.
  EXPECT_EQ(cfg.GUI.APIKey.size(), 32u);

  // A key that is set stays.
  cfg.GUI.APIKey = "mine";
  ASSERT_FALSE(cfg.clean());
  EXPECT_EQ(cfg.GUI.APIKey, "mine");
}

TEST(Clean, DuplicateFolderIDIsRefused) {
  Configuration cfg = Base();
  FolderConfiguration a, b, c;
  // The trailing slash shows whether this folder was prepared: it is gone only if the clean-up
  // reached the folder before failing.
  a.ID = "x", a.RawPath = "/a/";
  b.ID = "y", b.RawPath = "/b";
  c.ID = "x", c.RawPath = "/c";
  cfg.Folders = {a, b, c};
  Error err = cfg.clean();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "duplicate folder ID \"x\" in configuration");
  // The error comes at the third folder, after the first was already changed, so a refused record
  // is not rolled back.
  EXPECT_EQ(cfg.Folders[0].RawPath, "/a") << "folders before the repeat were prepared";
}

// Folder IDs the file cannot hold, and staggered versions directories that would thin the
// folder's own files, refuse the record; near misses pass.
TEST(Clean, RefusesUnstorableIDsAndVersionsPathsOverTheFolder) {
  struct Case {
    std::string id;
    std::string versioning;
    std::string versions_path;
    std::string want;  // the start of the error; empty for none
  };
  // Paths are compared after cleaning and by whole components. "/data/photos/../photos" is the
  // folder itself and "/data" a parent, so both are refused; "/data/photo" and "/data/photos-old"
  // merely share leading characters with the folder and pass. A directory inside the folder, such
  // as ".versions", is allowed.
  const Case cases[] = {
      {"ok-id", "", "", ""},
      {"caf\xc3\xa9", "", "", ""},
      {"a\x01z", "", "", "folder ID \"a\\x01z\": illegal character code U+0001"},
      {"bad\xff", "", "", "folder ID \"bad\\xff\": invalid UTF-8"},
      {"\xef\xbf\xbe", "", "", "folder ID"},  // U+FFFE is not an XML character
      {"s", "staggered", "/data/photos", "folder \"s\": versions path \"/data/photos\""},
      {"s", "staggered", "/data/photos/", "folder \"s\": versions path"},
      {"s", "staggered", "/data", "folder \"s\": versions path"},
      {"s", "staggered", "/", "folder \"s\": versions path"},
      {"s", "staggered", "/data/photos/../photos", "folder \"s\": versions path"},
      {"s", "staggered", "/data/photos/.versions", ""},
      {"s", "staggered", "/data/photo", ""},
      {"s", "staggered", "/data/photos-old", ""},
      {"s", "staggered", "", ""},
      {"s", "simple", "/data", ""},  // only the staggered versioner thins its directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.versions_path);
    Configuration cfg = Base();
    FolderConfiguration f;
    f.ID = c.id;
    f.RawPath = "/data/photos";
    f.Versioning.Type = c.versioning;
    // An empty path in the table stands for a parameter that is absent, not for one set to an
    // empty string.
    if (!c.versions_path.empty()) f.Versioning.Params["versionsPath"] = c.versions_path;
    cfg.Folders = {f};
    Error err = cfg.clean();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
    }
  }

  // A relative versions path is taken from the working directory, as the versioner takes it.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  Configuration cfg = Base();
  FolderConfiguration f;
  f.ID = "rel";
  f.RawPath = std::string(cwd) + "/sub";
  f.Versioning.Type = "staggered";
  // Resolves to the working directory, the parent of the folder at cwd/sub, so it is refused just
  // as "/data" is for "/data/photos".
  f.Versioning.Params["versionsPath"] = ".";
  cfg.Folders = {f};
  EXPECT_TRUE(cfg.clean());
}

// A file whose folder the clean-up refuses does not load.
TEST(Clean, RefusedOnLoad) {
  std::string xml = R"(<configuration version="17"><folder id="x" path="/data/photos">)"
                    R"(<versioning type="staggered"><param key="versionsPath" val="/data"></param>)"
                    R"(</versioning></folder></configuration>)";
  std::istringstream in(xml);
  auto cfg = ReadXML(in, ID(1));
  ASSERT_FALSE(cfg);
  // The message is searched for rather than matched from its start, so the loader may put its own
  // text in front.
  EXPECT_TRUE(cfg.error().message().find("versions path \"/data\"") != std::string::npos)
      << cfg.error().message();
}

TEST(Prepare, OwnDeviceAndFolderSharing) {
  Configuration cfg = Base();
  cfg.Devices = {Dev(5, "five")};
  FolderConfiguration f = NewFolderConfiguration("f", "/f");
  f.Devices = {{ID(5), {}}};
  // Shared with nobody, so preparing has to give it the own device as its only entry.
  FolderConfiguration g = NewFolderConfiguration("g", "/g");
  cfg.Folders = {f, g};
  // ID(2) is in neither the record nor the folders, so preparing has to add it to all three lists.
  ASSERT_FALSE(cfg.prepare(ID(2)));
  ASSERT_EQ(cfg.Devices.size(), 2u);
  EXPECT_EQ(cfg.Devices[0].DeviceID, ID(2)) << "sorted after the own device was added";
  EXPECT_EQ(cfg.Devices[0].Addresses, std::vector<std::string>{"dynamic"});
  // The own device is appended after the sort, so it stands last until the next clean-up.
  EXPECT_EQ(cfg.Folders[0].DeviceIDs(), (std::vector<protocol::DeviceID>{ID(5), ID(2)}));
  EXPECT_EQ(cfg.Folders[1].DeviceIDs(), std::vector<protocol::DeviceID>{ID(2)});

  Configuration again = cfg;
  ASSERT_FALSE(again.clean());
  EXPECT_EQ(again.Folders[0].DeviceIDs(), (std::vector<protocol::DeviceID>{ID(2), ID(5)}));
  // Sorting this list is the one change expected from the second clean-up. Putting the old order
  // back lets the next comparison cover the whole rest of the record.
  again.Folders[0].Devices = cfg.Folders[0].Devices;
  EXPECT_EQ(again, cfg) << "a second clean-up changes nothing else";
}

TEST(Prepare, EmptyDeviceListGetsTheOwnDevice) {
  // The XML names no device at all. ID(8), passed as the own device, has to appear both in the
  // record and in the folder's sharing list.
  Configuration cfg = testing::MustReadXML(
      R"(<configuration version="17"><folder id="f" path="/f"></folder></configuration>)", ID(8));
  ASSERT_EQ(cfg.Devices.size(), 1u);
  EXPECT_EQ(cfg.Devices[0].DeviceID, ID(8));
  EXPECT_EQ(cfg.Devices[0].Addresses, std::vector<std::string>{"dynamic"});
  ASSERT_EQ(cfg.Folders.size(), 1u);
  const FolderConfiguration& f = cfg.Folders[0];
  EXPECT_EQ(f.DeviceIDs(), std::vector<protocol::DeviceID>{ID(8)});
  // Folder records declare no defaults.
  EXPECT_EQ(f.RescanIntervalS, 0);
  EXPECT_EQ(f.Versioning.Type, "");
  EXPECT_EQ(f.Copiers + f.Pullers + f.Hashers, 0);
  EXPECT_EQ(f.Order, OrderRandom);
  EXPECT_EQ(f.Type, FolderTypeReadWrite);
  EXPECT_FALSE(f.IgnorePerms || f.AutoNormalize || f.IgnoreDelete || f.Fsync);
}

TEST(Clean, DeprecationWarningOnlyForVersionsOneToNine) {
  // The handler stays registered with the default logger after this test returns, so what it
  // writes to must live as long as the process. That is why these are static.
  static std::mutex mu;
  static std::vector<std::string> warnings;
  static std::once_flag once;
  // Registers one handler even if the test runs again in the same process; a second one would
  // record each warning twice.
  std::call_once(once, [] {
    logger::DefaultLogger().AddHandler(logger::LevelWarn,
                                       [](logger::LogLevel, const std::string& msg) {
                                         std::lock_guard lock(mu);
                                         warnings.push_back(msg);
                                       });
  });
  // Both edges of the range: 9 still warns, while 0 and 10 stay silent.
  for (int version : {0, 5, 9, 10}) {
    {
      // Held for this block only. The handler locks the same mutex when clean logs, so holding it
      // across that call would block the handler.
      std::lock_guard lock(mu);
      warnings.clear();
    }
    Configuration cfg = Base();
    cfg.Version = version;
    ASSERT_FALSE(cfg.clean());
    // The version is raised whether or not there was a warning, so the expected text below has to
    // use the loop's version, not the record's.
    EXPECT_EQ(cfg.Version, 17);
    std::lock_guard lock(mu);
    // Looks for the exact text, so other warnings logged by the clean-up do not count.
    const bool warned = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w == Sprintf(
                      "Configuration version %d is deprecated. Attempting best effort "
                      "conversion, but please verify manually.",
                      version);
    });
    EXPECT_EQ(warned, version >= 1 && version <= 9) << version;
  }
}

TEST(Folder, PathCleaning) {
  const std::string cwd = std::filesystem::current_path().string();
  const char* old_home = getenv("HOME");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string saved_home = old_home ? old_home : "";
  // A fixed home makes the expected paths for "~" the same on every machine.
  setenv("HOME", "/home/tester", 1);
  struct Case {
    std::string raw, want_raw, want_path;
  };
  // RawPath is cleaned but keeps its "~" or relative form, while Path is absolute with the home
  // directory filled in. Cleaning works on the text alone, so "x/.." vanishes though x need not
  // exist. Backslashes are ordinary characters here, which makes the server path a relative one.
  // An empty path stays empty instead of becoming the working directory.
  const Case cases[] = {
      {"/data/photos/", "/data/photos", "/data/photos"},
      {"/data//photos/./x/../", "/data/photos", "/data/photos"},
      {"/", "/", "/"},
      {"photos/", "photos", cwd + "/photos"},
      {"./a/b", "a/b", cwd + "/a/b"},
      {"~/Sync", "~/Sync", "/home/tester/Sync"},
      {"~", "~", "/home/tester"},
      {"\\\\server\\share", "\\\\server\\share", cwd + "/\\\\server\\share"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    FolderConfiguration f = NewFolderConfiguration("id", c.raw);
    EXPECT_EQ(f.RawPath, c.want_raw) << c.raw;
    EXPECT_EQ(f.Path(), c.want_path) << c.raw;
  }

  // Puts the environment back for later tests; a HOME that was unset is removed again rather than
  // left empty.
  if (old_home) {
    setenv("HOME", saved_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }

  // A record that was never prepared computes its path on the spot.
  FolderConfiguration raw;
  raw.RawPath = "/x/y/";
  EXPECT_EQ(raw.Path(), "/x/y");
  // Path returns the computed value without storing it, so a later change of RawPath on such a
  // record still takes effect.
  EXPECT_TRUE(raw.cachedPath.empty());
}

TEST(Folder, Markers) {
  testing::TempDir dir;
  FolderConfiguration f = NewFolderConfiguration("f", dir.path());
  EXPECT_FALSE(f.HasMarker());
  // CreateMarker returns an Error that is false on success, so ASSERT_FALSE here means the marker
  // was made.
  ASSERT_FALSE(f.CreateMarker());
  EXPECT_TRUE(f.HasMarker());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / ".qmfolder"));
  ASSERT_FALSE(f.CreateMarker()) << "an existing marker is kept";

  // A directory of that name counts as well.
  testing::TempDir other;
  std::filesystem::create_directory(other / ".qmfolder");
  EXPECT_TRUE(NewFolderConfiguration("g", other.path()).HasMarker());

  // The folder itself is absent. HasMarker answers with a plain false, and CreateMarker reports
  // the missing directory instead of creating it.
  FolderConfiguration missing = NewFolderConfiguration("m", dir / "does/not/exist");
  EXPECT_FALSE(missing.HasMarker());
  Error err = missing.CreateMarker();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.message();
}

TEST(Folder, Description) {
  FolderConfiguration f;
  f.ID = "abcd-1234";
  f.Label = "Photos";
  EXPECT_EQ(f.Description(), "\"Photos\" (abcd-1234)");
  // Quotes and line breaks in the label are escaped, so the description stays on one line; the ID
  // is put in parentheses without quotes.
  f.Label = "say \"hi\"\n";
  EXPECT_EQ(f.Description(), "\"say \\\"hi\\\"\\n\" (abcd-1234)");
}

}  // namespace
}  // namespace qm::config
