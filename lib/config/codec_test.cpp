// The file form (config.xml) and the JSON form.
#include <gtest/gtest.h>

#include <sstream>

#include "config/config.h"
#include "config/testing.h"

namespace qm::config {
namespace {

using testing::ID;
using testing::MustReadJSON;
using testing::MustReadXML;
using testing::ReadFile;
using testing::TestData;

// A version-17 record with every field set to something other than its zero value or default.
Configuration FullConfiguration() {
  // Nothing here passes through prepare(), so the record has to be in the state that clean() would
  // leave it in. The round-trip tests depend on this: a value that reading would sort, clamp or
  // fill in would come back different.
  Configuration cfg;
  // New() stamps CurrentVersion and the layout test expects 17 in its output, so this is a current
  // record. When CurrentVersion moves, this number, the literals below and the expected files move
  // with it.
  cfg.Version = 17;

  FolderConfiguration a;
  a.ID = "abcd-1234";
  a.Label = "Tom & Jerry's <\"photos\">";
  a.RawPath = "/home/user/Photos";
  a.Type = FolderTypeReadOnly;
  // Both devices are in cfg.Devices, listed once and in ID order. TidyDeviceLists would drop an
  // unknown one, and prepare() would add ID(1), the own device in these tests, if it were not
  // here.
  a.Devices = {{ID(1), protocol::EmptyDeviceID}, {ID(2), ID(1)}};
  // prepare() clamps this to 0..31536000, so a larger number would not survive a round trip.
  a.RescanIntervalS = 3600;
  a.IgnorePerms = true;
  a.AutoNormalize = true;
  a.MinDiskFreePct = 2.5;
  a.Versioning.Type = "staggered";
  // A staggered folder goes through CheckVersionsPath on reading: a versionsPath of /home/user,
  // the parent of RawPath, would be refused with an error.
  a.Versioning.Params = {{"cleanInterval", "3600"}, {"maxAge", "31536000"}, {"versionsPath", ""}};
  a.Copiers = 1;
  a.Pullers = 16;
  a.Hashers = 2;
  a.Order = OrderNewestFirst;
  a.IgnoreDelete = true;
  a.ScanProgressIntervalS = -1;
  a.PullerSleepS = 10;
  a.PullerPauseS = 60;
  a.MaxConflicts = -1;
  a.DisableSparseFiles = true;
  a.DisableTempIndexes = true;
  a.Fsync = true;

  // Most fields of the second folder keep their initial values, so the expected file also shows
  // how unset fields are written.
  FolderConfiguration b;
  b.ID = "music";
  // The label is an XML attribute, where a conforming parser turns a literal tab or newline into a
  // space. They survive only when written as character references.
  b.Label = "tab\there\nnewline";
  b.RawPath = "/srv/music";
  b.Devices = {{ID(1), protocol::EmptyDeviceID}};
  b.MinDiskFreePct = 1;
  b.Order = OrderSmallestFirst;
  // clean() sorts devices but not folders, so the tests can rely on index 0 being a and index 1
  // being b.
  cfg.Folders = {a, b};

  DeviceConfiguration d1;
  // The tests read with ID(1) as their own device. Because it is configured here, prepare() adds
  // no further entry carrying the host name.
  d1.DeviceID = ID(1);
  d1.Name = "laptop";
  d1.Addresses = {"dynamic"};
  d1.Compression = protocol::CompressMetadata;
  d1.IntroducedBy = protocol::EmptyDeviceID;
  DeviceConfiguration d2;
  d2.DeviceID = ID(2);
  d2.Name = "nas <home>";
  d2.Addresses = {"tcp://192.168.1.2:22000", "dynamic"};
  d2.Compression = protocol::CompressAlways;
  d2.CertName = "quillmere";
  d2.Introducer = true;
  d2.SkipIntroductionRemovals = true;
  d2.IntroducedBy = ID(1);
  cfg.Devices = {d1, d2};

  cfg.GUI.Enabled = true;
  cfg.GUI.RawAddress = "0.0.0.0:8443";
  cfg.GUI.User = "admin";
  cfg.GUI.Password = "$2a$10$abcdefghijklmnopqrstuv";
  cfg.GUI.RawUseTLS = true;
  // EnsureAPIKey fills an empty key with 32 random characters, which could never match an expected
  // file.
  cfg.GUI.APIKey = "abcdefghijklmnopqrstuvwxyz012345";
  cfg.GUI.InsecureAdminAccess = true;
  cfg.GUI.Theme = "dark";
  cfg.GUI.Debugging = true;
  cfg.GUI.InsecureSkipHostCheck = true;

  OptionsConfiguration& o = cfg.Options;
  // This list can also be absent, a state distinct from empty, and is reached through * and ->.
  // UniqueServerLists dereferences it, so clean() has to fill absent lists first.
  o.ListenAddresses = std::vector<std::string>{"default", "tcp://[::]:22001"};
  o.GlobalAnnServers = std::vector<std::string>{"default-v4", "https://disco.example.net/v2/?id=X"};
  o.GlobalAnnEnabled = true;
  o.LocalAnnEnabled = true;
  o.LocalAnnPort = 21028;
  o.LocalAnnMCAddr = "[ff12::8384]:21028";
  o.MaxSendKbps = 100;
  o.MaxRecvKbps = 200;
  // ClampReconnectInterval raises anything below 5, so a 3 here would be read back as 5.
  o.ReconnectIntervalS = 30;
  o.RelaysEnabled = true;
  o.RelayReconnectIntervalM = 5;
  o.StartBrowser = true;
  o.NATEnabled = true;
  o.NATLeaseM = 61;
  o.NATRenewalM = 31;
  o.NATTimeoutS = 11;
  o.URAccepted = 3;
  o.URUniqueID = "a1B2c3D4";
  o.URURL = "https://data.example.net/newdata";
  o.URPostInsecurely = true;
  o.URInitialDelayS = 60;
  o.RestartOnWakeup = true;
  o.AutoUpgradeIntervalH = 24;
  o.KeepTemporariesH = 48;
  o.CacheIgnoredFiles = true;
  o.ProgressUpdateIntervalS = -1;
  o.SymlinksEnabled = true;
  o.LimitBandwidthInLan = true;
  o.MinHomeDiskFreePct = 0.5;
  o.ReleasesURL = "https://upgrades.example.net/meta.json";
  o.AlwaysLocalNets = {"10.0.0.0/8", "192.168.0.0/16"};
  o.OverwriteRemoteDevNames = true;
  o.TempIndexMinBlocks = 20;
  o.UnackedNotificationIDs = {"crAutoEnabled", "fsWatcherNotification"};
  // The file form carries the deprecated fields both ways, and the XML round trip compares them.
  // The JSON form leaves them out, so its round trip clears them first.
  o.DeprecatedUPnPEnabled = true;
  o.DeprecatedUPnPLeaseM = 1;
  o.DeprecatedUPnPRenewalM = 2;
  o.DeprecatedUPnPTimeoutS = 3;
  o.DeprecatedRelayServers = {"relay://relay.example.net:22067"};

  // Neither ID is among cfg.Devices; ForgetIgnoredConfiguredDevices would drop one that was.
  cfg.IgnoredDevices = {ID(3), ID(4)};
  return cfg;
}

// The values a file form keeps: the cached paths and the original version are not written.
void ExpectSameRecord(const Configuration& got, const Configuration& want) {
  EXPECT_EQ(got.Version, want.Version);
  // A failed ASSERT leaves only this helper, not the calling test. It is needed here so that the
  // loop does not index past the end of got.Folders.
  ASSERT_EQ(got.Folders.size(), want.Folders.size());
  for (size_t i = 0; i < want.Folders.size(); i++) {
    // These are copies, so clearing the cached path leaves the caller's records alone. A record
    // that was read has the path filled in by prepare(), while one built by hand has it empty.
    FolderConfiguration g = got.Folders[i], w = want.Folders[i];
    g.cachedPath.clear();
    w.cachedPath.clear();
    EXPECT_EQ(g, w) << "folder " << i;
  }
  EXPECT_EQ(got.Devices, want.Devices);
  EXPECT_EQ(got.GUI, want.GUI);
  EXPECT_EQ(got.Options, want.Options);
  EXPECT_EQ(got.IgnoredDevices, want.IgnoredDevices);
}

TEST(WriteXML, DefaultConfigurationLayout) {
  // With no devices to start from, prepare() adds ID(1) as the only one, and EnsureAPIKey makes
  // the key. Both are overwritten below so that the output can be compared byte for byte.
  Configuration cfg = New(ID(1));
  // The host name and the API key vary from run to run.
  ASSERT_EQ(cfg.Devices.size(), 1u);
  cfg.Devices[0].Name = "host";
  ASSERT_EQ(cfg.GUI.APIKey.size(), 32u);
  cfg.GUI.APIKey = "0123456789abcdefghijklmnopqrstuv";

  const std::string got = cfg.MarshalXML();
  EXPECT_EQ(got, ReadFile(TestData("default.xml")));
  // These checks hold the first and last bytes in place whatever default.xml contains: the version
  // is on the root element, and exactly one newline ends the text.
  EXPECT_TRUE(got.starts_with("<configuration version=\"17\">\n"));
  EXPECT_TRUE(got.ends_with("</configuration>\n"));
  EXPECT_FALSE(got.ends_with("\n\n"));

  std::ostringstream out;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the write
  // succeeded.
  ASSERT_FALSE(cfg.WriteXML(out));
  EXPECT_EQ(out.str(), got);
}

TEST(WriteXML, EveryFieldSet) {
  const Configuration cfg = FullConfiguration();
  const std::string got = cfg.MarshalXML();
  EXPECT_EQ(got, ReadFile(TestData("full.xml")));
  // Elements without content must also appear as a start tag and an end tag.
  EXPECT_EQ(got.find("/>"), std::string::npos) << "no self-closing tags";

  // Reading the file back gives the same record, special characters included.
  Configuration back = MustReadXML(got, ID(1));
  ExpectSameRecord(back, cfg);
  EXPECT_EQ(back.Folders[0].Label, "Tom & Jerry's <\"photos\">");
  EXPECT_EQ(back.Folders[1].Label, "tab\there\nnewline");
  // Writing the reread record gives the same bytes, so preparing it on the way in changed nothing
  // that the file holds.
  EXPECT_EQ(back.MarshalXML(), got);
}

TEST(WriteXML, TextThatXMLCannotHoldIsReplaced) {
  Configuration cfg = FullConfiguration();
  // Byte 0xFF never occurs in UTF-8 and U+0001 is not an XML character; each becomes one U+FFFD,
  // which is EF BF BD in UTF-8. The space after each escape matters, since a C++ hex escape
  // swallows all hex digits that follow: "\xffb" would be one oversized character. A label may be
  // altered this way, but CheckFolderID refuses such a folder ID.
  cfg.Folders[0].Label = "bad \xff byte and \x01 control";
  const std::string xml = cfg.MarshalXML();
  Configuration back = MustReadXML(xml, ID(1));
  EXPECT_EQ(back.Folders[0].Label, "bad \xEF\xBF\xBD byte and \xEF\xBF\xBD control");
}

TEST(ReadXML, UnknownElementsAndAttributesAreSkipped) {
  // The device inside gadget shows that an unknown element is skipped with all its content:
  // decoded as a device, its ID would be an error. The unknown child comes before copiers, so the
  // reader must also find its place again after a skipped subtree.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- written by hand -->
<configuration version="17" flavour="x">
    <folder id="f1" path="/data/f1" shiny="yes">
        <unknownChild><deep>1</deep></unknownChild>
        <copiers>3</copiers>
    </folder>
    <gadget enabled="true"><device id="nonsense"/></gadget>
    <gui enabled="false" tls="true"/>
    <options>
        <relaysEnabled>false</relaysEnabled>
        <futureOption>42</futureOption>
    </options>
</configuration>)";
  Configuration cfg = MustReadXML(xml, ID(1));
  EXPECT_EQ(cfg.Version, 17);
  EXPECT_EQ(cfg.XMLName, "configuration");
  ASSERT_EQ(cfg.Folders.size(), 1u);
  EXPECT_EQ(cfg.Folders[0].Copiers, 3);
  // Defaults are set before decoding, so a value in the file overwrites them: enabled goes from
  // true to false here, and relaysEnabled does the same below.
  EXPECT_FALSE(cfg.GUI.Enabled);
  EXPECT_TRUE(cfg.GUI.RawUseTLS);
  // Declared defaults stay where the file says nothing.
  EXPECT_EQ(cfg.GUI.RawAddress, "127.0.0.1:8384");
  EXPECT_EQ(cfg.GUI.Theme, "default");
  EXPECT_FALSE(cfg.Options.RelaysEnabled);
  EXPECT_EQ(cfg.Options.LocalAnnPort, 21027);
}

TEST(ReadXML, ListsAndScalarsFromElements) {
  // No device has the ID the test passes as its own, and two scalars and one param key are
  // repeated or padded on purpose to show how the reader settles such input.
  const std::string xml = R"(<configuration version="17">
    <folder id="f" path="/f" type="readwrite">
        <versioning type="simple"><param key="keep" val="5"/><param key="keep" val="7"/></versioning>
        <order>largestFirst</order>
        <minDiskFreePct> 2.5 </minDiskFreePct>
    </folder>
    <device id="" compression="true"><address>tcp://a:1</address><address>tcp://b:2</address></device>
    <options>
        <alwaysLocalNet>10.0.0.0/8</alwaysLocalNet>
        <alwaysLocalNet>fd00::/8</alwaysLocalNet>
        <localAnnouncePort>21030</localAnnouncePort>
        <localAnnouncePort>21031</localAnnouncePort>
    </options>
</configuration>)";
  Configuration cfg = MustReadXML(xml, ID(1));
  ASSERT_EQ(cfg.Folders.size(), 1u);
  EXPECT_EQ(cfg.Folders[0].Versioning.Type, "simple");
  // A repeated key keeps its last value, so 5 is replaced by 7. The extra parentheses stop the
  // preprocessor from splitting the macro argument at the commas inside the braces.
  EXPECT_EQ(cfg.Folders[0].Versioning.Params, (std::map<std::string, std::string>{{"keep", "7"}}));
  EXPECT_EQ(cfg.Folders[0].Order, OrderLargestFirst);
  // The spaces around 2.5 in the element are trimmed before the number is parsed.
  EXPECT_EQ(cfg.Folders[0].MinDiskFreePct, 2.5);
  // Repeated elements of a list add up in file order, whereas a repeated scalar is overwritten.
  EXPECT_EQ(cfg.Options.AlwaysLocalNets, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  EXPECT_EQ(cfg.Options.LocalAnnPort, 21031) << "the last element of a scalar wins";
  // The empty device and the own device, sorted by ID.
  ASSERT_EQ(cfg.Devices.size(), 2u);
  EXPECT_EQ(cfg.Devices[0].DeviceID, protocol::EmptyDeviceID);
  // The attribute value "true" is accepted as well as the named settings and means metadata
  // compression.
  EXPECT_EQ(cfg.Devices[0].Compression, protocol::CompressMetadata);
  EXPECT_EQ(cfg.Devices[0].Addresses, (std::vector<std::string>{"tcp://a:1", "tcp://b:2"}));
}

TEST(ReadXML, AbsentListsGetTheirDefaultsButPresentOnesStay) {
  Configuration absent =
      MustReadXML(R"(<configuration version="17"><options/></configuration>)", ID(1));
  // FillAbsentLists supplies these after decoding, once it is known that the file named no entry.
  EXPECT_EQ(absent.Options.ListenAddresses, std::vector<std::string>{"default"});
  EXPECT_EQ(absent.Options.GlobalAnnServers, std::vector<std::string>{"default"});

  Configuration given = MustReadXML(R"(<configuration version="17"><options>
      <listenAddress>tcp://0.0.0.0:1234</listenAddress>
      <globalAnnounceServer>default-v6</globalAnnounceServer></options></configuration>)",
                                    ID(1));
  // The default must be replaced, not extended: setting it before decoding would leave "default"
  // in front of the given address if elements were simply appended.
  EXPECT_EQ(given.Options.ListenAddresses, std::vector<std::string>{"tcp://0.0.0.0:1234"});
  EXPECT_EQ(given.Options.GlobalAnnServers, std::vector<std::string>{"default-v6"});
}

