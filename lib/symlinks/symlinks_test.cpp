/*
 * Exercises the link functions on real files in temporary directories, first by plain path, then
 * beneath a root, and finally the probe and the support switch. An Error converts to true when
 * something failed, so EXPECT_TRUE around Create or ChangeType expects a refusal. The probe test
 * comes last because it switches support off for the whole process, and nothing can switch it on
 * again.
 */
#include "symlinks/symlinks.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/files.h"
#include "testing/tempdir.h"

namespace qm::symlinks {
namespace {

using qm::testing::Exists;
using qm::testing::TempDir;
using qm::testing::WriteFile;

TEST(SymlinksTest, ReadReportsTargetAndKind) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("dir").c_str(), 0755), 0);
  WriteFile(tmp.Join("file"), "");
  // A decomposed "é" in the target comes back composed.
  ASSERT_EQ(::mkdir(tmp.Join("e\xcc\x81").c_str(), 0755), 0);
  // The links are all made with TargetFile, so a different kind in the result must come from
  // looking at the target. In "a\\b" the backslash is an ordinary character: the name comes back
  // unchanged, and as nothing is called that, its kind is unknown.
  struct Case {
    const char* target;
    const char* read_back;
    TargetType kind;
  } cases[] = {
      {"dir", "dir", TargetDirectory},
      {"file", "file", TargetFile},
      {"e\xcc\x81", "\xc3\xa9", TargetDirectory},
      {"missing", "missing", TargetUnknown},
      {"/", "/", TargetDirectory},
      {"a\\b", "a\\b", TargetUnknown},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each case needs a name of its own, link0 to link5, since Create fails when the name is
    // taken.
    const std::string link = tmp.Join("link" + std::to_string(i++));
    ASSERT_FALSE(Create(link, c.target, TargetFile));
    Error err;
    auto [target, kind] = Read(link, &err);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(target, c.read_back);
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(SymlinksTest, ReadFailures) {
  TempDir tmp;
  WriteFile(tmp.Join("file"), "");
  Error err;
  // readlink answers EINVAL for something that exists but is no link.
  auto [target, kind] = Read(tmp.Join("file"), &err);
  EXPECT_EQ(err.Errno(), EINVAL) << err.message();
  EXPECT_EQ(target, "");
  EXPECT_EQ(kind, TargetUnknown);

  // err still holds the EINVAL from above; Read clears it on entry, so the next check is about
  // this call alone.
  auto [t2, k2] = Read(tmp.Join("missing"), &err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(t2, "");
  EXPECT_EQ(k2, TargetUnknown);

  EXPECT_TRUE(Create(tmp.Join("file"), "x", TargetFile)) << "the name is taken";
  EXPECT_TRUE(ChangeType(tmp.Join("missing"), TargetDirectory));
  EXPECT_TRUE(ChangeType(tmp.Join("file"), TargetDirectory)) << "a plain file is no link";
}

TEST(SymlinksTest, RelativeTargetResolvesAgainstLinkDirectory) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("d/sub").c_str(), 0755), 0);
  // "sub" exists only inside d. Looked up from the top of the temporary directory it would be
  // missing, and the kind would be unknown.
  ASSERT_FALSE(Create(tmp.Join("d/link"), "sub", TargetUnknown));
  Error err;
  auto [target, kind] = Read(tmp.Join("d/link"), &err);
  ASSERT_FALSE(err);
  EXPECT_EQ(target, "sub");
  EXPECT_EQ(kind, TargetDirectory) << "resolved beside the link, not in the working directory";
}

TEST(SymlinksTest, ChangeTypeKeepsTheLink) {
  TempDir tmp;
  ASSERT_FALSE(Create(tmp.Join("link"), "target", TargetFile));
  struct stat before, after;
  // lstat looks at the link itself; stat would fail, as "target" does not exist.
  ASSERT_EQ(::lstat(tmp.Join("link").c_str(), &before), 0);
  for (TargetType t : {TargetDirectory, TargetFile, TargetUnknown}) {
    EXPECT_FALSE(ChangeType(tmp.Join("link"), t));
  }
  ASSERT_EQ(::lstat(tmp.Join("link").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing to remake on this platform";
}

TEST(SymlinksTest, RootedFormsRefuseLinksOnTheWay) {
  TempDir tmp;
  TempDir outside;
  ASSERT_EQ(::mkdir(tmp.Join("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), tmp.Join("out").c_str()), 0);
  // A real link behind "out", so that reading out/inner would succeed if "out" were followed. Its
  // refusal below cannot be mistaken for a missing file.
  ASSERT_EQ(::symlink("x", (outside.path() + "/inner").c_str()), 0);
  auto root = fs::OpenRoot(tmp.path());
  ASSERT_TRUE(root);

  // Only the name is confined to the root; the target text may climb. From dir, ".." is the
  // temporary directory itself, hence the directory kind below.
  ASSERT_FALSE(Create(*root, "dir/link", "..", TargetDirectory));
  Error err;
  auto [target, kind] = Read(*root, "dir/link", &err);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(target, "..");
  EXPECT_EQ(kind, TargetDirectory);
  EXPECT_FALSE(ChangeType(*root, "dir/link", TargetFile));

  EXPECT_TRUE(Create(*root, "out/evil", "/etc", TargetDirectory).Is(fs::ErrSymlinkInPath));
  // The refusal must also come before anything is made on the other side of the link.
  EXPECT_FALSE(Exists(outside.path() + "/evil"));
  Read(*root, "out/inner", &err);
  EXPECT_TRUE(err.Is(fs::ErrSymlinkInPath));
  EXPECT_TRUE(ChangeType(*root, "out/inner", TargetFile).Is(fs::ErrSymlinkInPath));
  // A name that climbs out is refused as a name, with a different error from that for a link on
  // the way.
  EXPECT_TRUE(Create(*root, "../escape", "x", TargetFile).Is(fs::ErrInvalidName));
}

TEST(ProbeTest, WorksHereAndCleansUp) {
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // An entry of the old fixed name is not ours and must survive.
  WriteFile(tmp.Join("symlinktest"), "someone else's");
  EXPECT_TRUE(internal::Probe());
  // Unset and empty are different states, so a variable that was not set is removed again instead
  // of being set to an empty text.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::vector<std::string> left;
  DIR* d = ::opendir(tmp.path().c_str());
  // readdir also lists "." and "..", which are skipped; what remains must be just the planted
  // file, so the probe's own directory is gone.
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") left.push_back(n);
  }
  ::closedir(d);
  EXPECT_EQ(left, std::vector<std::string>{"symlinktest"});
  EXPECT_EQ(qm::testing::ReadFile(tmp.Join("symlinktest")), "someone else's");

  // Must be asked before DisableSupport: afterwards the answer is false whatever the probe found.
  EXPECT_TRUE(Supported());
  DisableSupport();
  EXPECT_FALSE(Supported());
}

}  // namespace
}  // namespace qm::symlinks
