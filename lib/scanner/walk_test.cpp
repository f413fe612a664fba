#include "scanner/walk.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "events/events.h"
#include "fs/mtimefs.h"
#include "scanner/counter.h"
#include "scanner/debug.h"
#include "scanner/hasher.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "testing/wait.h"
#include "util/format.h"

namespace qm::scanner {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;
namespace ft = qm::testing;

constexpr protocol::ShortID kMe = 0x1122334455667788ULL;
constexpr protocol::ShortID kOther = 0x0000000000000042ULL;

// The index as the walker sees it: whatever the test stores.
class FakeIndex : public CurrentFiler {
 public:
  bool CurrentFile(const std::string& name, FileInfo& out) const override {
    auto it = files.find(name);
    if (it == files.end()) return false;
    out = it->second;
    return true;
  }
  void Store(const std::map<std::string, FileInfo>& recs) {
    for (const auto& [n, f] : recs) files[n] = f;
  }
  std::map<std::string, FileInfo> files;
};

void Touch(const std::string& path, int64_t sec, long nsec = 0) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string Sha(std::string_view s) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d);
  return HexEncode(std::span<const uint8_t>(d, 32));
}

class WalkTest : public ::testing::Test {
 public:
  void SetUp() override { umask(022); }

  // Starts over with an empty folder and an empty index.
  void Reset() {
    dir_ = std::make_unique<ft::TempDir>();
    index_.files.clear();
  }

  std::string P(const std::string& rel) const { return dir_->Join(rel); }
  void File(const std::string& rel, const std::string& content, unsigned mode = 0644) {
    ft::WriteFile(P(rel), content);
    ASSERT_EQ(chmod(P(rel).c_str(), mode), 0);
  }
  void Dir(const std::string& rel, unsigned mode = 0755) {
    ASSERT_EQ(mkdir(P(rel).c_str(), mode), 0) << rel;
    ASSERT_EQ(chmod(P(rel).c_str(), mode), 0);
  }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), P(rel).c_str()), 0) << rel;
  }

  Config Cfg() {
    Config c;
    c.Folder = "default";
    c.Dir = dir_->path();
    c.CurrentFiler = &index_;
    c.TempNamer = &defTempNamer;
    c.TempLifetime = 24h;
    c.ShortID = kMe;
    c.Hashers = 2;
    c.ProgressTickIntervalS = -1;
    return c;
  }

  static std::map<std::string, FileInfo> Drain(Walker& w) {
    std::map<std::string, FileInfo> out;
    while (auto f = w.Output().Recv()) {
      EXPECT_FALSE(out.contains(f->Name)) << "reported twice: " << f->Name;
      out[f->Name] = std::move(*f);
    }
    return out;
  }

  std::map<std::string, FileInfo> Scan(Config c) {
    auto w = Walk(std::move(c));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
    if (!w) return {};
    return Drain(**w);
  }
  std::map<std::string, FileInfo> Scan() { return Scan(Cfg()); }

  // Scans and stores the results, as the model does.
  std::map<std::string, FileInfo> ScanAndStore(Config c) {
    auto got = Scan(std::move(c));
    index_.Store(got);
    return got;
  }
  std::map<std::string, FileInfo> ScanAndStore() { return ScanAndStore(Cfg()); }

  static std::set<std::string> Names(const std::map<std::string, FileInfo>& m) {
    std::set<std::string> s;
    for (const auto& [n, _] : m) s.insert(n);
    return s;
  }

  std::unique_ptr<ft::TempDir> dir_ = std::make_unique<ft::TempDir>();
  FakeIndex index_;
};

TEST_F(WalkTest, NewEntriesAreReportedWithHashesAndVersions) {
  std::string big(300000, 'q');
  File("a.txt", "hello", 0666);
  Dir("d", 0775);
  File("d/big", big, 0755);
  File("d/empty", "");
  Link("a.txt", "ln");
  Touch(P("a.txt"), 1700000000, 123456789);

  auto got = Scan();
  ASSERT_EQ(Names(got), (std::set<std::string>{"a.txt", "d", "d/big", "d/empty", "ln"}));

  const FileInfo& a = got["a.txt"];
  EXPECT_EQ(a.Type, protocol::FileInfoTypeFile);
  EXPECT_EQ(a.Size, 5);
  EXPECT_EQ(a.Permissions, 0644u);  // 0666 is sent as 0644
  EXPECT_FALSE(a.NoPermissions);
  EXPECT_EQ(a.ModifiedS, 1700000000);
  EXPECT_EQ(a.ModifiedNs, 123456789);
  ASSERT_EQ(a.Version.Counters.size(), 1u);
  EXPECT_EQ(a.Version.Counters[0].ID, kMe);
  EXPECT_EQ(a.Version.Counters[0].Value, 1u);
  ASSERT_EQ(a.Blocks.size(), 1u);
  EXPECT_EQ(HexEncode(a.Blocks[0].Hash), Sha("hello"));

  const FileInfo& b = got["d/big"];
  EXPECT_EQ(b.Size, 300000);
  EXPECT_EQ(b.Permissions, 0755u);
  ASSERT_EQ(b.Blocks.size(), 3u);
  EXPECT_EQ(b.Blocks[2].Offset, 262144);
  EXPECT_EQ(b.Blocks[2].Size, 300000 - 262144);
  EXPECT_EQ(HexEncode(b.Blocks[1].Hash), Sha(big.substr(131072, 131072)));

  ASSERT_EQ(got["d/empty"].Blocks.size(), 1u);
  EXPECT_EQ(got["d/empty"].Blocks[0].Size, 0);

  const FileInfo& d = got["d"];
  EXPECT_EQ(d.Type, protocol::FileInfoTypeDirectory);
  EXPECT_EQ(d.Permissions, 0755u);
  EXPECT_EQ(d.Size, 0);

  const FileInfo& ln = got["ln"];
  EXPECT_EQ(ln.Type, protocol::FileInfoTypeSymlinkFile);
  EXPECT_TRUE(ln.NoPermissions);
  ASSERT_EQ(ln.Blocks.size(), 1u);
  EXPECT_EQ(HexEncode(ln.Blocks[0].Hash), Sha("a.txt"));  // the target text
}