TEST(ReadXML, ErrorsGiveNoRecord) {
  struct Case {
    const char* name;
    std::string xml;
    const char* want;  // a part of the error text
  };
  // Most cases fail while decoding, but the duplicate folder is well-formed XML and is refused
  // later by PrepareFolders. In the UTF-8 case, C3 opens a two-byte sequence and 28 cannot
  // continue it. The overflow case uses 99999999999, far above the 32-bit limit of 2147483647, and
  // must be refused rather than wrapped. The reference inside an unknown element shows that
  // skipped content is still checked for well-formedness.
  const Case cases[] = {
      {"not xml", "hello", "xml:"},
      {"unclosed", "<configuration version=\"17\"><folder>", "xml:"},
      {"other root", "<config version=\"17\"></config>", "<configuration>"},
      {"bad integer", "<configuration version=\"x17\"></configuration>", "x17"},
      {"integer overflow",
       "<configuration version=\"17\"><folder id=\"a\"><copiers>99999999999</copiers></folder>"
       "</configuration>",
       "out of range"},
      {"bad boolean", "<configuration version=\"17\"><gui enabled=\"maybe\"></gui></configuration>",
       "maybe"},
      {"bad float",
       "<configuration version=\"17\"><options><minHomeDiskFreePct>1,5</minHomeDiskFreePct>"
       "</options></configuration>",
       "1,5"},
      {"bad device ID",
       "<configuration version=\"17\"><device id=\"XYZ\"></device></configuration>", "device"},
      {"invalid UTF-8",
       "<configuration version=\"17\"><folder id=\"\xc3\x28\"></folder></configuration>", "UTF-8"},
      {"control character",
       "<configuration version=\"17\"><folder label=\"\x01\"/></configuration>", "U+0001"},
      {"duplicate folder",
       "<configuration version=\"17\"><folder id=\"x\" path=\"/a\"/><folder id=\"x\" "
       "path=\"/b\"/></configuration>",
       "duplicate folder ID \"x\" in configuration"},
      // Documents that are not well-formed: a lenient reader would keep "&foo;" as text, cut
      // the value at "&#0;" or store a character that cannot be written back.
      {"undefined entity",
       "<configuration version=\"17\"><gui><user>&foo;</user></gui></configuration>", "&foo;"},
      {"bare ampersand",
       "<configuration version=\"17\"><gui><user>a & b</user></gui></configuration>", "&"},
      {"NUL reference",
       "<configuration version=\"17\"><gui><user>&#0;admin</user></gui></configuration>", "&#0;"},
      {"control character reference",
       "<configuration version=\"17\"><folder id=\"&#x1;\"></folder></configuration>", "&#x1;"},
      {"surrogate reference",
       "<configuration version=\"17\"><gui><user>&#xD800;</user></gui></configuration>",
       "&#xD800;"},
      {"huge reference",
       "<configuration version=\"17\"><gui><user>&#99999999999999999999;</user></gui>"
       "</configuration>",
       "&#99999999999999999999;"},
      {"bad reference in an unknown element",
       "<configuration version=\"17\"><future>&nbsp;</future></configuration>", "&nbsp;"},
      {"less-than in an attribute",
       "<configuration version=\"17\"><folder id=\"a<b\"></folder></configuration>", "<"},
      {"repeated attribute", "<configuration version=\"17\" version=\"10\"></configuration>",
       "version"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.xml);
    auto cfg = ReadXML(in, ID(1));
    // This has to be an ASSERT, because error() below may be called only when there is no value.
    // The first document accepted by mistake therefore ends the test, while a wrong message lets
    // the other cases run.
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_NE(cfg.error().message().find(c.want), std::string::npos)
        << c.name << ": " << cfg.error().message();
  }
}

