/*
 * Checks the file-system, name and path helpers of qm::osutil, mostly against real files with real
 * mode bits and links in a TempDir. An Error is true when it carries a failure, so ASSERT_FALSE
 * around a call demands success, while the Results from Lstat, Match, Glob and ExpandTilde are
 * true when they hold a value. ASSERT is used where later lines depend on the outcome, EXPECT
 * elsewhere. Two tests change the process environment and rely on EnvGuard to put it back.
 */
#include "osutil/osutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "testing/files.h"
#include "testing/tempdir.h"
#include "util/format.h"

namespace qm::osutil {
namespace {

using qm::testing::Exists;
using qm::testing::ModeOf;
using qm::testing::ReadFile;
using qm::testing::TempDir;
using qm::testing::WriteFile;

// On POSIX, replacing a file by rename needs write permission on the directory, not on the file.
// The 0555 directory is therefore the real obstacle here, and TryRename has to lift it and then
// put the mode back.
TEST(RenameTest, ReplacesReadOnlyTargetInReadOnlyDirectory) {
  TempDir tmp;
  const std::string ro = tmp.Join("ro");
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  WriteFile(ro + "/target", "old");
  ASSERT_EQ(::chmod((ro + "/target").c_str(), 0444), 0);
  WriteFile(tmp.Join("src"), "new");
  ASSERT_EQ(::chmod((tmp.Join("src")).c_str(), 0640), 0);
  // Comes last in the setup, because the target could not be created in a directory that is
  // already 0555.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);

  ASSERT_FALSE(TryRename(tmp.Join("src"), ro + "/target"));
  EXPECT_EQ(ReadFile(ro + "/target"), "new");
  // The mode belongs to the moved inode, so the source's 0640 replaces the old target's 0444.
  EXPECT_EQ(ModeOf(ro + "/target"), 0640u) << "the moved file keeps its own mode";
  EXPECT_FALSE(Exists(tmp.Join("src")));
  EXPECT_EQ(ModeOf(ro), 0555u) << "the directory's exact mode is back";

  // Rename behaves the same, and a failed one leaves the source in place.
  WriteFile(tmp.Join("src2"), "2");
  ASSERT_FALSE(Rename(tmp.Join("src2"), tmp.Join("dst2")));
  EXPECT_EQ(ReadFile(tmp.Join("dst2")), "2");
  // The parent of the destination does not exist, so the failure has to be recognisable through
  // IsNotExist, and dst2 must still be there for the next step.
  Error err = Rename(tmp.Join("dst2"), tmp.Join("missing/dst"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(ReadFile(tmp.Join("dst2")), "2");

  // A non-empty directory at the target is never removed.
  ASSERT_EQ(::mkdir(tmp.Join("full").c_str(), 0755), 0);
  WriteFile(tmp.Join("full/keep"), "k");
  // A fallback that clears the target before retrying would lose full/keep. Some error is enough
  // here; which one is left open.
  EXPECT_TRUE(Rename(tmp.Join("dst2"), tmp.Join("full")));
  EXPECT_EQ(ReadFile(tmp.Join("full/keep")), "k");
  EXPECT_EQ(ReadFile(tmp.Join("dst2")), "2");
}

TEST(CopyTest, CopiesOntoReadOnlyTargetAndLeavesSameFileAlone) {
  TempDir tmp;
  WriteFile(tmp.Join("a"), "content");
  // The old text has 11 bytes and the new one 7, so a copy that overwrote without truncating would
  // leave a visible tail.
  WriteFile(tmp.Join("b"), "old old old");
  ASSERT_EQ(::chmod(tmp.Join("b").c_str(), 0444), 0);
  ASSERT_FALSE(Copy(tmp.Join("a"), tmp.Join("b")));
  EXPECT_EQ(ReadFile(tmp.Join("b")), "content");
  EXPECT_EQ(ReadFile(tmp.Join("a")), "content");

  // The same file under another name (and under its own name) is neither removed nor
  // truncated.
  ASSERT_EQ(::link(tmp.Join("a").c_str(), tmp.Join("hard").c_str()), 0);
  // Both names lead to one inode: opening the target with truncation would empty the source before
  // it is read.
  EXPECT_FALSE(Copy(tmp.Join("a"), tmp.Join("hard")));
  EXPECT_FALSE(Copy(tmp.Join("a"), tmp.Join("a")));
  EXPECT_EQ(ReadFile(tmp.Join("a")), "content");

  // A link at the target that points at the source is not the source: it is replaced by a
  // copy that outlives the source.
  ASSERT_EQ(::symlink(tmp.Join("a").c_str(), tmp.Join("lnk").c_str()), 0);
  ASSERT_FALSE(Copy(tmp.Join("a"), tmp.Join("lnk")));
  // Lstat describes the entry itself. A stat that follows links would report a regular file even
  // if lnk were still a symlink.
  auto info = Lstat(tmp.Join("lnk"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
  // With the source gone, a remaining symlink would dangle and the read below could not return the
  // content.
  ASSERT_EQ(::unlink(tmp.Join("a").c_str()), 0);
  EXPECT_EQ(ReadFile(tmp.Join("lnk")), "content");

  EXPECT_TRUE(IsNotExist(Copy(tmp.Join("missing"), tmp.Join("c"))));
}

// The callback records the directory's mode while InWritableDir is running it, and the mode is
// read again after the call, so both the change and its undoing are seen.
TEST(InWritableDirTest, AddsOwnerWriteOnlyAndRestores) {
  TempDir tmp;
  const std::string dir = tmp.Join("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // With the owner's write bit added, these become 0755, 0700, 0711 and 0755. The last mode has
  // the bit already and must come back unchanged as well.
  for (unsigned mode : {0555u, 0500u, 0511u, 0755u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    unsigned during = 0;
    std::string seen;
    Error err = InWritableDir(
        [&](std::string_view p) {
          // Copied into a string, so that the check after the call does not depend on how long the
          // view's memory lives.
          seen = p;
          during = ModeOf(dir);
          return Error();
        },
        dir + "/file");
    EXPECT_FALSE(err);
    EXPECT_EQ(seen, dir + "/file");
    EXPECT_EQ(during, mode | 0200);
    EXPECT_EQ(ModeOf(dir), mode);
  }

  WriteFile(tmp.Join("plain"), "");
  // The callback reports success, so an error here can come only from InWritableDir itself. The
  // message names the path that was passed in, not the parent that turned out to be a file.
  Error err = InWritableDir([](std::string_view) { return Error(); }, tmp.Join("plain/x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Not a directory: " + tmp.Join("plain/x"));
  EXPECT_TRUE(
      IsNotExist(InWritableDir([](std::string_view) { return Error(); }, tmp.Join("missing/x"))));
}

TEST(MkdirAllTest, CreatesParentsAndRefusesNonDirectories) {
  TempDir tmp;
  // The trailing slash must not count as another path element. The mode 0750 passes unchanged
  // through the usual umask of 022.
  ASSERT_FALSE(MkdirAll(tmp.Join("a/b/c/"), 0750));
  EXPECT_EQ(ModeOf(tmp.Join("a/b/c")), 0750u);
  EXPECT_FALSE(MkdirAll(tmp.Join("a/b"), 0700)) << "an existing directory is success";

  WriteFile(tmp.Join("a/file"), "");
  // The file stands once as the last element and once as a parent. Plain mkdir reports EEXIST for
  // the first case, yet ENOTDIR is expected for both.
  for (std::string p : {tmp.Join("a/file"), tmp.Join("a/file/sub")}) {
    Error err = MkdirAll(p, 0755);
    EXPECT_EQ(err.Errno(), ENOTDIR) << err.message();
    EXPECT_NE(ToLower(err.message()).find("not a directory"), std::string::npos);
  }

  // Many tasks making the same deep tree at once all succeed.
  std::vector<Error> errs(8);
  {
    // The inner scope ends by joining the threads, so errs is complete before it is read. The
    // vector has its full size beforehand and each thread writes its own element, so no lock is
    // needed. A thread that finds a directory just made by another must treat that as success.
    std::vector<std::jthread> threads;
    for (auto& e : errs) threads.emplace_back([&] { e = MkdirAll(tmp.Join("x/y/z/w"), 0755); });
  }
  for (const auto& e : errs) EXPECT_FALSE(e) << e.message();
}

TEST(MatchTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    // When set, Match has to fail with ErrBadPattern and the match field is not looked at.
    bool bad;
  } cases[] = {
      {"*", "anything.txt", true, false},
      {"*", ".hidden", true, false},
      {"*", "a/b", false, false},
      {"*.txt", "a.txt", true, false},
      {"*.txt", "a.txt.bak", false, false},
      {"a*b*c", "axxbyyc", true, false},
      {"a*b", "a/b", false, false},
      {"?", "é", true, false},
      {"??", "é", false, false},
      {"a?c", "a/c", false, false},
      {"[abc]x", "bx", true, false},
      {"[a-c]x", "dx", false, false},
      {"[^a-c]x", "dx", true, false},
      {"[^a-c]x", "ax", false, false},
      {"[]a]", "]", false, true},
      {"file[0-9]", "file7", true, false},
      {"\\*", "\\x", true, false},  // "\" is a character, no escape
      {"a\\b", "a\\b", true, false},
      {"[", "a", false, true},
      {"a[", "a", false, true},
      {"[a-", "a", false, true},
      {"x*[", "xyz", false, true},
      {"[x-]", "x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%q vs %q", c.pattern, c.name));
    auto m = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().Is(ErrBadPattern));
    } else {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(*m, c.match);
    }
  }
}

TEST(GlobTest, MatchesInByteOrderPerDirectory) {
  TempDir tmp;
  // The names are created out of order. Two of them look alike but differ in bytes: one starts
  // with the single character c3 a9, the other with a plain e followed by a combining accent.
  for (const char* name : {"b.txt", "a.txt", "B.txt", "c.log", "[x].txt", "sp ace.txt", "star*.txt",
                           "q?.txt", "é.txt", "e\xcc\x81.txt"}) {
    WriteFile(tmp.Join(name), "");
  }
  ASSERT_EQ(::mkdir(tmp.Join("d1").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("d2").c_str(), 0755), 0);
  WriteFile(tmp.Join("d2/z.txt"), "");
  WriteFile(tmp.Join("d1/y.txt"), "");
  // Made after y.txt, and d1 is filled after d2, so the expected order cannot simply be the order
  // of creation.
  WriteFile(tmp.Join("d1/x.txt"), "");

  auto g = Glob(tmp.Join("*.txt"));
  ASSERT_TRUE(g);
  std::vector<std::string> want;
  // Byte order puts B (0x42) and the bracket (0x5b) before the lower-case letters. The decomposed
  // name sorts under e (0x65), while the precomposed one starts with 0xc3 and comes last.
  for (const char* n : {"B.txt", "[x].txt", "a.txt", "b.txt", "e\xcc\x81.txt", "q?.txt",
                        "sp ace.txt", "star*.txt", "é.txt"}) {
    want.push_back(tmp.Join(n));
  }
  EXPECT_EQ(*g, want);

  // Meta characters in the directory part: each directory's matches in order.
  g = Glob(tmp.Join("d*/*.txt"));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<std::string>{tmp.Join("d1/x.txt"), tmp.Join("d1/y.txt"),
                                          tmp.Join("d2/z.txt")}));

  // A class matching the bracket character itself.
  g = Glob(tmp.Join("[[]x].txt"));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, std::vector<std::string>{tmp.Join("[x].txt")});

  // Without meta characters: the pattern itself when it exists, else nothing, never an error.
  EXPECT_EQ(*Glob(tmp.Join("a.txt")), std::vector<std::string>{tmp.Join("a.txt")});
  EXPECT_TRUE(Glob(tmp.Join("missing"))->empty());
  EXPECT_TRUE(Glob(tmp.Join("missing/*"))->empty());
  EXPECT_TRUE(Glob(tmp.Join("a.txt/*"))->empty()) << "a file is no directory to search";

  auto bad = Glob(tmp.Join("[.txt"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrBadPattern));

  // An escaped name matches itself only, whatever meta characters it holds.
  for (const char* name : {"star*.txt", "q?.txt", "[x].txt", "a.txt"}) {
    // Unescaped, "[x].txt" would stand for the name x.txt and miss the file. Backslash is an
    // ordinary character in these patterns, as the Match cases show, so escaping cannot be done
    // with it.
    g = Glob(GlobEscape(tmp.Join(name)));
    ASSERT_TRUE(g) << name;
    EXPECT_EQ(*g, std::vector<std::string>{tmp.Join(name)}) << name;
  }
  // Without the escape, "d?" would match d1 and d2 and yield three files. No directory is
  // literally called "d?", so the result is empty.
  g = Glob(GlobEscape(tmp.Join("d?")) + "/*.txt");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->empty());
}

// Remembers one environment variable and restores it at the end of the scope, also when an ASSERT
// leaves the test early. It has to be created before the variable is changed.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // An unset variable is removed again rather than set to an empty string, which programs can
    // tell apart.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExpandTildeTest, ReplacesLeadingTildeOnly) {
  EnvGuard guard("HOME");
  ::setenv("HOME", "/home/tester", 1);
  // Only a tilde that forms the whole first element is replaced. "~user/x" stays as it is, and the
  // expanded "~/a/b/" loses its trailing slash.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"~", "/home/tester"}, {"~/docs", "/home/tester/docs"}, {"~/a/b/", "/home/tester/a/b"},
      {"a/b", "a/b"},        {"~user/x", "~user/x"},          {"/abs/~/x", "/abs/~/x"},
      {"a\\b", "a\\b"},
  };
  for (const auto& c : cases) {
    auto r = ExpandTilde(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Without $HOME the password database still knows a home.
  ::unsetenv("HOME");
  auto r = ExpandTilde("~/x");
  ASSERT_TRUE(r);
  // The home in the password database differs between machines, so the test asks only that the
  // tilde was replaced.
  EXPECT_NE(*r, "~/x");
  EXPECT_EQ(ErrNoHome.message(),
            "No home directory found - set $HOME (or the platform equivalent).");
}

TEST(NameFormTest, NormalizedIsNfcAndNativeIsIdentity) {
  // The letter e plus the combining accent cc 81 becomes the single character c3 a9; the slash and
  // backslash stay untouched.
  EXPECT_EQ(NormalizedFilename("e\xcc\x81/dir\\x"), "\xc3\xa9/dir\\x");
  EXPECT_EQ(NormalizedFilename("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(NormalizedFilename("bad\xff"), "bad\xff") << "invalid UTF-8 is kept as it is";
  EXPECT_EQ(NativeFilename("a/b\\c"), "a/b\\c");
}

TEST(LstatTest, ReportsLinksAndMissingEntries) {
  TempDir tmp;
  // The link's target does not exist, so a lookup that followed the link would fail.
  ASSERT_EQ(::symlink("nowhere", tmp.Join("link").c_str()), 0);
  auto info = Lstat(tmp.Join("link"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsSymlink());
  EXPECT_EQ(info->Name(), "link");
  EXPECT_TRUE(IsNotExist(Lstat(tmp.Join("missing")).error()));
}

TEST(SyncTest, WorksOnReadOnlyFilesAndDirectories) {
  TempDir tmp;
  WriteFile(tmp.Join("ro"), "x");
  // fsync works on a descriptor opened for reading, so a missing write permission must not make
  // SyncFile fail.
  ASSERT_EQ(::chmod(tmp.Join("ro").c_str(), 0444), 0);
  EXPECT_FALSE(SyncFile(tmp.Join("ro")));
  EXPECT_FALSE(SyncDir(tmp.path()));
  EXPECT_TRUE(IsNotExist(SyncFile(tmp.Join("missing"))));
  EXPECT_TRUE(SyncDir(tmp.Join("ro"))) << "a file is no directory";
}

TEST(PlatformStubsTest, Values) {
  // The path does not exist and the call still succeeds, so callers need no special case on this
  // platform.
  EXPECT_FALSE(HideFile("/nonexistent"));
  EXPECT_EQ(*GetFilesystemRoots(), std::vector<std::string>{"/"});
}

TEST(PathTest, CleanDirJoin) {
  // Cleaning is purely textual: "a/./b/../c" drops the dot, lets ".." cancel b and gives "a/c". A
  // ".." at the root vanishes, a leading one in a relative path stays, and an empty result becomes
  // ".".
  struct Case {
    const char* in;
    const char* clean;
  } cases[] = {
      {"", "."},        {"a", "a"},      {"/a", "/a"},  {"a//b/", "a/b"}, {"a/./b/../c", "a/c"},
      {"../x", "../x"}, {"/../x", "/x"}, {"a/..", "."}, {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.clean) << c.in;
  EXPECT_EQ(Dir("a/b/c"), "a/b");
  EXPECT_EQ(Dir("/x"), "/");
  EXPECT_EQ(Dir("x"), ".");
  EXPECT_EQ(Join("/a", "b/../c"), "/a/c");
  EXPECT_EQ(Join(".", "x"), "x");
}

TEST(IsWindowsExecutableTest, UsesPathextCaseInsensitively) {
  // PATHEXT is read once, on the first call, which is this one.
  EnvGuard guard("PATHEXT");
  ::setenv("PATHEXT", ".COM;.exe;;.Bat", 1);
  // The list mixes upper and lower case, so both it and the file name have to be folded before
  // they are compared.
  EXPECT_TRUE(IsWindowsExecutable("dir/x.EXE"));
  EXPECT_TRUE(IsWindowsExecutable("run.bat"));
  EXPECT_TRUE(IsWindowsExecutable("a.b.com"));
  EXPECT_FALSE(IsWindowsExecutable("x.txt"));
  // A name without a dot has no extension. The empty entry between the two semicolons in the list
  // must not match it either.
  EXPECT_FALSE(IsWindowsExecutable("exe"));
  // The extension of a directory does not count, only that of the last path element.
  EXPECT_FALSE(IsWindowsExecutable("dir.exe/file"));
}

}  // namespace
}  // namespace qm::osutil