TEST_F(WalkTest, ChangesAreDetected) {
  struct Case {
    const char* what;
    std::function<void(WalkTest&)> change;
    std::set<std::string> want;
  } cases[] = {
      {"nothing", [](WalkTest&) {}, {}},
      {"content only, same size and time",
       [](WalkTest& t) {
         ft::WriteFile(t.P("f"), "HELLO");
         Touch(t.P("f"), 1600000000);
       },
       {}},
      {"access time only",
       [](WalkTest& t) {
         struct timespec ts[2] = {{12345, 0}, {0, UTIME_OMIT}};
         utimensat(AT_FDCWD, t.P("f").c_str(), ts, 0);
       },
       {}},
      {"modification time", [](WalkTest& t) { Touch(t.P("f"), 1600000001); }, {"f"}},
      {"nanoseconds of the time", [](WalkTest& t) { Touch(t.P("f"), 1600000000, 1); }, {"f"}},
      {"size",
       [](WalkTest& t) {
         ft::WriteFile(t.P("f"), "hello!");
         Touch(t.P("f"), 1600000000);
       },
       {"f"}},
      {"owner write bit", [](WalkTest& t) { chmod(t.P("f").c_str(), 0444); }, {"f"}},
      {"execute bits", [](WalkTest& t) { chmod(t.P("f").c_str(), 0755); }, {"f"}},
      // Group and other write bits are never sent, so they are no change either.
      {"group write bit", [](WalkTest& t) { chmod(t.P("f").c_str(), 0664); }, {}},
      {"directory time", [](WalkTest& t) { Touch(t.P("d"), 1500000000); }, {}},
      {"directory mode", [](WalkTest& t) { chmod(t.P("d").c_str(), 0700); }, {"d"}},
      {"file became a directory",
       [](WalkTest& t) {
         unlink(t.P("f").c_str());
         mkdir(t.P("f").c_str(), 0755);
       },
       // The link to it now points at a directory: its type changed too.
       {"f", "ln"}},
      {"directory became a file",
       [](WalkTest& t) {
         rmdir(t.P("d").c_str());
         ft::WriteFile(t.P("d"), "x");
       },
       {"d"}},
      {"file became a link",
       [](WalkTest& t) {
         unlink(t.P("f").c_str());
         symlink("d", t.P("f").c_str());
       },
       {"f", "ln"}},
      {"link target",
       [](WalkTest& t) {
         unlink(t.P("ln").c_str());
         symlink("elsewhere", t.P("ln").c_str());
       },
       {"ln"}},
      {"link became a file",
       [](WalkTest& t) {
         unlink(t.P("ln").c_str());
         ft::WriteFile(t.P("ln"), "f");
       },
       {"ln"}},
      {"new file", [](WalkTest& t) { ft::WriteFile(t.P("d/new"), "n"); }, {"d/new"}},
      // Deletions are never reported by the walk.
      {"deleted file", [](WalkTest& t) { unlink(t.P("f").c_str()); }, {}},
  };
  for (const auto& c : cases) {
    Reset();
    File("f", "hello");
    Touch(P("f"), 1600000000);
    Dir("d");
    Link("f", "ln");
    ASSERT_EQ(ScanAndStore().size(), 3u) << c.what;
    ASSERT_THAT(Names(Scan()), IsEmpty()) << c.what;

    c.change(*this);
    auto got = Scan();
    EXPECT_EQ(Names(got), c.want) << c.what;
    for (const auto& [name, f] : got) {
      if (!index_.files.contains(name)) continue;
      // Every report continues the old version with our counter bumped.
      EXPECT_EQ(f.Version.Counter(kMe), 2u) << c.what;
    }
  }
}

