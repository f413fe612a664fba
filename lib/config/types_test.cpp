// Setting types, their text forms, the GUI's derived answers and the default lists.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/config.h"
#include "config/testing.h"
#include "util/url.h"

namespace qm::config {
namespace {

TEST(FolderType, TextForms) {
  EXPECT_EQ(String(FolderTypeReadWrite), "readwrite");
  EXPECT_EQ(String(FolderTypeReadOnly), "readonly");
  // 2 is the first value past the enumerators, so it must reach the fallback behind the switch.
  EXPECT_EQ(String(static_cast<FolderType>(2)), "unknown");
  // Only the exact lower-case text gives read-only; the empty text and other spellings must all
  // read as read-write.
  const std::pair<const char*, FolderType> reads[] = {
      {"readonly", FolderTypeReadOnly},  {"readwrite", FolderTypeReadWrite},
      {"", FolderTypeReadWrite},         {"unknown", FolderTypeReadWrite},
      {"ReadOnly", FolderTypeReadWrite}, {"READONLY", FolderTypeReadWrite},
  };
  for (const auto& [text, want] : reads) EXPECT_EQ(UnmarshalFolderType(text), want) << text;
}

TEST(PullOrder, TextForms) {
  const std::pair<PullOrder, const char*> names[] = {
      {OrderRandom, "random"},
      {OrderAlphabetic, "alphabetic"},
      {OrderSmallestFirst, "smallestFirst"},
      {OrderLargestFirst, "largestFirst"},
      {OrderOldestFirst, "oldestFirst"},
      {OrderNewestFirst, "newestFirst"},
  };
  // Each order is checked in both directions, which also catches a name table out of step with the
  // enumeration.
  for (const auto& [order, text] : names) {
    EXPECT_EQ(String(order), text);
    EXPECT_EQ(UnmarshalPullOrder(text), order) << text;
  }
  // 6 is one past the last name, the first index the bounds check has to refuse.
  EXPECT_EQ(String(static_cast<PullOrder>(6)), "unknown");
  EXPECT_EQ(UnmarshalPullOrder("unknown"), OrderRandom);
  EXPECT_EQ(UnmarshalPullOrder("newestfirst"), OrderRandom) << "case matters";
}

TEST(Compression, TextForms) {
  EXPECT_EQ(CompressionText(protocol::CompressMetadata), "metadata");
  EXPECT_EQ(CompressionText(protocol::CompressNever), "never");
  EXPECT_EQ(CompressionText(protocol::CompressAlways), "always");
  // "true" and "false" are read as well, as metadata and never. "Always" differs from "always" by
  // case alone and reads as metadata.
  const std::pair<const char*, protocol::Compression> reads[] = {
      {"metadata", protocol::CompressMetadata}, {"true", protocol::CompressMetadata},
      {"never", protocol::CompressNever},       {"false", protocol::CompressNever},
      {"always", protocol::CompressAlways},     {"Always", protocol::CompressMetadata},
      {"", protocol::CompressMetadata},
  };
  for (const auto& [text, want] : reads) EXPECT_EQ(CompressionFromText(text), want) << text;
}

TEST(Versioning, XMLForm) {
  Configuration cfg = New(testing::ID(1));
  FolderConfiguration f = NewFolderConfiguration("f", "/f");
  f.Versioning.Type = "simple";
  f.Versioning.Params = {{"keep", "5"}};
  cfg.Folders = {f};
  const std::string xml = cfg.MarshalXML();
  // The indentation and the separate closing tag of param belong to the expected text, so a change
  // in the writer's layout fails here even when the file would still read back.
  EXPECT_NE(xml.find("        <versioning type=\"simple\">\n"
                     "            <param key=\"keep\" val=\"5\"></param>\n"
                     "        </versioning>\n"),
            std::string::npos)
      << xml;
  Configuration back = testing::MustReadXML(xml, testing::ID(1));
  // Ends the test on a wrong size, because the next line indexes the first folder.
  ASSERT_EQ(back.Folders.size(), 1u);
  EXPECT_EQ(back.Folders[0].Versioning, f.Versioning);
}

// QMGUIADDRESS and QMGUIAPIKEY are read on every call; these tests set them one at a time.
class GUIEnv : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so neither variable leaks into a later test of the same
  // process.
  void TearDown() override {
    unsetenv("QMGUIADDRESS");
    unsetenv("QMGUIAPIKEY");
  }
};

TEST_F(GUIEnv, AddressTLSAndURL) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* raw_address;
    bool raw_tls;
    const char* address;
    bool tls;
    const char* url;
  };
  // The rows show which source wins. An empty variable counts like an unset one. A variable with a
  // scheme decides TLS and loses its scheme and path in the address, while a plain host and port
  // keeps the configured TLS value. In the URL, an empty or wildcard host becomes the loopback
  // address of its family. "httpsomething:1" starts with the letters of a scheme but has no "://":
  // the address stays as it is, and TLS is off although it is configured on.
  const Case cases[] = {
      {nullptr, "127.0.0.1:8384", false, "127.0.0.1:8384", false, "http://127.0.0.1:8384/"},
      {"", "127.0.0.1:8384", true, "127.0.0.1:8384", true, "https://127.0.0.1:8384/"},
      {nullptr, ":8384", false, ":8384", false, "http://127.0.0.1:8384/"},
      {nullptr, "[::]:8384", false, "[::]:8384", false, "http://[::1]:8384/"},
      {nullptr, "0.0.0.0:8384", false, "0.0.0.0:8384", false, "http://127.0.0.1:8384/"},
      {"https://0.0.0.0:8443", "127.0.0.1:8384", false, "0.0.0.0:8443", true,
       "https://127.0.0.1:8443/"},
      {"http://[::]:9000/", "127.0.0.1:8384", true, "[::]:9000", false, "http://[::1]:9000/"},
      {"192.168.1.5:8080", "127.0.0.1:8384", true, "192.168.1.5:8080", true,
       "https://192.168.1.5:8080/"},
      {"httpsomething:1", "x", true, "httpsomething:1", false, "http://httpsomething:1/"},
      // Contains "/" but does not parse: used as it is.
      {"bad host/%zz", "x", false, "bad host/%zz", false, "http://bad host/%zz/"},
  };
  for (const Case& c : cases) {
    // Every row sets or clears the variable itself, because TearDown runs only once, after the
    // whole loop.
    if (c.env) {
      setenv("QMGUIADDRESS", c.env, 1);
    } else {
      unsetenv("QMGUIADDRESS");
    }
    GUIConfiguration gui;
    gui.RawAddress = c.raw_address;
    gui.RawUseTLS = c.raw_tls;
    // Names the row in a failure message; a null env cannot be streamed as text.
    const std::string label = c.env ? c.env : "(unset)";
    EXPECT_EQ(gui.Address(), c.address) << label;
    EXPECT_EQ(gui.UseTLS(), c.tls) << label;
    EXPECT_EQ(gui.URL(), c.url) << label;
  }
}

