// Files of older formats, read through the migration chain. The fixtures under testdata/ hold
// what each old format stored.
#include "config/migrations.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/testing.h"
#include "util/utils.h"

namespace qm::config {
namespace {

using testing::ID;
using Strings = std::vector<std::string>;

// Reads with ID(1) as the own device, so every fixture passes the same preparation as a real load:
// defaults, clean-up and then the migration steps from the file's version on.
Configuration Fixture(const std::string& name) {
  return testing::MustReadXML(testing::ReadFile(testing::TestData(name)), ID(1));
}

// Returns a reference into cfg, so the record must outlive it; a temporary passed here would leave
// it dangling. An unknown ID is recorded as a failure without ending the test, since GoogleTest's
// fatal macros need a void function. The caller then goes on with a static default record, and its
// own checks may fail as well.
const FolderConfiguration& Folder(const Configuration& cfg, const std::string& id) {
  for (const auto& f : cfg.Folders) {
    if (f.ID == id) return f;
  }
  ADD_FAILURE() << "no folder " << id;
  static const FolderConfiguration none;
  return none;
}

// Every migrated file ends at the current version and reads back unchanged once written, apart
// from the address lists a step rewrote, which the next clean-up sorts again.
void ExpectCurrentAndStable(const Configuration& cfg, int original) {
  EXPECT_EQ(cfg.Version, CurrentVersion);
  EXPECT_EQ(cfg.OriginalVersion, original);
  const std::string xml = cfg.MarshalXML();
  // The 17 is spelled out, so this text has to change together with CurrentVersion. Matching from
  // the first byte also shows that no XML declaration comes before the root element.
  EXPECT_TRUE(xml.starts_with("<configuration version=\"17\">\n"));
  Configuration again = testing::MustReadXML(xml, ID(1));
  // The written file says version 17, so the second read records 17 as its original version where
  // cfg holds, say, 10. Equality compares that field too, hence the copy.
  again.OriginalVersion = cfg.OriginalVersion;
  Configuration want = cfg;
  // A step can leave a list out of order: 11 to 12 appends "default" behind the servers it kept,
  // while reading the file back puts "default" first. Both lists are normalized on a copy, so the
  // comparison ignores that difference alone. Dereferencing is fine here because Migrate fills in
  // absent lists.
  want.Options.ListenAddresses = UniqueStrings(*want.Options.ListenAddresses);
  want.Options.GlobalAnnServers = UniqueStrings(*want.Options.GlobalAnnServers);
  EXPECT_EQ(again, want);
}

TEST(Migrations, FromVersion10) {
  const Configuration cfg = Fixture("v10.xml");
  ExpectCurrentAndStable(cfg, 10);
  ASSERT_EQ(cfg.Folders.size(), 2u);
  // Each value comes from a different step: the disk limit from 10 to 11, the conflict limit from
  // 11 to 12, the type from 13 to 14 and fsync from 16 to 17. Together they show that the chain
  // ran through to its end.
  for (const auto& f : cfg.Folders) {
    EXPECT_EQ(f.MinDiskFreePct, 1) << f.ID;
    EXPECT_EQ(f.MaxConflicts, -1) << f.ID;
    EXPECT_TRUE(f.Fsync) << f.ID;
    EXPECT_EQ(f.Type, FolderTypeReadWrite) << f.ID;
  }
  EXPECT_EQ(Folder(cfg, "docs").RawPath, "/data/docs");
  ASSERT_EQ(cfg.Devices.size(), 2u);
  EXPECT_EQ(cfg.Devices[0].Addresses, Strings{"dynamic"});
  EXPECT_EQ(cfg.Devices[0].Compression, protocol::CompressMetadata);
  EXPECT_EQ(cfg.Devices[1].Addresses, Strings{"tcp://192.168.1.2:22000"});
  EXPECT_EQ(cfg.Devices[1].Compression, protocol::CompressNever);

  const OptionsConfiguration& o = cfg.Options;
  EXPECT_EQ(o.ListenAddresses, Strings{"tcp://0.0.0.0:22000"});
  // Step 11 to 12 removes every former default server and appends "default" once, however many it
  // removed. Step 13 to 14 then passes the word through, as it is no https URL.
  EXPECT_EQ(o.GlobalAnnServers, Strings{"default"});
  EXPECT_EQ(o.LocalAnnPort, 21027);
  EXPECT_EQ(o.LocalAnnMCAddr, "[ff12::8384]:21027");
  EXPECT_TRUE(o.NATEnabled);
  // Step 13 to 14 copies the UPnP numbers as they were read, so a lease of 0 stays 0 and is not
  // replaced by a default.
  EXPECT_EQ(o.NATLeaseM, 0);
  EXPECT_EQ(o.NATRenewalM, 30);
  EXPECT_EQ(o.NATTimeoutS, 10);
  EXPECT_FALSE(o.DeprecatedUPnPEnabled);
  EXPECT_EQ(o.DeprecatedUPnPRenewalM + o.DeprecatedUPnPTimeoutS, 0);
  EXPECT_FALSE(o.CacheIgnoredFiles);
  EXPECT_EQ(o.ReleasesURL, kDefaultReleasesURL);
  const std::string xml = cfg.MarshalXML();
  EXPECT_EQ(xml.find("upnp"), std::string::npos) << "migrated files lose the deprecated fields";
}

TEST(Migrations, FromVersion11) {
  const Configuration cfg = Fixture("v11.xml");
  ExpectCurrentAndStable(cfg, 11);
  const auto& o = cfg.Options;
  // Step 13 to 14 sorts the listen addresses bytewise, and "0" comes before ":", which puts the
  // 22000 entry first.
  EXPECT_EQ(o.ListenAddresses, (Strings{"tcp://0.0.0.0:22000", "tcp://:22001"}));
  // One former default among others: the others stay and "default" is appended.
  EXPECT_EQ(o.GlobalAnnServers, (Strings{"udp4://other.example.net:22026", "default"}));
  EXPECT_EQ(o.LocalAnnPort, 21026) << "only the former default port changes";
  EXPECT_EQ(o.LocalAnnMCAddr, "[ff12::8384]:21027");
  EXPECT_TRUE(o.NATEnabled);
  EXPECT_EQ(o.NATLeaseM, 60);
  EXPECT_EQ(Folder(cfg, "docs").MaxConflicts, -1);
  // Step 10 to 11 is skipped for this file, so the 1 was already in the record when the migrations
  // began.
  EXPECT_EQ(Folder(cfg, "docs").MinDiskFreePct, 1);
  ASSERT_EQ(cfg.Devices.size(), 2u);
  EXPECT_EQ(cfg.Devices[0].Addresses, Strings{"dynamic"});
  // An address that names its scheme already is left alone rather than given a second one;
  // the empty entry of a longer list stays.
  EXPECT_EQ(cfg.Devices[1].Addresses,
            (Strings{"tcp://192.168.1.2:22000", "tcp://nas.example.net:22000", "",
                     "tcp://[2001:db8::2]:22000"}));
}

TEST(Migrations, FromVersion12) {
  const Configuration cfg = Fixture("v12.xml");
  ExpectCurrentAndStable(cfg, 12);
  EXPECT_EQ(cfg.Options.ReleasesURL, kDefaultReleasesURL);
  const FolderConfiguration& f = Folder(cfg, "docs");
  // The type is derived from the old read-only flag in step 13 to 14, which then clears the flag
  // so that it is not written again.
  EXPECT_EQ(f.Type, FolderTypeReadOnly);
  EXPECT_FALSE(f.DeprecatedReadOnly);
  EXPECT_EQ(f.MaxConflicts, 7) << "steps below the file's version do not run";
  EXPECT_EQ(f.MinDiskFreePct, 3);
  EXPECT_TRUE(f.Fsync);
  EXPECT_EQ(cfg.Options.GlobalAnnServers, Strings{"default"});
}

TEST(Migrations, FromVersion13) {
  const Configuration cfg = Fixture("v13.xml");
  ExpectCurrentAndStable(cfg, 13);
  const auto& o = cfg.Options;
  // The default relay pool turns the standard listener into "default"; other relays join the
  // listen addresses.
  EXPECT_EQ(o.ListenAddresses, (Strings{"default", "relay://other.example.net:22067"}));
  EXPECT_TRUE(o.DeprecatedRelayServers.empty());
  // Only https entries are rewritten, and "default" and the udp4 server pass unchanged. The suffix
  // goes on the path, in front of the query: "/path" becomes "/path/v2/". Unlike the listen
  // addresses, this list is not sorted by the step.
  EXPECT_EQ(o.GlobalAnnServers, (Strings{"default", "https://[2001:db8::1]:443/v2/",
                                         "https://disco.example.net/v2/?id=" + ID(2).String(),
                                         "https://disco.example.net:8443/path/v2/?x=1&y=%41",
                                         "udp4://announce.example.net:22026"}))
      << "an https server gains /v2/ with host and query byte for byte; one that does not parse "
         "is dropped";
  EXPECT_FALSE(o.NATEnabled) << "no UPnP elements: NAT off";
  // The step assigns the NAT options without a condition, so absent UPnP elements, read as 0,
  // overwrite whatever the NAT fields held.
  EXPECT_EQ(o.NATLeaseM + o.NATRenewalM + o.NATTimeoutS, 0);
  EXPECT_FALSE(o.CacheIgnoredFiles);
  EXPECT_EQ(o.ReleasesURL, kDefaultReleasesURL);
  EXPECT_EQ(Folder(cfg, "docs").Type, FolderTypeReadOnly);
  EXPECT_EQ(Folder(cfg, "pics").Type, FolderTypeReadWrite);
}

TEST(Migrations, FromVersion14KeepsDeprecatedFields) {
  const Configuration cfg = Fixture("v14.xml");
  ExpectCurrentAndStable(cfg, 14);
  // Step 14 to 15 turns "default-v4v2/" and "default-v6v2/" back into the plain words and leaves
  // real URLs alone.
  EXPECT_EQ(cfg.Options.GlobalAnnServers,
            (Strings{"default-v4", "default-v6", "https://disco.example.net/v2/"}));
  // Moving and clearing the UPnP fields belongs to step 13 to 14, which a version 14 file never
  // meets. The values therefore survive and are written as the last elements of the options.
  EXPECT_TRUE(cfg.Options.DeprecatedUPnPEnabled);
  EXPECT_EQ(cfg.Options.DeprecatedUPnPLeaseM, 60);
  EXPECT_TRUE(cfg.Options.NATEnabled);
  EXPECT_EQ(Folder(cfg, "docs").Type, FolderTypeReadOnly);
  const std::string xml = cfg.MarshalXML();
  EXPECT_NE(xml.find("        <upnpEnabled>true</upnpEnabled>\n"
                     "        <upnpLeaseMinutes>60</upnpLeaseMinutes>\n"
                     "    </options>\n"),
            std::string::npos)
      << xml;
}

TEST(Migrations, FromVersions15And16) {
  const Configuration v15 = Fixture("v15.xml");
  ExpectCurrentAndStable(v15, 15);
  EXPECT_EQ(v15.Options.GlobalAnnServers, Strings{"default-v4v2/"}) << "14-to-15 does not run";
  EXPECT_TRUE(Folder(v15, "docs").Fsync);

  const Configuration v16 = Fixture("v16.xml");
  ExpectCurrentAndStable(v16, 16);
  EXPECT_TRUE(Folder(v16, "docs").Fsync);
  EXPECT_EQ(Folder(v16, "docs").Type, FolderTypeReadOnly);
  EXPECT_EQ(Folder(v16, "docs").MaxConflicts, 7);
}

// Migrate tests for 10 or lower and then for exact versions, so 18 matches no step. Each input
// would be changed by one of them: fsync to true, the conflict limit to -1, the server to
// "default-v4". Once the format itself reaches 18, this test needs a higher number.
TEST(Migrations, NewerVersionsAreLeftAlone) {
  const std::string xml = R"(<configuration version="18">
    <folder id="f" path="/f"><fsync>false</fsync><maxConflicts>3</maxConflicts></folder>
    <options><globalAnnounceServer>default-v4v2/</globalAnnounceServer></options>
</configuration>)";
  Configuration cfg = testing::MustReadXML(xml, ID(1));
  EXPECT_EQ(cfg.Version, 18);
  EXPECT_EQ(cfg.OriginalVersion, 18);
  EXPECT_FALSE(cfg.Folders[0].Fsync);
  EXPECT_EQ(cfg.Folders[0].MaxConflicts, 3);
  EXPECT_EQ(cfg.Options.GlobalAnnServers, Strings{"default-v4v2/"});
  EXPECT_TRUE(cfg.MarshalXML().starts_with("<configuration version=\"18\">\n"));
}

TEST(Migrations, MissingVersionRunsEveryStep) {
  Configuration cfg = testing::MustReadXML(
      R"(<configuration><folder id="f" path="/f" ro="true"><maxConflicts>3</maxConflicts>
         </folder></configuration>)",
      ID(1));
  // A missing attribute leaves the version at 0, which the first step accepts because it takes
  // anything up to 10 and sets 11 directly.
  EXPECT_EQ(cfg.OriginalVersion, 0);
  EXPECT_EQ(cfg.Version, 17);
  const FolderConfiguration& f = cfg.Folders[0];
  EXPECT_EQ(f.MinDiskFreePct, 1);
  EXPECT_EQ(f.MaxConflicts, -1);
  EXPECT_EQ(f.Type, FolderTypeReadOnly);
  EXPECT_TRUE(f.Fsync);
  // The filled-in "default" listen address survives the step that adds "tcp://" to bare ones.
  EXPECT_EQ(cfg.Options.ListenAddresses, Strings{"default"});
}