TEST_F(WalkTest, DeletedOrInvalidRecordsAreReportedAgain) {
  File("f", "x");
  Dir("d");
  Link("f", "ln");
  ScanAndStore();
  for (auto& [name, f] : index_.files) {
    f.Version = f.Version.Update(kOther);
    if (name == "f") f.Deleted = true;
    if (name == "d") f.Invalid = true;
    if (name == "ln") f.Deleted = true;
  }
  auto got = Scan();
  ASSERT_EQ(Names(got), (std::set<std::string>{"d", "f", "ln"}));
  for (const auto& [name, f] : got) {
    EXPECT_EQ(f.Version.Counter(kMe), 2u) << name;
    EXPECT_EQ(f.Version.Counter(kOther), 1u) << name;
    EXPECT_FALSE(f.Deleted);
    EXPECT_FALSE(f.Invalid);
  }
}

TEST_F(WalkTest, IgnorePermsNeitherComparesNorSends) {
  File("f", "x", 0644);
  Config c = Cfg();
  c.IgnorePerms = true;
  auto got = ScanAndStore(c);
  EXPECT_TRUE(got["f"].NoPermissions);
  chmod(P("f").c_str(), 0400);
  EXPECT_THAT(Names(Scan(c)), IsEmpty());
  // A record without permissions is not a change by mode even when the folder compares them.
  EXPECT_THAT(Names(Scan()), IsEmpty());
}

TEST_F(WalkTest, BookkeepingIgnoredAndTemporaryNamesAreNotReported) {
  File(".qmignore", "/skipped\n");
  File(".qmfolder", "");
  Dir(".qmversions");
  File(".qmversions/old", "v");
  File(".qmversionsX", "root file with the prefix");
  Dir("sub");
  File("sub/.qmignore", "");
  File("sub/.qmfolder", "");
  Dir("sub/.qmversions");
  File("sub/.qmversions/kept", "walked normally below the root");
  Dir("skipped");
  File("skipped/inner", "i");
  File("keep", "k");
  File("~quillmere~old.tmp", "stale");
  Touch(P("~quillmere~old.tmp"), 1000000000);
  File("sub/~quillmere~fresh.tmp", "fresh");
  Dir("~quillmere~dir");
  File("~quillmere~dir/inside", "a temporary directory is still walked");
  Touch(P("~quillmere~dir"), 1000000000);

  ignore::Matcher m(false);
  ASSERT_FALSE(m.Load(P(".qmignore")));
  Config c = Cfg();
  c.Matcher = &m;
  auto got = Scan(c);
  EXPECT_EQ(Names(got), (std::set<std::string>{"keep", "sub", "sub/.qmversions",
                                               "sub/.qmversions/kept", "~quillmere~dir/inside"}));
  EXPECT_FALSE(ft::Exists(P("~quillmere~old.tmp")));  // older than the lifetime: removed
  EXPECT_TRUE(ft::Exists(P("sub/~quillmere~fresh.tmp")));
  EXPECT_TRUE(ft::Exists(P("~quillmere~dir")));  // only regular files are removed

  // With a lifetime of 0 every temporary file from before the walk goes.
  c.TempLifetime = 0s;
  Touch(P("sub/~quillmere~fresh.tmp"), time(nullptr) - 10);
  Scan(c);
  EXPECT_FALSE(ft::Exists(P("sub/~quillmere~fresh.tmp")));

  // A lifetime too long to add to any time ("keep them forever") keeps even the oldest.
  c.TempLifetime = std::chrono::nanoseconds::max();
  File("~quillmere~ancient.tmp", "partial download");
  Touch(P("~quillmere~ancient.tmp"), 1000000000);
  EXPECT_THAT(Names(Scan(c)), Not(Contains("~quillmere~ancient.tmp")));
  EXPECT_TRUE(ft::Exists(P("~quillmere~ancient.tmp")));
}

TEST_F(WalkTest, LinksAreRecordedNeverFollowed) {
  ft::TempDir outside;
  ft::WriteFile(outside.Join("secret"), "do not index");
  Link(outside.path(), "out");
  Link(outside.Join("secret"), "outfile");
  Link("missing-target", "dangling");
  Dir("d");
  Link("d", "dirlink");

  auto got = Scan();
  ASSERT_EQ(Names(got), (std::set<std::string>{"d", "dangling", "dirlink", "out", "outfile"}));
  EXPECT_EQ(got["out"].Type, protocol::FileInfoTypeSymlinkDirectory);
  EXPECT_EQ(got["dirlink"].Type, protocol::FileInfoTypeSymlinkDirectory);
  EXPECT_EQ(got["outfile"].Type, protocol::FileInfoTypeSymlinkFile);
  EXPECT_EQ(got["dangling"].Type, protocol::FileInfoTypeSymlinkUnknown);
  EXPECT_EQ(HexEncode(got["out"].Blocks[0].Hash), Sha(outside.path()));

  // Sub-paths through a link are not walked either.
  Config c = Cfg();
  c.Subs = {"out", "out/secret", "dirlink/x"};
  auto sub = Scan(c);
  EXPECT_EQ(Names(sub), (std::set<std::string>{"out"}));
  EXPECT_EQ(ft::ReadFile(outside.Join("secret")), "do not index");
}

