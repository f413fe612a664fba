/*
 * Checks the way from a downloaded archive to a replaced executable, first in pieces and then end
 * to end. ArchiveTest signs with keys shared by the suite and calls the detail functions directly
 * on a temporary directory. ServerTest builds on that fixture and drives Upgrader against a local
 * server, with small shell scripts as the old and new executable. Results are judged by error
 * text, file content, mode and the exact directory listing, so a file left behind after a failure
 * fails the test. Two tests need neither fixture: decoding release lists, and stopping a request
 * that hangs.
 */
#include "upgrade/upgrade.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "signature/test_keys.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "upgrade/http.h"
#include "upgrade/test_server.h"
#include "util/format.h"

namespace qm::upgrade {
namespace {

using qm::testing::ReadFile;
using qm::testing::TempDir;

using testing::MakeZip;

// Sorted because readdir promises no order and tests compare the result with literal lists. With
// the two dot entries dropped, an empty directory gives an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The signature PEM with the last byte of its DER content flipped.
std::string FlipSignature(const std::string& pem) {
  // This BIO reads straight from pem's memory without copying it, so pem has to outlive it.
  BIO* in = BIO_new_mem_buf(pem.data(), int(pem.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  PEM_read_bio(in, &name, &header, &data, &len);
  BIO_free(in);
  // The change is made on the decoded bytes and the PEM text is then rebuilt around them, so the
  // result still decodes as PEM and differs from the original content in a single bit.
  data[len - 1] ^= 1;
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio(out, name, header, data, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  char* p = nullptr;
  // p points into the BIO's own buffer, so the text must be copied before BIO_free.
  long n = BIO_get_mem_data(out, &p);
  std::string s(p, size_t(n));
  BIO_free(out);
  return s;
}

// The key pair is static and serves all tests of a suite, while dir_ is an ordinary member, so
// each test starts with an empty directory of its own.
class ArchiveTest : public ::testing::Test {
 protected:
  // gtest runs this once per suite. ServerTest inherits it, so that suite puts a new pair into the
  // same keys_; a signature must not be kept from one suite to the next.
  static void SetUpTestSuite() { keys_ = signature::testing::NewKeyPair(); }

  // The signed text is the archive name, a newline and the binary. Since the name is covered, a
  // correctly signed binary fails as soon as its archive is served under another name.
  static std::string Sig(std::string_view archive_name, std::string_view binary) {
    std::string data = std::string(archive_name) + "\n" + std::string(binary);
    return signature::Sign(keys_.private_pem, signature::StringReader(data)).value();
  }

  static inline signature::testing::KeyPair keys_;
  // readZip takes the name as an argument, so the amd64 in it does no harm on other architectures.
  // The test that selects a release from a list builds its name with releaseName instead.
  static inline const std::string kName = "quillmere-linux-amd64-v9.9.9.zip";
  // A runnable script, so that ServerTest can prove a replacement by the output "new version".
  static inline const std::string kBinary = "#!/bin/sh\necho new version\n";
  TempDir dir_{"qmupg"};
};

// The table fixes where members may lie: the binary at the top or one directory down, the
// signature even three directories down, in either order. Of two matching binaries the later one
// counts.
TEST_F(ArchiveTest, Layouts) {
  std::string sig = Sig(kName, kBinary);
  std::string filler(100, 'f');
  // The 100 fillers push quillmere to place 101 and the signature to 102. The expected error is
  // the one for a missing binary, so the walk has to end before it gets there.
  std::vector<testing::Member> after_100;
  for (int i = 0; i < 100; i++) after_100.push_back({"doc/f" + std::to_string(i), filler});
  after_100.push_back({"quillmere", kBinary});
  after_100.push_back({"release.sig", sig});

  struct Case {
    const char* name;
    std::vector<testing::Member> members;
    std::string want;  // "" for success
  } cases[] = {
      {"top level", {{"quillmere", kBinary}, {"release.sig", sig}}, ""},
      {"one deep",
       {{"q-v9/README", "x"}, {"q-v9/release.sig", sig}, {"q-v9/quillmere", kBinary}},
       ""},
      {"signature deep", {{"quillmere", kBinary}, {"a/b/c/release.sig", sig}}, ""},
      {"later copy wins",
       {{"quillmere", "old junk"}, {"d/quillmere", kBinary}, {"release.sig", sig}},
       ""},
      {"two deep", {{"a/b/quillmere", kBinary}, {"release.sig", sig}}, "no upgrade found"},
      {"other name", {{"quillmere.exe", kBinary}, {"release.sig", sig}}, "no upgrade found"},
      {"no signature", {{"quillmere", kBinary}}, "no signature found"},
      {"member 101", after_100, "no upgrade found"},
      {"wrong signature",
       {{"quillmere", kBinary + "x"}, {"release.sig", sig}},
       "incorrect signature"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory; in a shared one, the file from an earlier successful case
    // would upset the entry counts below.
    TempDir dir("qmupgdir");
    auto got = detail::readZip(keys_.public_pem, kName, dir.path(), MakeZip(c.members));
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(ReadFile(*got), kBinary);
      // The finished file is executable, unlike the 0600 copy that writeBinary makes before
      // verification.
      EXPECT_EQ(qm::testing::ModeOf(*got), 0755u);
      EXPECT_EQ(Entries(dir.path()).size(), 1u);  // an earlier copy is not left behind
      // Only the start of the name is fixed, because writeBinary adds digits to it.
      EXPECT_TRUE(BaseName(*got).starts_with("quillmere"));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(Entries(dir.path()).empty());
    }
  }
}

TEST_F(ArchiveTest, OversizedMemberEndsTheWalk) {
  // 64 << 20 is 67108864, so this member has 67108865 bytes, one more than 64 MiB. It stands
  // between a valid signature and a valid binary: if it were merely skipped, the binary would be
  // found and the read would succeed.
  std::string big((64 << 20) + 1, '\0');  // compresses to almost nothing
  auto got = detail::readZip(
      keys_.public_pem, kName, dir_.path(),
      MakeZip({{"release.sig", Sig(kName, kBinary)}, {"big", big}, {"quillmere", kBinary}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no upgrade found");
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

// Each case changes one bit in one of the three things the check depends on and leaves the other
// two valid, so a failure can be put down to that one.
TEST_F(ArchiveTest, TamperingFailsAndLeavesNothing) {
  std::string sig = Sig(kName, kBinary);
  std::string flipped_binary = kBinary;
  // Index 5 is the "n" of "/bin/sh", which becomes "o".
  flipped_binary[5] ^= 1;
  std::string flipped_name = kName;
  // Index 12 is the "n" of "linux", which becomes "o".
  flipped_name[12] ^= 1;
  struct Case {
    const char* what;
    std::string name, binary, sig;
  } cases[] = {
      {"binary byte", kName, flipped_binary, sig},
      {"archive name byte", flipped_name, kBinary, sig},
      {"signature byte", kName, kBinary, FlipSignature(sig)},
  };
  // The cases can share dir_ only because each of them must leave it empty.
  for (auto& c : cases) {
    auto got = detail::readZip(keys_.public_pem, c.name, dir_.path(),
                               MakeZip({{"quillmere", c.binary}, {"release.sig", c.sig}}));
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), "incorrect signature") << c.what;
    EXPECT_TRUE(Entries(dir_.path()).empty()) << c.what;
  }
}

TEST_F(ArchiveTest, NotAnArchive) {
  std::string zip = MakeZip({{"quillmere", kBinary}, {"release.sig", Sig(kName, kBinary)}});
  // A zip keeps its central directory at the end, so the first half of a valid archive still holds
  // member data but has lost its index. It must fail like the HTML page does.
  for (std::string data : {std::string("<html>error page</html>"), zip.substr(0, zip.size() / 2)}) {
    auto got = detail::readZip(keys_.public_pem, kName, dir_.path(), data);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("zip: ")) << got.error().message();
  }
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

// Covers the state between writing and verifying: the copy is for its owner alone and not
// executable, whatever the source holds.
TEST_F(ArchiveTest, WriteBinaryIsPrivateUntilVerified) {
  auto path = detail::writeBinary(dir_.path(), signature::StringReader("0123456789"), 4);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(ReadFile(*path), "0123");  // the limit cuts the copy
  EXPECT_EQ(qm::testing::ModeOf(*path), 0600u);
  // Skips the nine letters of "quillmere". The view ends where the path string ends, so data() is
  // terminated there and rest holds just the added digits.
  std::string rest = BaseName(*path).substr(std::string_view("quillmere").size()).data();
  EXPECT_FALSE(rest.empty());
  EXPECT_EQ(rest.find_first_not_of("0123456789"), std::string::npos) << rest;

  Error boom("read failed");
  signature::Reader failing = [&](std::span<uint8_t>) -> Result<size_t> {
    return std::unexpected(boom);
  };
  ::unlink(path->c_str());
  // The reader's own error must come back, not a new one that hides it.
  EXPECT_TRUE(detail::writeBinary(dir_.path(), failing).error().Is(boom));
  // The first copy was unlinked above, so an entry found here could only stem from the failed
  // write.
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

TEST_F(ArchiveTest, SwapKeepsThePreviousExecutable) {
  std::string exe = dir_ / "quillmere";
  qm::testing::WriteFile(exe, "current");
  qm::testing::WriteFile(exe + ".old", "ancient");
  qm::testing::WriteFile(dir_ / "new", "next");
  // An Error converts to true when it is set, so false means the swap worked.
  ASSERT_FALSE(detail::Swap(exe, dir_ / "new"));
  EXPECT_EQ(ReadFile(exe), "next");
  // One generation is kept: "current" takes the place of "ancient".
  EXPECT_EQ(ReadFile(exe + ".old"), "current");

  // The new file vanished: the previous executable comes back.
  EXPECT_TRUE(detail::Swap(exe, dir_ / "missing"));
  // After the first swap the executable holds "next", so that is the content that must return.
  EXPECT_EQ(ReadFile(exe), "next");
  // No executable to move aside: nothing changes.
  EXPECT_TRUE(detail::Swap(dir_ / "absent", dir_ / "quillmere"));
  // Here the existing executable was itself passed as the new file; it must not be moved when
  // there is nothing at the target to set aside.
  EXPECT_EQ(ReadFile(exe), "next");
}

// Besides the mixed case of the keys, the input has an unknown key and a null asset list, neither
// of which may count as an error.
TEST(DecodeReleases, KeysWithoutRegardToCase) {
  Error err;
  auto rs = detail::DecodeReleases(
      R"([{"TAG_NAME":"v1.0.0","Prerelease":true,"extra":1,
           "assets":[{"URL":"https://x/a","Name":"dir/q.zip"}]},
          {"tag_name":"v0.9.0","assets":null}])",
      err);
  EXPECT_FALSE(err);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Tag, "v1.0.0");
  EXPECT_TRUE(rs[0].Prerelease);
  ASSERT_EQ(rs[0].Assets.size(), 1u);
  EXPECT_EQ(rs[0].Assets[0].URL, "https://x/a");
  EXPECT_EQ(rs[0].Assets[0].Name, "dir/q.zip");
  EXPECT_EQ(rs[1].Tag, "v0.9.0");

  // A wrong type is reported, the rest kept; broken JSON yields nothing.
  rs = detail::DecodeReleases(R"([{"tag_name":5},{"tag_name":"v2"}])", err);
  // The error is set although both entries come back, so a caller cannot take a non-empty list as
  // proof of a clean decode.
  EXPECT_TRUE(err);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].Tag, "v2");
  // A fresh Error, since err is still set from the call before and would make the check pass by
  // itself.
  Error err2;
  EXPECT_TRUE(detail::DecodeReleases(R"([{"tag_name":"v2"})", err2).empty());
  EXPECT_TRUE(err2);
}

// End to end against a release server of our own over HTTPS.
class ServerTest : public ArchiveTest {
 protected:
  // dir_ belongs to the base class and therefore exists before the script is written. The script
  // gets mode 0755 because RunExe starts it. Passing true selects HTTPS.
  ServerTest() : server_(true) {
    exe_ = dir_ / "quillmere";
    qm::testing::WriteFile(exe_, "#!/bin/sh\necho old version\n");
    ::chmod(exe_.c_str(), 0755);
  }
  // Returned by value, so a test can clear the key or the CA file in its copy without touching the
  // options of other upgraders.
  Upgrader::Options Opts() { return testing::TestOptions(exe_, keys_.public_pem, server_); }
  // Runs the file now at exe_ and returns at most 255 bytes of its output, which is plenty for the
  // one-line scripts.
  std::string RunExe() {
    FILE* p = popen(exe_.c_str(), "r");
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, p);
    pclose(p);
    return std::string(buf, n);
  }
  testing::TestServer server_;
  std::string exe_;
};

// A stop ends a request that a server never answers, in each kind of request; without a
// stop the same request runs into its time-out.
TEST(HTTPStop, EndsAHangingRequestAtOnce) {
  testing::SilentServer silent;
  HTTPOptions opts;
  // Longer than the 1 s wait below, so an answer within that wait can come only from the stop and
  // not from the time-out.
  opts.request_timeout = std::chrono::seconds(3);
  std::stop_source stop;
  auto t0 = std::chrono::steady_clock::now();
  // The request blocks, hence the separate thread. got is declared after everything the lambda
  // refers to: if an assertion returns early, its destructor waits for the thread while those
  // objects still exist.
  auto got = std::async(std::launch::async, [&] {
    return detail::Get(opts, silent.URL("/releases"), {}, 1024, stop.get_token());
  });
  // Without this wait the stop could come before the connection, and the test would miss the case
  // of a request already under way.
  ASSERT_TRUE(silent.WaitConnected(std::chrono::seconds(2)));
  stop.request_stop();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cancelled"), std::string::npos) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // The upgrader passes the stop on to its downloads too.
  Upgrader::Options uo;
  // Neither the path nor the key is usable, which is enough here because the call must get no
  // further than the download.
  uo.executable = "/nonexistent/quillmere";
  uo.signing_key = "key";
  uo.http = opts;
  Upgrader u(uo);
  std::stop_source stop2;
  testing::SilentServer downloads;
  auto done = std::async(std::launch::async,
                         [&] { return u.ToURL(downloads.URL("/a.zip"), stop2.get_token()); });
  ASSERT_TRUE(downloads.WaitConnected(std::chrono::seconds(2)));
  // The clock starts again so that the time for connecting is not counted against the stop.
  t0 = std::chrono::steady_clock::now();
  stop2.request_stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(ServerTest, ReleaseListAndUpgrade) {
  std::string tag = "v9.9.9";
  // releaseName ends in a dot, so this gives for example "quillmere-linux-amd64-v9.9.9.zip". The
  // same text must be signed and stand last in the URL.
  std::string asset = releaseName(tag) + "zip";
  server_.Set("/dl/" + asset,
              {200, MakeZip({{"quillmere", kBinary}, {"release.sig", Sig(asset, kBinary)}}), ""});
  // Against the current v1.0.0, v0.0.1 is older and drops out. v9.9.9 is a major step, taken
  // because no smaller one is on offer.
  server_.Set("/releases", {200,
                            Sprintf(R"([{"tag_name":"%s","assets":[{"name":"%s","url":"%s"}]},
      {"tag_name":"v0.0.1","assets":[]}])",
                                    tag, asset, server_.URL("/dl/" + asset)),
                            ""});