TEST(ReadXML, CharacterReferencesAndCDATA) {
  Configuration cfg = MustReadXML(R"(<configuration version="17">
    <folder id="f&#x9;1" label="a&#10;b &apos;c&apos; &quot;d&quot; &#x1F600;" path="/f"></folder>
    <gui><user>&lt;admin&gt; &amp; co</user><password><![CDATA[&amp;<raw>]]></password></gui>
</configuration>)",
                                  ID(1));
  ASSERT_EQ(cfg.Folders.size(), 1u);
  // A tab is a character XML allows, so CheckFolderID accepts this ID; the reference &#x1; in the
  // error table is refused.
  EXPECT_EQ(cfg.Folders[0].ID, "f\t1");
  // &#10; becomes a newline, and U+1F600 lies above U+FFFF, so it takes four UTF-8 bytes: F0 9F 98
  // 80.
  EXPECT_EQ(cfg.Folders[0].Label, "a\nb 'c' \"d\" \xF0\x9F\x98\x80");
  EXPECT_EQ(cfg.GUI.User, "<admin> & co");
  EXPECT_EQ(cfg.GUI.Password, "&amp;<raw>") << "CDATA is taken as it stands";
}

TEST(JSON, MemberNamesAndOrder) {
  const Configuration cfg = FullConfiguration();
  const auto j = ToJSON(cfg);
  std::vector<std::string> keys;
  // The JSON value keeps insertion order, so walking it checks the order of the members as well as
  // their names.
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "folders", "devices", "gui", "options",
                                            "ignoredDevices"}));

  const auto& gui = j["gui"];
  // JSON names are separate from the XML ones: this setting is "tls" in the file. Case counts on
  // output too, as in the lower-case c of "insecureSkipHostcheck".
  EXPECT_EQ(gui["useTLS"], true);
  EXPECT_EQ(gui["apiKey"], cfg.GUI.APIKey);
  EXPECT_EQ(gui["insecureSkipHostcheck"], true);
  // j is const, and operator[] on a const nlohmann value must not be given a missing key, so
  // absence is tested with contains().
  EXPECT_FALSE(gui.contains("tls"));

  const auto& o = j["options"];
  EXPECT_EQ(o["urUniqueId"], "a1B2c3D4");
  EXPECT_EQ(o["reconnectionIntervalS"], 30);
  EXPECT_EQ(o["natLeaseMinutes"], 61);
  // nlohmann turns a brace list into an object only if every element is itself a pair starting
  // with a string; two plain strings make an array.
  EXPECT_EQ(o["listenAddresses"], nlohmann::ordered_json({"default", "tcp://[::]:22001"}));
  EXPECT_EQ(o["alwaysLocalNets"].size(), 2u);
  EXPECT_EQ(o["unackedNotificationIDs"].size(), 2u);
  EXPECT_FALSE(o.contains("upnpEnabled")) << "deprecated fields have no JSON form";
  EXPECT_FALSE(o.contains("relayServer"));

  const auto& f = j["folders"][0];
  EXPECT_EQ(f["path"], "/home/user/Photos");
  // Enumerated settings appear as words, not numbers, and the case table in the Errors test shows
  // that a number is refused for compression.
  EXPECT_EQ(f["type"], "readonly");
  EXPECT_EQ(f["order"], "newestFirst");
  EXPECT_EQ(f["devices"][1]["deviceID"], ID(2).String());
  EXPECT_EQ(f["devices"][1]["introducedBy"], ID(1).String());
  EXPECT_EQ(f["versioning"]["type"], "staggered");
  EXPECT_EQ(f["versioning"]["params"]["maxAge"], "31536000");
  EXPECT_FALSE(f.contains("ro"));
  EXPECT_EQ(j["devices"][1]["compression"], "always");
  EXPECT_EQ(j["ignoredDevices"][0], ID(3).String());

  // Whole numbers are written without a fraction, like the file form.
  const std::string text = DumpJSON(j);
  // The 1 comes from the second folder; the first has 2.5. The comma in the search text matters,
  // as without it 1.0 would match too.
  EXPECT_NE(text.find("\"minDiskFreePct\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"minHomeDiskFreePct\":0.5"), std::string::npos);
}