TEST_F(WalkTest, UnknownLinkKindMatchesAnyLinkRecord) {
  Link("nowhere", "ln");
  ScanAndStore();
  index_.files["ln"].Type = protocol::FileInfoTypeSymlinkDirectory;
  EXPECT_THAT(Names(Scan()), IsEmpty());
  // A known kind must match the record's.
  Dir("nowhere");
  EXPECT_EQ(Names(Scan()), (std::set<std::string>{"nowhere"}));
  index_.files["ln"].Type = protocol::FileInfoTypeSymlinkFile;
  EXPECT_EQ(Names(Scan()), (std::set<std::string>{"ln", "nowhere"}));
}

TEST_F(WalkTest, NamesMustBeUTF8InNFC) {
  const std::string nfd = "cafe\xcc\x81";  // e + combining acute
  const std::string nfc = "caf\xc3\xa9";
  File(nfd, "nfd");
  File("bad\xff", "not utf-8");
  Dir("dir" + nfd);
  File("dir" + nfd + "/x", "x");

  // Without normalisation such names are skipped.
  EXPECT_THAT(Names(Scan()), IsEmpty());
  EXPECT_TRUE(ft::Exists(P(nfd)));

  Config c = Cfg();
  c.AutoNormalize = true;
  auto got = Scan(c);
  EXPECT_TRUE(got.contains(nfc));
  EXPECT_TRUE(got.contains("dir" + nfc));
  EXPECT_FALSE(got.contains("bad\xff"));
  EXPECT_TRUE(ft::Exists(P(nfc)));
  EXPECT_FALSE(ft::Exists(P(nfd)));
  EXPECT_EQ(ft::ReadFile(P(nfc)), "nfd");
  // The renamed directory's contents come with the next scan.
  got = Scan(c);
  EXPECT_TRUE(got.contains("dir" + nfc + "/x"));

  // When the NFC name is taken, the other file is left alone.
  File(nfd, "second");
  got = Scan(c);
  EXPECT_FALSE(got.contains(nfd));
  EXPECT_EQ(ft::ReadFile(P(nfd)), "second");
  EXPECT_EQ(ft::ReadFile(P(nfc)), "nfd");
}

TEST_F(WalkTest, SubPathsLimitTheWalk) {
  Dir("a");
  File("a/1", "1");
  File("a/2", "2");
  Dir("b");
  File("b/3", "3");
  Config c = Cfg();
  c.Subs = {"a/2"};
  EXPECT_EQ(Names(Scan(c)), (std::set<std::string>{"a/2"}));
  c.Subs = {"missing", "b"};
  EXPECT_EQ(Names(Scan(c)), (std::set<std::string>{"b", "b/3"}));
  c.Subs = {"../etc", "/etc"};
  EXPECT_THAT(Names(Scan(c)), IsEmpty());
}

TEST_F(WalkTest, RootErrors) {
  Config c = Cfg();
  c.Dir = P("missing");
  auto w = Walk(c);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(IsNotExist(w.error()));

  File("file", "x");
  c.Dir = P("file");
  w = Walk(c);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), P("file") + ": not a directory");

  Dir("real");
  Link(P("real"), "rootlink");
  c.Dir = P("rootlink");
  w = Walk(c);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), P("rootlink") + ": not a directory");
}

// An lstat that fails for chosen names, as a directory that becomes unreadable would.
class FailingLstater : public fs::Lstater {
 public:
  FailingLstater(const fs::Root& root, std::map<std::string, int> fail)
      : root_(root), fail_(std::move(fail)) {}
  qm::Result<fs::FileInfo> Lstat(std::string_view name) const override {
    auto it = fail_.find(std::string(name));
    if (it != fail_.end()) return Unexpected(Error::PathError("lstat", name, it->second));
    return root_.Lstat(name);
  }

 private:
  fs::Root root_;
  std::map<std::string, int> fail_;
};

TEST_F(WalkTest, EntriesThatCannotBeExaminedAreSkipped) {
  Dir("locked");
  File("locked/inner", "i");
  File("io", "x");
  File("gone", "y");
  File("fine", "z");
  auto root = fs::OpenRoot(dir_->path());
  ASSERT_TRUE(root.has_value());
  FailingLstater lst(*root, {{"locked", EACCES}, {"io", EIO}, {"gone", ENOENT}});
  Config c = Cfg();
  c.Lstater = &lst;
  EXPECT_EQ(Names(Scan(c)), (std::set<std::string>{"fine"}));
}