  Upgrader up(Opts());
  auto rel = up.LatestRelease(server_.URL("/releases"), "v1.0.0");
  ASSERT_TRUE(rel.has_value()) << rel.error().message();
  EXPECT_EQ(rel->Tag, tag);
  auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0].find("User-Agent: " + detail::UserAgent("v1.0.0") + "\r\n"), std::string::npos)
      << reqs[0];

  // Comparing the message instead of the truth value makes a failure print its reason.
  ASSERT_EQ(up.To(*rel).message(), "");
  EXPECT_EQ(RunExe(), "new version\n");
  EXPECT_EQ(ReadFile(exe_ + ".old"), "#!/bin/sh\necho old version\n");
  // The exact list shows that no temporary file has stayed beside the executable and its
  // predecessor.
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"quillmere", "quillmere.old"}));
  EXPECT_NE(server_.Requests().back().find("Accept: application/octet-stream"), std::string::npos);

  // A success keeps the lock for the rest of the run.
  EXPECT_TRUE(up.To(*rel).Is(ErrUpgradeInProgress));
  // To and ToURL share one lock, so a finished upgrade blocks both.
  EXPECT_TRUE(up.ToURL(server_.URL("/dl/" + asset)).Is(ErrUpgradeInProgress));
}

// The signature in the bad archive is genuine but made for "other.zip", while the file is served
// as "custom.zip", so the name alone makes it fail.
TEST_F(ServerTest, FailedUpgradeLeavesEverythingAndReleasesTheLock) {
  std::string asset = "custom.zip";
  server_.Set(
      "/bad/" + asset,
      {200, MakeZip({{"quillmere", kBinary}, {"release.sig", Sig("other.zip", kBinary)}}), ""});
  server_.Set("/good/" + asset,
              {200, MakeZip({{"quillmere", kBinary}, {"release.sig", Sig(asset, kBinary)}}), ""});
  Upgrader up(Opts());
  EXPECT_EQ(up.ToURL(server_.URL("/bad/" + asset)).message(), "incorrect signature");
  // Nothing was set for this path, and the failure shows up when the answer is read as an archive.
  EXPECT_EQ(up.ToURL(server_.URL("/missing.zip")).message().substr(0, 4), "zip:");
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"quillmere"}));
  EXPECT_EQ(RunExe(), "old version\n");
  // The lock came back: a good archive goes through.
  EXPECT_EQ(up.ToURL(server_.URL("/good/" + asset)).message(), "");
  EXPECT_EQ(RunExe(), "new version\n");
}