TEST(JSON, RoundTrip) {
  Configuration cfg = FullConfiguration();
  // The JSON form carries no deprecated fields, so a record read from it has none.
  cfg.Options.DeprecatedUPnPEnabled = false;
  cfg.Options.DeprecatedUPnPLeaseM = 0;
  cfg.Options.DeprecatedUPnPRenewalM = 0;
  cfg.Options.DeprecatedUPnPTimeoutS = 0;
  cfg.Options.DeprecatedRelayServers.clear();
  const std::string text = DumpJSON(ToJSON(cfg), 2);
  Configuration back = MustReadJSON(text, ID(1));
  ExpectSameRecord(back, cfg);
  // Comparing the text as well catches a change in member order or number format that equal
  // records would hide.
  EXPECT_EQ(DumpJSON(ToJSON(back), 2), text);
}

TEST(JSON, MemberNamesMatchWithoutCaseAndUnknownOnesAreSkipped) {
  // Names differ from the written form in case only, such as "UrUniqueID" for "urUniqueId". The
  // unknown members sit at the top level and inside a folder, so skipping is checked at both
  // depths.
  Configuration cfg = MustReadJSON(R"({
      "VERSION": 17,
      "_comment": "ignored",
      "Folders": [{"ID": "f", "PATH": "/f", "Type": "readonly", "copiers": 2, "extra": {}}],
      "gui": {"useTls": true, "APIKEY": "k"},
      "options": {"UrUniqueID": "id8", "maxsendkbps": 7}
  })",
                                   ID(1));
  EXPECT_EQ(cfg.Version, 17);
  ASSERT_EQ(cfg.Folders.size(), 1u);
  EXPECT_EQ(cfg.Folders[0].ID, "f");
  EXPECT_EQ(cfg.Folders[0].Type, FolderTypeReadOnly);
  EXPECT_EQ(cfg.Folders[0].Copiers, 2);
  EXPECT_TRUE(cfg.GUI.RawUseTLS);
  // EnsureAPIKey replaces only an empty key, so even this one-letter key is kept.
  EXPECT_EQ(cfg.GUI.APIKey, "k");
  EXPECT_EQ(cfg.Options.URUniqueID, "id8");
  EXPECT_EQ(cfg.Options.MaxSendKbps, 7);
  EXPECT_EQ(cfg.Options.LocalAnnPort, 21027) << "absent members keep their defaults";
}