// Runs body in a child process as the unprivileged user "nobody", for whom directories of// Runs
// body in a child process as the unprivileged user "nobody", for whom directories of mode 0 cannot
// be listed, and returns what body wrote.
std::string RunAsNobody(const std::function<std::string()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string out = body();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

std::multiset<std::string> Lines(const std::string& text) {
  std::multiset<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) names.insert(line);
  return names;
}

TEST_F(WalkTest, UnreadableDirectoryKeepsItsContentsOutOfTheWalk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Dir("open", 0777);
  File("open/f", "f", 0644);
  Dir("locked", 0777);
  File("locked/f", "f", 0644);
  ASSERT_EQ(chmod(dir_->path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(P("locked").c_str(), 0), 0);

  // The scan runs as an unprivileged user in a child, for whom "locked" cannot be listed.
  std::string out = RunAsNobody([&] {
    auto w = Walk(Cfg());
    if (!w) _exit(3);
    std::string names;
    while (auto f = (*w)->Output().Recv()) names += f->Name + "\n";
    return names;
  });
  // The directory itself is an entry; what it holds is neither reported nor lost.
  EXPECT_EQ(Lines(out), (std::multiset<std::string>{"locked", "open", "open/f"}));
  chmod(P("locked").c_str(), 0755);
}

TEST_F(WalkTest, UnreadableIgnoredDirectoryIsNotReportedAsUnreadable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  File(".qmignore", "/private\n");
  Dir("private", 0);
  Dir("locked", 0);
  ASSERT_EQ(chmod(dir_->path().c_str(), 0755), 0);
  ignore::Matcher m(false);
  ASSERT_FALSE(m.Load(P(".qmignore")));

  std::string out = RunAsNobody([&] {
    std::string messages;
    l().AddHandler(logger::LevelInfo,
                   [&](logger::LogLevel, const std::string& msg) { messages += msg + "\n"; });
    Config c = Cfg();
    c.Matcher = &m;
    {
      auto w = Walk(c);
      if (!w) _exit(3);
      while ((*w)->Output().Recv()) {
      }
    }  // the walk's tasks have ended: nothing logs any more
    return messages;
  });
  // A directory the walk would go into is worth a line; an ignored one is none of its
  // business, whatever its mode.
  EXPECT_THAT(out, ::testing::HasSubstr("cannot read \"locked\""));
  EXPECT_THAT(out, Not(::testing::HasSubstr("private")));
  chmod(P("private").c_str(), 0755);
  chmod(P("locked").c_str(), 0755);
}

TEST_F(WalkTest, ProgressModeHashesEverything) {
  for (int i = 0; i < 20; i++) File("f" + std::to_string(i), std::string(1000 * i, 'x'));
  Config c = Cfg();
  c.ProgressTickIntervalS = 0;
  c.Hashers = 3;
  auto got = Scan(c);
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(got["f" + std::to_string(i)].Size, 1000 * i);
    EXPECT_FALSE(got["f" + std::to_string(i)].Blocks.empty());
  }
}

TEST_F(WalkTest, ProgressEventsCountHashedBytes) {
  File("a", std::string(100, 'a'));
  File("b", std::string(200, 'b'));
  File("c", std::string(300, 'c'));
  auto sub = events::Default().Subscribe(events::FolderScanProgress);
  Config c = Cfg();
  c.ProgressTickIntervalS = 1;
  c.Hashers = 1;
  auto w = Walk(c);
  ASSERT_TRUE(w.has_value());
  // Nobody reads the output yet, so hashing stalls and the ticker reports where it stands.
  auto ev = sub->Poll(20s);
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  EXPECT_EQ(ev->Data["folder"], "default");
  EXPECT_EQ(ev->Data["total"], 601);  // one more than the bytes to hash
  EXPECT_GE(ev->Data["current"].get<int64_t>(), 0);
  EXPECT_LE(ev->Data["current"].get<int64_t>(), 600);
  EXPECT_TRUE(ev->Data["rate"].is_number_float());
  EXPECT_EQ(Drain(**w).size(), 3u);
  events::Default().Unsubscribe(sub);
}

TEST_F(WalkTest, CancelClosesTheOutputWithoutMoreRecords) {
  for (int i = 0; i < 200; i++) Dir("d" + std::to_string(i));
  for (int i = 0; i < 200; i++) File("f" + std::to_string(i), "x");
  for (int progress : {-1, 1}) {
    Config c = Cfg();
    c.ProgressTickIntervalS = progress;
    Chan<std::monostate> cancel;
    c.Cancel = cancel;
    auto w = Walk(c);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Output().Recv().has_value());
    cancel.Close();
    // Only what a task was already handing on when the walk was cancelled may still come
    // (the walking task and each hasher at most one); then the channel closes.
    int more = 0;
    while ((*w)->Output().Recv()) more++;
    EXPECT_LE(more, c.Hashers + 1) << progress;
  }
  // Destroying an unread walk ends it as well.
  auto w = Walk(Cfg());
  ASSERT_TRUE(w.has_value());
  w->reset();
}