TEST(Migrations, JSONWithAnOldVersionIsMigrated) {
  // The version has to be given here, since a JSON document without one counts as current and
  // would skip the migration. At 16 only the fsync step runs, so "readonly" must already be the
  // type as read.
  Configuration cfg = testing::MustReadJSON(
      R"({"version": 16, "folders": [{"id": "f", "path": "/f", "type": "readonly"}]})", ID(1));
  EXPECT_EQ(cfg.Version, 17);
  EXPECT_EQ(cfg.OriginalVersion, 16);
  EXPECT_TRUE(cfg.Folders[0].Fsync);
  EXPECT_EQ(cfg.Folders[0].Type, FolderTypeReadOnly);
}

TEST(Migrations, StepsReadTheVersionAfresh) {
  // Migrate alone, on a record whose lists are present: a version-13 record passes 13 to 17.
  Configuration cfg;
  cfg.Version = 13;
  cfg.Options.ListenAddresses = Strings{"tcp://0.0.0.0:22000"};
  cfg.Options.GlobalAnnServers = Strings{"https://a.example:1"};
  // The pool is found among the relays and the standard listener is present, so that listener
  // becomes "default". The pool itself is then not appended, which leaves a single entry.
  cfg.Options.DeprecatedRelayServers = {DefaultListenAddresses[1]};
  cfg.Options.ReleasesURL = kFormerReleasesURL;
  Migrate(cfg);
  EXPECT_EQ(cfg.Version, 17);
  EXPECT_EQ(cfg.Options.ListenAddresses, Strings{"default"});
  EXPECT_EQ(cfg.Options.GlobalAnnServers, Strings{"https://a.example:1/v2/"});
  EXPECT_EQ(cfg.Options.ReleasesURL, kDefaultReleasesURL);

  // The relay pool without the standard listener: the pool joins the listen addresses.
  Configuration other;
  other.Version = 13;
  other.Options.ListenAddresses = Strings{"tcp://0.0.0.0:22001"};
  other.Options.GlobalAnnServers = Strings{};
  // Port 22001 is not the standard listener, so nothing is replaced and both copies of the pool
  // are appended. Calling Migrate directly runs no clean-up afterwards, so the repeat is still
  // visible.
  other.Options.DeprecatedRelayServers = {DefaultListenAddresses[1], DefaultListenAddresses[1]};
  Migrate(other);
  EXPECT_EQ(other.Options.ListenAddresses,
            (Strings{DefaultListenAddresses[1], DefaultListenAddresses[1], "tcp://0.0.0.0:22001"}))
      << "sorted, repeats kept until the next clean-up";
}

}  // namespace
}  // namespace qm::config