TEST(JSON, EmptyListsStayButNullAndAbsentGetDefaults) {
  // An empty array counts as present, so the filling step leaves it alone and a user can switch
  // off all entries.
  Configuration empty = MustReadJSON(
      R"({"version": 17, "options": {"listenAddresses": [], "globalAnnounceServers": []}})", ID(1));
  EXPECT_EQ(empty.Options.ListenAddresses, std::vector<std::string>{});
  EXPECT_EQ(empty.Options.GlobalAnnServers, std::vector<std::string>{});

  Configuration null_list =
      MustReadJSON(R"({"version": 17, "options": {"listenAddresses": null}})", ID(1));
  EXPECT_EQ(null_list.Options.ListenAddresses, std::vector<std::string>{"default"});
  // This member is absent from the text while listenAddresses is null; both end up with the
  // declared default.
  EXPECT_EQ(null_list.Options.GlobalAnnServers, std::vector<std::string>{"default"});
}

TEST(JSON, WithoutVersionIsCurrentAndNotMigrated) {
  Configuration cfg = MustReadJSON(
      R"({"folders": [{"id": "f", "path": "/f", "type": "readonly", "minDiskFreePct": 5}],
          "options": {"listenAddresses": ["default"]}})",
      ID(1));
  // ReadJSON sets the version before prepare() runs the migrations, and copies it to
  // OriginalVersion after that choice, so both hold the current number.
  EXPECT_EQ(cfg.Version, CurrentVersion);
  EXPECT_EQ(cfg.OriginalVersion, CurrentVersion);
  ASSERT_EQ(cfg.Folders.size(), 1u);
  // This is the check that matters most: migrating the record as an old one would turn the
  // send-only folder into a send-receive one.
  EXPECT_EQ(cfg.Folders[0].Type, FolderTypeReadOnly);
  EXPECT_EQ(cfg.Folders[0].MinDiskFreePct, 5);
  EXPECT_FALSE(cfg.Folders[0].Fsync);
  EXPECT_EQ(cfg.Options.ListenAddresses, std::vector<std::string>{"default"});
}