// Walks with progress events start the process's timer thread, so these come after the tests
// that fork (a thread sanitizer cannot follow a fork of a process with threads).
TEST_F(WalkTest, ManyFilesAreEachHashedOnceInEveryMode) {
  // More files than one batch holds, in several directories, and one large enough to end a
  // batch by itself.
  std::map<std::string, std::string> files;
  for (int d = 0; d < 3; d++) {
    Dir("d" + std::to_string(d));
    for (int i = 0; i < 70; i++) {
      files["d" + std::to_string(d) + "/f" + std::to_string(i)] = std::to_string(d * 1000 + i);
    }
  }
  files["d1/large"] = std::string(Batcher::kMaxBytes + 1, 'L');
  for (const auto& [n, c] : files) File(n, c);
  for (int progress : {-1, 1}) {
    for (int hashers : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << "progress " << progress << ", hashers " << hashers);
      Config c = Cfg();
      c.ProgressTickIntervalS = progress;
      c.Hashers = hashers;
      auto got = Scan(c);  // a record reported twice fails in Scan
      size_t seen = 0;
      for (const auto& [n, content] : files) {
        auto it = got.find(n);
        if (it == got.end()) {
          ADD_FAILURE() << "missing " << n;
          continue;
        }
        seen++;
        EXPECT_EQ(it->second.Size, static_cast<int64_t>(content.size())) << n;
        ASSERT_FALSE(it->second.Blocks.empty()) << n;
        if (content.size() < 1000) {
          EXPECT_EQ(HexEncode(it->second.Blocks[0].Hash), Sha(content));
        }
      }
      EXPECT_EQ(seen, files.size());
      EXPECT_EQ(got.size(), files.size() + 3);  // and the three directories
    }
  }
}

TEST_F(WalkTest, OverlayTimesAreReportedAndCompared) {
  Dir("d");
  File("d/kept", "k");
  File("plain", "p");
  Touch(P("d/kept"), 1700000000);
  Touch(P("plain"), 1700000100);
  auto root = fs::OpenRoot(dir_->path());
  ASSERT_TRUE(root.has_value());
  auto db = std::make_shared<fs::MemoryDatabase>();
  const fs::Time actual(std::chrono::seconds(1700000000));
  const fs::Time wanted = actual + 1500ms;
  db->values[root->FullPath("d/kept")] = fs::EncodeTime(actual) + fs::EncodeTime(wanted);
  fs::MtimeFS overlay(db, *root);
  Config c = Cfg();
  c.Lstater = &overlay;

  auto got = ScanAndStore(c);
  ASSERT_EQ(Names(got), (std::set<std::string>{"d", "d/kept", "plain"}));
  EXPECT_EQ(got["d/kept"].ModifiedS, 1700000001);
  EXPECT_EQ(got["d/kept"].ModifiedNs, 500000000);
  EXPECT_EQ(got["plain"].ModifiedS, 1700000100);
  EXPECT_EQ(got["plain"].ModifiedNs, 0);
  // The index now holds the wanted time, which the overlay keeps reporting: no change.
  EXPECT_THAT(Scan(c), IsEmpty());
  // Without the overlay the file's own time differs from the record.
  EXPECT_EQ(Names(Scan()), (std::set<std::string>{"d/kept"}));
}

// The index as the walker sees it, running hook when asked about a name.
class HookedIndex : public FakeIndex {
 public:
  bool CurrentFile(const std::string& name, FileInfo& out) const override {
    if (hook) hook(name);
    return FakeIndex::CurrentFile(name, out);
  }
  std::function<void(const std::string&)> hook;
};

TEST_F(WalkTest, DirectorySwappedForALinkBeforeHashingIsNotFollowed) {
  // With progress events hashing starts after the walk, so a directory whose files were found
  // can be replaced by a link to the outside, where files of the same names wait, before any
  // of them is opened.
  ft::TempDir outside;
  for (const char* n : {"f1", "f2"}) ft::WriteFile(outside.Join(n), "outside");
  Dir("a");
  File("a/f1", "inside 1");
  File("a/f2", "inside 2");
  File("z", "z");
  HookedIndex index;
  index.hook = [&](const std::string& name) {
    if (name != "z") return;
    ASSERT_EQ(rename(P("a").c_str(), P("a-moved").c_str()), 0);
    Link(outside.path(), "a");
  };
  Config c = Cfg();
  c.CurrentFiler = &index;
  c.ProgressTickIntervalS = 1;
  auto got = Scan(c);
  // The files of "a" cannot be opened beneath the root any more and are dropped; nothing
  // from the outside is hashed.
  EXPECT_EQ(Names(got), (std::set<std::string>{"a", "z"}));
  for (const auto& [n, f] : got) {
    for (const auto& b : f.Blocks) EXPECT_NE(HexEncode(b.Hash), Sha("outside")) << n;
  }
}