TEST_F(ServerTest, UnsupportedWithoutKeyOrWritableDirectory) {
  auto o = Opts();
  o.signing_key.clear();
  Upgrader no_key(o);
  EXPECT_TRUE(
      no_key.LatestRelease(server_.URL("/releases"), "v1").error().Is(ErrUpgradeUnsupported));
  EXPECT_TRUE(no_key.ToURL(server_.URL("/x.zip")).Is(ErrUpgradeUnsupported));
  // Permission bits do not hold root back, so the read-only part is skipped for uid 0. The mode is
  // restored afterwards so that entries can be removed from the directory again.
  if (::geteuid() != 0) {
    ::chmod(dir_.path().c_str(), 0555);
    Upgrader ro(Opts());
    EXPECT_TRUE(ro.LatestRelease(server_.URL("/releases"), "v1").error().Is(ErrUpgradeUnsupported));
    ::chmod(dir_.path().c_str(), 0755);
  }
}

TEST_F(ServerTest, ReleaseListFailuresGiveAnEmptyList) {
  server_.Set("/err", {503, "down", ""});
  server_.Set("/bad", {200, "{not json", ""});
  Upgrader up(Opts());
  EXPECT_TRUE(up.FetchLatestReleases(server_.URL("/err"), "v1").empty());
  EXPECT_TRUE(up.FetchLatestReleases(server_.URL("/bad"), "v1").empty());
  // A failed fetch ends in the same error as a list without releases, since both reach the
  // selection as an empty list.
  EXPECT_TRUE(up.LatestRelease(server_.URL("/err"), "v1").error().Is(ErrNoVersionToSelect));

  // The server's certificate is checked: without its trust anchor nothing is fetched.
  auto o = Opts();
  o.http.ca_file.clear();
  server_.Set("/ok", {200, R"([{"tag_name":"v2"}])", ""});
  // The control for the next line: with the CA file the same URL yields one release, so the empty
  // list there is due to the missing trust anchor.
  EXPECT_EQ(Upgrader(Opts()).FetchLatestReleases(server_.URL("/ok"), "v1").size(), 1u);
  EXPECT_TRUE(Upgrader(o).FetchLatestReleases(server_.URL("/ok"), "v1").empty());
}

TEST_F(ServerTest, RedirectFromHttpsOnlyToHttps) {
  testing::TestServer plain(false);
  // The two lists carry different tags, so v3 below proves that the HTTPS one was read.
  plain.Set("/list", {200, R"([{"tag_name":"v2"}])", ""});
  server_.Set("/list", {200, R"([{"tag_name":"v3"}])", ""});
  server_.Set("/to-plain", {302, "", "Location: " + plain.URL("/list") + "\r\n"});
  server_.Set("/to-tls", {302, "", "Location: " + server_.URL("/list") + "\r\n"});
  Upgrader up(Opts());
  EXPECT_TRUE(up.FetchLatestReleases(server_.URL("/to-plain"), "v1").empty());
  // An empty list could also come from a failed decode; that the plain server saw no request shows
  // the redirect was not followed.
  EXPECT_TRUE(plain.Requests().empty());
  auto rs = up.FetchLatestReleases(server_.URL("/to-tls"), "v1");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Tag, "v3");
}

}  // namespace
}  // namespace qm::upgrade