TEST(JSON, Errors) {
  // Values are not coerced: the string "17" is no integer and 1.5 is not cut to 1. The copiers
  // value 4294967296 is 2^32, which would wrap to 0 in 32 bits. The repeated folder ID decodes
  // well and is refused by PrepareFolders, as in the XML form.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "json:"},
      {"[1, 2]", "cannot unmarshal array"},
      {R"({"version": "17"})", "\"version\""},
      {R"({"folders": [{"rescanIntervalS": 1.5}]})", "rescanIntervalS"},
      {R"({"folders": [{"copiers": 4294967296}]})", "out of range"},
      {R"({"gui": {"enabled": "yes"}})", "enabled"},
      {R"({"devices": [{"deviceID": "not-an-id"}]})", "deviceID"},
      {R"({"devices": [{"compression": 2}]})", "compression"},
      {R"({"folders": [{"id": "a"}, {"id": "a"}]})", "duplicate folder ID \"a\""},
      {"{\"gui\": {\"user\": \"\xff\"}}", "json:"},
  };
  for (const auto& [text, want] : cases) {
    std::istringstream in(text);
    auto cfg = ReadJSON(in, ID(1));
    ASSERT_FALSE(cfg.has_value()) << text;
    EXPECT_NE(cfg.error().message().find(want), std::string::npos)
        << text << ": " << cfg.error().message();
  }
}