TEST(ParallelHasher, CancelEndsWorkersAndClosesOutbox) {
  ft::TempDir dir;
  for (int i = 0; i < 8; i++) ft::WriteFile(dir.Join("f" + std::to_string(i)), "data");
  auto root = fs::OpenRoot(dir.path());
  ASSERT_TRUE(root.has_value());
  Chan<FileInfo> in, out;
  Chan<std::monostate> done, cancel, also;
  also.Close();
  {
    parallelHasher h(*root, protocol::kBlockSize, 4, out, in, nullptr, done, {cancel}, also);
    std::jthread feeder([&] {
      for (int i = 0; i < 4; i++) {
        FileInfo f;
        f.Name = "f" + std::to_string(i);
        in.Send(f);
      }
    });
    feeder.join();
    // Nobody reads out: the workers wait there until cancel.
    cancel.Close();
    EXPECT_FALSE(done.Recv().has_value());
    // Every worker has ended without handing anything on, and the outbox closes.
    EXPECT_FALSE(out.Recv().has_value());
  }
}

TEST(ParallelHasher, DropsFilesThatCannotBeHashed) {
  ft::TempDir dir;
  ft::WriteFile(dir.Join("ok"), "data");
  auto root = fs::OpenRoot(dir.path());
  ASSERT_TRUE(root.has_value());
  Chan<FileInfo> in, out;
  Chan<std::monostate> cancel, also;
  also.Close();
  parallelHasher h(*root, protocol::kBlockSize, 2, out, in, nullptr, std::nullopt, {cancel}, also);
  std::jthread feeder([&] {
    for (const char* n : {"missing", "ok", "../escape"}) {
      FileInfo f;
      f.Name = n;
      in.Send(f);
    }
    in.Close();
  });
  std::vector<std::string> names;
  while (auto f = out.Recv()) {
    names.push_back(f->Name);
    EXPECT_EQ(f->Size, 4);
  }
  EXPECT_THAT(names, ElementsAre("ok"));
}

FileInfo Record(const std::string& name, int64_t size = 0) {
  FileInfo f;
  f.Name = name;
  f.Size = size;
  return f;
}

std::vector<std::string> BatchNames(const std::vector<FileBatch>& batches) {
  std::vector<std::string> names;
  for (const auto& b : batches) {
    for (const auto& f : *b) names.push_back(f.Name);
  }
  return names;
}

TEST(Batcher, HandsFullBatchesInOrderOrWhateverAWaitingHasherCanTake) {
  const CancelSet cancel = {Chan<std::monostate>()};
  {
    // Not eager: batches go over full (by count, or by bytes), and the rest on Flush.
    Chan<FileBatch> ch;
    std::vector<FileBatch> got;
    std::jthread taker([&] {
      while (auto b = ch.Recv()) got.push_back(*b);
    });
    Batcher b(ch, false);
    std::vector<std::string> sent;
    for (size_t i = 0; i < Batcher::kMaxFiles + 5; i++) {
      sent.push_back("f" + std::to_string(i));
      ASSERT_TRUE(b.Add(Record(sent.back(), 1), cancel));
    }
    sent.push_back("big");
    ASSERT_TRUE(b.Add(Record("big", Batcher::kMaxBytes), cancel));
    sent.push_back("last");
    ASSERT_TRUE(b.Add(Record("last", 1), cancel));
    b.Offer();  // not eager: keeps what it holds
    ASSERT_TRUE(b.Flush(cancel));
    ASSERT_TRUE(b.Flush(cancel)) << "nothing held: nothing to wait for";
    ch.Close();
    taker.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->size(), Batcher::kMaxFiles);
    EXPECT_EQ(got[1]->size(), 6u);  // five, then the big one fills it
    EXPECT_EQ(got[2]->size(), 1u);
    EXPECT_EQ(BatchNames(got), sent);
  }
  {
    // Eager: a hasher that waits gets what is held at once.
    Chan<FileBatch> ch;
    std::mutex mu;
    std::vector<FileBatch> got;
    std::jthread taker([&] {
      while (auto b = ch.Recv()) {
        std::lock_guard lock(mu);
        got.push_back(*b);
      }
    });
    auto taken = [&] {
      std::lock_guard lock(mu);
      return got.size();
    };
    Batcher b(ch, true);
    ASSERT_TRUE(b.Add(Record("one"), cancel));
    EXPECT_TRUE(ft::Eventually([&] {
      b.Offer();
      return taken() == 1;
    }));
    ch.Close();
    taker.join();
    EXPECT_EQ(BatchNames(got), std::vector<std::string>{"one"});
  }
  {
    // With nobody taking, a partial batch is held without waiting; a full one waits, and
    // cancel ends that wait, as it refuses any later record.
    Chan<FileBatch> ch;
    Chan<std::monostate> stop;
    Batcher b(ch, true);
    for (size_t i = 0; i + 1 < Batcher::kMaxFiles; i++) {
      ASSERT_TRUE(b.Add(Record("f" + std::to_string(i)), {stop}));
    }
    std::jthread canceller([&] {
      std::this_thread::sleep_for(50ms);
      stop.Close();
    });
    EXPECT_FALSE(b.Add(Record("full"), {stop}));
    EXPECT_FALSE(b.Add(Record("after"), {stop}));
    bool closed = false;
    EXPECT_FALSE(ch.TryRecv(&closed).has_value());
  }
}