TEST_F(GUIEnv, APIKey) {
  GUIConfiguration gui;
  gui.APIKey = "configured";
  EXPECT_TRUE(gui.IsValidAPIKey("configured"));
  // One character short of the key: a matching prefix must not be enough.
  EXPECT_FALSE(gui.IsValidAPIKey("configure"));
  EXPECT_FALSE(gui.IsValidAPIKey(""));
  EXPECT_FALSE(gui.IsValidAPIKey("from-env"));

  setenv("QMGUIAPIKEY", "from-env", 1);
  // The key from the environment is accepted beside the configured one and does not replace it.
  EXPECT_TRUE(gui.IsValidAPIKey("from-env"));
  EXPECT_TRUE(gui.IsValidAPIKey("configured"));
  unsetenv("QMGUIAPIKEY");
  EXPECT_FALSE(gui.IsValidAPIKey("from-env")) << "read on every call, never cached";

  GUIConfiguration none;
  setenv("QMGUIAPIKEY", "", 1);
  EXPECT_FALSE(none.IsValidAPIKey("")) << "the empty key is never valid";
}

TEST(DefaultLists, Shape) {
  ASSERT_EQ(DefaultListenAddresses.size(), 2u);
  EXPECT_EQ(DefaultListenAddresses[0], "tcp://0.0.0.0:22000");
  // Only the scheme and the ending are pinned down, so the host can change without touching this
  // test.
  EXPECT_TRUE(DefaultListenAddresses[1].starts_with("dynamic+https://"));
  EXPECT_TRUE(DefaultListenAddresses[1].ends_with("/endpoint"));

  // The sizes are asserted first because the loop below indexes all three lists.
  ASSERT_EQ(DefaultDiscoveryServersV4.size(), 3u);
  ASSERT_EQ(DefaultDiscoveryServersV6.size(), 3u);
  ASSERT_EQ(DefaultDiscoveryServers.size(), 6u);
  // The combined list holds the IPv4 servers and then the IPv6 ones, so entry 3 must equal the
  // first IPv6 server.
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(DefaultDiscoveryServers[i], DefaultDiscoveryServersV4[i]);
    EXPECT_EQ(DefaultDiscoveryServers[i + 3], DefaultDiscoveryServersV6[i]);
    // Kept outside the inner loop, so both families' values can be compared once it ends.
    std::string ids[2];
    for (int fam = 0; fam < 2; fam++) {
      const std::string& s = fam == 0 ? DefaultDiscoveryServersV4[i] : DefaultDiscoveryServersV6[i];
      auto u = util::ParseURL(s);
      // Ends the test on failure, since u is dereferenced right after.
      ASSERT_TRUE(u) << s;
      EXPECT_EQ(u->Scheme, "https");
      EXPECT_EQ(u->Path, "/v2/");
      ids[fam] = u->Query().Get("id");
      // A text may parse and still differ from what String() prints, so it is parsed, printed and
      // compared with the original.
      auto id = protocol::DeviceIDFromString(ids[fam]);
      ASSERT_TRUE(id) << s;
      EXPECT_EQ(id->String(), ids[fam]) << "the pin is in canonical form";
    }
    EXPECT_EQ(ids[0], ids[1]) << "the n-th IPv4 and IPv6 servers share a pin";
  }
  // As with the second listen address, only the beginning and the end of each address are fixed.
  EXPECT_TRUE(std::string(kDefaultURURL).starts_with("https://"));
  EXPECT_TRUE(std::string(kDefaultURURL).ends_with("/newdata"));
  EXPECT_TRUE(std::string(kDefaultReleasesURL).starts_with("https://"));
  EXPECT_TRUE(std::string(kDefaultReleasesURL).ends_with("/meta.json"));
}

}  // namespace
}  // namespace qm::config