TEST(JSON, InvalidUTF8IsReplacedOnOutput) {
  Configuration cfg = New(ID(1));
  cfg.GUI.User = "bad\xff\xfe";
  std::string text;
  // nlohmann's dump() throws on invalid UTF-8 unless told otherwise, so DumpJSON has to ask for
  // replacement. Each of the two bad bytes becomes its own U+FFFD.
  ASSERT_NO_THROW(text = DumpJSON(ToJSON(cfg)));
  EXPECT_NE(text.find("\"user\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(Copy, IsDeep) {
  const Configuration orig = FullConfiguration();
  Configuration copy = orig.Copy();
  // The changes reach different depths: a vector and a map inside a folder, a device's addresses,
  // an optional list and two plain lists. Storage shared at any of these places would show up in
  // the counts for orig below.
  copy.Folders[0].Devices.clear();
  copy.Folders[0].Versioning.Params["new"] = "1";
  copy.Devices[1].Addresses.push_back("tcp://c:3");
  // The arrow needs the list to be present, which FullConfiguration guarantees by setting it.
  copy.Options.ListenAddresses->push_back("x");
  copy.Options.AlwaysLocalNets.clear();
  copy.IgnoredDevices.clear();
  EXPECT_EQ(orig.Folders[0].Devices.size(), 2u);
  EXPECT_EQ(orig.Folders[0].Versioning.Params.count("new"), 0u);
  EXPECT_EQ(orig.Devices[1].Addresses.size(), 2u);
  EXPECT_EQ(orig.Options.ListenAddresses->size(), 2u);
  EXPECT_EQ(orig.Options.AlwaysLocalNets.size(), 2u);
  EXPECT_EQ(orig.IgnoredDevices.size(), 2u);
}

}  // namespace
}  // namespace qm::config