Chan<std::monostate> Closed() {
  Chan<std::monostate> c;
  c.Close();
  return c;
}

// A hasher pool fed batches, with its channels.
struct BatchPool {
  BatchPool(const fs::Root& root, int workers)
      : h(root, protocol::kBlockSize, workers, out, in, nullptr, std::nullopt, {cancel}, Closed()) {
  }
  Chan<FileBatch> in;
  Chan<FileInfo> out;
  Chan<std::monostate> cancel;
  parallelHasher h;
};

TEST(ParallelHasher, BatchesSpanDirectoriesAndCancelDropsTheirRest) {
  ft::TempDir dir;
  ft::TempDir outside;
  ft::WriteFile(outside.Join("secret"), "secret");
  for (const char* d : {"d1", "d2"}) ASSERT_EQ(mkdir(dir.Join(d).c_str(), 0755), 0);
  const std::map<std::string, std::string> files = {
      {"d1/a", "1a"}, {"d1/b", "1bb"}, {"d2/a", "2aaa"}, {"top", "t"}, {"d1/c", "1c"}};
  for (const auto& [n, c] : files) ft::WriteFile(dir.Join(n), c);
  ASSERT_EQ(symlink(outside.path().c_str(), dir.Join("d1/out").c_str()), 0);
  auto root = fs::OpenRoot(dir.path());
  ASSERT_TRUE(root.has_value());
  {
    BatchPool p(*root, 2);
    auto& [in, out, cancel, h] = p;
    std::jthread feeder([&] {
      auto batch = std::make_shared<std::vector<FileInfo>>();
      for (const char* n :
           {"d1/a", "d1/b", "d2/a", "missing", "top", "d1/out/secret", "../escape", "d1/c"}) {
        batch->push_back(Record(n));
      }
      in.Send(batch);
      in.Close();
    });
    std::map<std::string, std::string> hashed;
    while (auto f = out.Recv()) {
      ASSERT_EQ(f->Blocks.size(), 1u) << f->Name;
      hashed[f->Name] = HexEncode(f->Blocks[0].Hash);
      EXPECT_EQ(f->Size, static_cast<int64_t>(files.at(f->Name).size())) << f->Name;
    }
    std::map<std::string, std::string> want;
    for (const auto& [n, c] : files) want[n] = Sha(c);
    EXPECT_EQ(hashed, want);
  }
  {
    BatchPool p(*root, 1);
    auto& [in, out, cancel, h] = p;
    auto batch = std::make_shared<std::vector<FileInfo>>();
    for (int i = 0; i < 20; i++) batch->push_back(Record("top"));
    in.Send(batch);
    ASSERT_TRUE(out.Recv().has_value());
    cancel.Close();
    // The worker may have been handing on one more when cancel came; the rest is dropped.
    int more = 0;
    while (out.Recv()) more++;
    EXPECT_LE(more, 1);
  }
}

TEST(ByteRate, MovingAverageOfFiveSecondTicks) {
  ewma avg(std::chrono::minutes(1), 5s);
  avg.Update(5000);
  avg.Tick();
  EXPECT_DOUBLE_EQ(avg.Rate(), 1000);  // the first tick takes its own rate
  avg.Tick();
  double alpha = 1 - std::exp(-5.0 / 60);
  EXPECT_DOUBLE_EQ(avg.Rate(), 1000 - alpha * 1000);

  byteCounter c;
  c.Update(10);
  c.Update(32);
  EXPECT_EQ(c.Total(), 42);
  c.Close();
  c.Close();
}

TEST(SymlinkTypes, KindsMapToRecordTypes) {
  EXPECT_EQ(SymlinkType(TargetFile), protocol::FileInfoTypeSymlinkFile);
  EXPECT_EQ(SymlinkType(TargetDirectory), protocol::FileInfoTypeSymlinkDirectory);
  EXPECT_EQ(SymlinkType(TargetUnknown), protocol::FileInfoTypeSymlinkUnknown);
  EXPECT_THROW(SymlinkType(static_cast<TargetType>(7)), PanicError);
  FileInfo f;
  f.Type = protocol::FileInfoTypeSymlinkFile;
  EXPECT_TRUE(SymlinkTypeEqual(TargetFile, f));
  EXPECT_FALSE(SymlinkTypeEqual(TargetDirectory, f));
  EXPECT_TRUE(SymlinkTypeEqual(TargetUnknown, f));
  EXPECT_THROW(SymlinkTypeEqual(static_cast<TargetType>(7), f), PanicError);
}

}  // namespace
}  // namespace qm::scanner
