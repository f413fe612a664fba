#include "fs/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "fs/root_internal.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "util/format.h"

namespace qm::fs {
namespace {

using qm::testing::Exists;
using qm::testing::ModeOf;
using qm::testing::ReadFile;
using qm::testing::TempDir;
using qm::testing::WriteFile;

enum class Resolver { kOpenat2, kComponentWalk };

// Every test runs with openat2 and again with the element-by-element walk.
class RootTest : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    // The walk stands for an old kernel, which has neither openat2 nor fchmodat2.
    internal::SetForceComponentWalk(GetParam() == Resolver::kComponentWalk);
    internal::SetForceNoFchmodat2(GetParam() == Resolver::kComponentWalk);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    auto r = OpenRoot(folder_);
    ASSERT_TRUE(r) << r.error().message();
    root_.emplace(*r);
  }
  void TearDown() override {
    internal::SetForceComponentWalk(false);
    internal::SetForceNoFchmodat2(false);
  }

  TempDir tmp_;
  std::string folder_ = tmp_.Join("folder");
  std::optional<Root> root_;
};

TEST_P(RootTest, BasicOperations) {
  const Root& r = *root_;
  ASSERT_FALSE(r.MkdirAll("a/b/c", 0755));
  ASSERT_FALSE(r.MkdirAll("a/b/c", 0755)) << "an existing directory is success";

  auto f = r.Create("a/b/file", 0644);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_FALSE(f->Write("hello"));
  ASSERT_FALSE(f->WriteAt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("J"), 1), 0));
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(ReadFile(folder_ + "/a/b/file"), "Jello");

  auto in = r.Open("a/b/file");
  ASSERT_TRUE(in);
  std::vector<uint8_t> buf(3);
  ASSERT_FALSE(in->ReadFullAt(buf, 2));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "llo");
  std::vector<uint8_t> big(10);
  EXPECT_FALSE(in->ReadFullAt(big, 0).ok()) << "short file must fail a full read";

  auto info = r.Lstat("a/b/file");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name(), "file");
  EXPECT_EQ(info->Size(), 5);
  EXPECT_TRUE(info->IsRegular());

  EXPECT_EQ(r.CreateExclusive("a/b/file", 0600).error().Errno(), EEXIST);

  ASSERT_FALSE(r.Chmod("a/b/file", 0604));
  EXPECT_EQ(ModeOf(folder_ + "/a/b/file"), 0604u);

  Time t(std::chrono::seconds(1600000000) + std::chrono::nanoseconds(123456789));
  ASSERT_FALSE(r.Chtimes("a/b/file", t, t));
  EXPECT_EQ(r.Lstat("a/b/file")->ModTime(), t);

  ASSERT_FALSE(r.Symlink("../elsewhere", "a/link"));
  EXPECT_EQ(*r.ReadLink("a/link"), "../elsewhere");
  EXPECT_TRUE(r.Lstat("a/link")->IsSymlink());

  ASSERT_FALSE(r.Rename("a/b/file", "a/moved"));
  EXPECT_FALSE(Exists(folder_ + "/a/b/file"));
  WriteFile(folder_ + "/a/other", "x");
  EXPECT_EQ(r.RenameNoReplace("a/moved", "a/other").Errno(), EEXIST);
  EXPECT_EQ(ReadFile(folder_ + "/a/other"), "x");

  auto names = r.ReadDir("a");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "link", "moved", "other"}));

  EXPECT_EQ(r.Remove("a/b").Errno(), ENOTEMPTY);
  ASSERT_FALSE(r.Remove("a/b/c"));
  EXPECT_FALSE(Exists(folder_ + "/a/b/c"));
  ASSERT_FALSE(r.RemoveAll("a"));
  EXPECT_FALSE(Exists(folder_ + "/a"));
  EXPECT_FALSE(r.RemoveAll("a")) << "a missing name is success";
  EXPECT_FALSE(r.RemoveAll("missing/deeper"));
}

TEST_P(RootTest, MkdirAllThroughFileFails) {
  WriteFile(folder_ + "/file", "");
  for (const char* name : {"file", "file/sub"}) {
    Error err = root_->MkdirAll(name, 0755);
    EXPECT_EQ(err.Errno(), ENOTDIR) << err.message();
    EXPECT_NE(ToLower(err.message()).find(ToLower("mkdir " + folder_ + "/file: not a directory")),
              std::string::npos)
        << err.message();
  }
}

TEST_P(RootTest, RefusesInvalidNames) {
  WriteFile(tmp_.Join("outside"), "secret");
  const Root& r = *root_;
  const std::string nul("a\0b", 3);
  for (std::string name :
       {std::string(), std::string("/etc/passwd"), tmp_.Join("outside"), std::string(".."),
        std::string("../outside"), std::string("a/../../outside"), std::string("./x"),
        std::string("a/./b"), std::string("a//b"), std::string("a/"), nul}) {
    SCOPED_TRACE(Quote(name));
    EXPECT_TRUE(r.Lstat(name).error().Is(ErrInvalidName));
    EXPECT_TRUE(r.Create(name, 0644).error().Is(ErrInvalidName));
    EXPECT_TRUE(r.Open(name).error().Is(ErrInvalidName));
    EXPECT_TRUE(r.Mkdir(name, 0755).Is(ErrInvalidName));
    EXPECT_TRUE(r.MkdirAll(name, 0755).Is(ErrInvalidName));
    EXPECT_TRUE(r.Remove(name).Is(ErrInvalidName));
    EXPECT_TRUE(r.RemoveAll(name).Is(ErrInvalidName));
    EXPECT_TRUE(r.Rename(name, "x").Is(ErrInvalidName));
    EXPECT_TRUE(r.Rename("x", name).Is(ErrInvalidName));
    EXPECT_TRUE(r.Chmod(name, 0777).Is(ErrInvalidName));
    EXPECT_TRUE(r.Symlink("t", name).Is(ErrInvalidName));
    EXPECT_TRUE(r.ReadLink(name).error().Is(ErrInvalidName));
    EXPECT_TRUE(r.TryRename("x", name).Is(ErrInvalidName));
  }
  EXPECT_EQ(ReadFile(tmp_.Join("outside")), "secret");
  EXPECT_EQ(ModeOf(tmp_.Join("outside")), 0644u);
  // "." is the root itself where that makes sense, and nowhere else.
  EXPECT_TRUE(r.Lstat(".")->IsDir());
  EXPECT_TRUE(r.ReadDir(".").has_value());
  EXPECT_TRUE(r.Remove(".").Is(ErrInvalidName));
  EXPECT_TRUE(r.RemoveAll(".").Is(ErrInvalidName));
}

// A folder holding links that point out of it: nothing outside may be read, changed, created
// or removed through them.
TEST_P(RootTest, LinksInParentElementsAreNotFollowed) {
  const std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/secret", "secret");
  ASSERT_EQ(::mkdir((outside + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (folder_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((folder_ + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../../outside", (folder_ + "/dir/rel").c_str()), 0);
  WriteFile(folder_ + "/mine", "mine");

  const Root& r = *root_;
  for (std::string via : {"link", "dir/rel"}) {
    SCOPED_TRACE(via);
    auto st = r.Lstat(via + "/secret");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrSymlinkInPath)) << st.error().message();
    EXPECT_TRUE(IsNotExist(st.error())) << "beneath the root the path does not exist";

    EXPECT_TRUE(r.Open(via + "/secret").error().Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.Create(via + "/new", 0644).error().Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.Create(via + "/secret", 0644).error().Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.Mkdir(via + "/newdir", 0755).Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.MkdirAll(via + "/x/y", 0755).Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.Remove(via + "/secret").Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.RemoveAll(via + "/sub").Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.Rename(via + "/secret", "stolen").Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.Rename("mine", via + "/planted").Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.TryRename("mine", via + "/planted").Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.Chmod(via + "/secret", 0777).Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.Chtimes(via + "/secret", Time{}, Time{}).Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.Symlink("/etc", via + "/evil").Is(ErrSymlinkInPath));
    EXPECT_TRUE(r.ReadDir(via).error().Errno() == ELOOP ||
                r.ReadDir(via).error().Errno() == ENOTDIR);
    EXPECT_TRUE(r.InWritableDir([](std::string_view) { return Error(); }, via + "/secret"));
  }
  // The final element is never followed either: no open, create or chmod through it.
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), (folder_ + "/flink").c_str()), 0);
  EXPECT_EQ(r.Open("link").error().Errno(), ELOOP);
  EXPECT_EQ(r.Open("flink").error().Errno(), ELOOP);
  EXPECT_EQ(r.Create("flink", 0644).error().Errno(), ELOOP);
  EXPECT_TRUE(r.Chmod("flink", 0777));
  ASSERT_FALSE(r.Chtimes("flink", Time{}, Time{})) << "a link's own times can be set";
  EXPECT_EQ(r.Lstat("flink")->ModTime(), Time{});
  struct stat secret_st;
  ASSERT_EQ(::stat((outside + "/secret").c_str(), &secret_st), 0);
  EXPECT_NE(secret_st.st_mtime, 0) << "the link's target keeps its time";
  ASSERT_FALSE(r.Remove("flink"));
  EXPECT_TRUE(r.Chmod("link", 0700));
  EXPECT_TRUE(r.Lstat("link")->IsSymlink());

  // Removing a tree that holds a link removes the link, not what it points at.
  ASSERT_FALSE(r.RemoveAll("dir"));
  ASSERT_FALSE(r.RemoveAll("link"));

  EXPECT_EQ(ReadFile(outside + "/secret"), "secret");
  EXPECT_EQ(ModeOf(outside + "/secret"), 0644u);
  EXPECT_EQ(ModeOf(outside), 0755u);
  EXPECT_TRUE(Exists(outside + "/sub"));
  EXPECT_FALSE(Exists(outside + "/new"));
  EXPECT_FALSE(Exists(outside + "/newdir"));
  EXPECT_FALSE(Exists(outside + "/x"));
  EXPECT_FALSE(Exists(outside + "/planted"));
  EXPECT_FALSE(Exists(outside + "/evil"));
  EXPECT_EQ(ReadFile(folder_ + "/mine"), "mine");
}

TEST_P(RootTest, WalkVisitsInOrderWithoutFollowingLinks) {
  const std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/secret", "");
  ASSERT_FALSE(root_->MkdirAll("b/skip", 0755));
  ASSERT_FALSE(root_->MkdirAll("a", 0755));
  WriteFile(folder_ + "/b/skip/inner", "");
  WriteFile(folder_ + "/b/z", "");
  WriteFile(folder_ + "/B", "");
  ASSERT_EQ(::symlink(outside.c_str(), (folder_ + "/a/link").c_str()), 0);

  std::vector<std::string> seen;
  Error err = root_->Walk(".", [&](const std::string& name, const FileInfo& info, Error e) {
    EXPECT_FALSE(e) << e.message();
    seen.push_back(name + (info.IsSymlink() ? "@" : ""));
    if (name == "b/skip") return ErrSkipDir;
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seen, (std::vector<std::string>{".", "B", "a", "a/link@", "b", "b/skip", "b/z"}));

  // Any other error ends the walk and is returned.
  const Error stop("stop");
  int calls = 0;
  err = root_->Walk("b", [&](const std::string&, const FileInfo&, Error) {
    return ++calls == 2 ? stop : Error();
  });
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(calls, 2);
}

TEST_P(RootTest, WalkMeetingALinkSwappedInMidWalkStaysInside) {
  // Directories already listed are replaced by links to the outside while the walk is under
  // way; the walk must report the links as links and never list what they point at.
  const std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/secret", "");
  ASSERT_FALSE(root_->MkdirAll("a/sub", 0755));
  ASSERT_FALSE(root_->MkdirAll("b", 0755));
  WriteFile(folder_ + "/a/f", "");
  WriteFile(folder_ + "/a/sub/s", "");
  WriteFile(folder_ + "/b/g", "");

  std::vector<std::string> seen;
  Error err = root_->Walk(".", [&](const std::string& name, const FileInfo& info, Error e) {
    EXPECT_FALSE(e) << name << ": " << e.message();
    seen.push_back(name + (info.IsSymlink() ? "@" : ""));
    if (name == "a/f") {
      for (std::string dir : {"/a/sub", "/b"}) {
        EXPECT_EQ(::rename((folder_ + dir).c_str(), (folder_ + dir + "-moved").c_str()), 0);
        EXPECT_EQ(::symlink(outside.c_str(), (folder_ + dir).c_str()), 0);
      }
    }
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "a/f", "a/sub@", "b@"}));
}

// Opens through one directory cache answer exactly as plain opens do, whatever order the
// names come in, across two roots that share directory names.
TEST_P(RootTest, CachedOpenAnswersLikeOpen) {
  const std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/f", "outside");
  ASSERT_FALSE(root_->MkdirAll("a/b", 0755));
  WriteFile(folder_ + "/top", "top");
  WriteFile(folder_ + "/a/f", "a/f");
  WriteFile(folder_ + "/a/g", "a/g");
  WriteFile(folder_ + "/a/b/f", "a/b/f");
  ASSERT_EQ(::symlink(outside.c_str(), (folder_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("f", (folder_ + "/a/flink").c_str()), 0);
  // A second root whose "a" holds other files.
  const std::string other_dir = tmp_.Join("other");
  ASSERT_EQ(::mkdir(other_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((other_dir + "/a").c_str(), 0755), 0);
  WriteFile(other_dir + "/a/f", "other a/f");
  auto other = OpenRoot(other_dir);
  ASSERT_TRUE(other);

  struct Case {
    const Root* root;
    std::string name;
  };
  const Root* mine = &*root_;
  const std::vector<Case> cases = {
      {mine, "a/f"},    {mine, "a/g"},    {mine, "a/missing"}, {mine, "a/flink"},  {mine, "a/b"},
      {mine, "a/b/f"},  {mine, "a/f"},    {&*other, "a/f"},    {mine, "a/f"},      {mine, "top"},
      {mine, "link/f"}, {mine, "link/f"}, {mine, "nodir/f"},   {mine, "a/../top"}, {mine, "a//f"},
      {mine, ""},       {mine, "top/f"},  {mine, "a/g"},       {mine, "top"},
  };
  ParentCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = c.root->Open(c.name);
    auto cached = c.root->Open(c.name, cache);
    ASSERT_EQ(plain.has_value(), cached.has_value());
    if (!plain) {
      EXPECT_EQ(plain.error().message(), cached.error().message());
      EXPECT_EQ(plain.error().Errno(), cached.error().Errno());
      EXPECT_EQ(plain.error().Is(ErrSymlinkInPath), cached.error().Is(ErrSymlinkInPath));
      EXPECT_EQ(plain.error().Is(ErrInvalidName), cached.error().Is(ErrInvalidName));
      continue;
    }
    EXPECT_EQ(plain->Name(), cached->Name());
    struct stat a, b;
    ASSERT_EQ(::fstat(plain->fd(), &a), 0);
    ASSERT_EQ(::fstat(cached->fd(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_dev, b.st_dev);
  }
}

TEST_P(RootTest, CachedOpenNeverFollowsADirectorySwappedForALink) {
  // The cache holds "a" when it is replaced by a link to the outside, where files of the same
  // names wait. A cached open may still reach the directory that was "a" (it is inside the
  // root, under its new name); nothing may come from the outside.
  const std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  for (const char* n : {"f", "g", "h"}) WriteFile(outside + "/" + n, "outside");
  ASSERT_FALSE(root_->MkdirAll("a", 0755));
  WriteFile(folder_ + "/a/f", "inside");
  WriteFile(folder_ + "/a/g", "inside");

  auto contents = [](Result<File>& f) {
    std::vector<uint8_t> buf(16);
    auto n = f->Read(buf);
    return n ? std::string(buf.begin(), buf.begin() + *n) : std::string("read failed");
  };
  ParentCache cache;
  auto f = root_->Open("a/f", cache);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(contents(f), "inside");

  ASSERT_EQ(::rename((folder_ + "/a").c_str(), (folder_ + "/a-moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (folder_ + "/a").c_str()), 0);
  auto g = root_->Open("a/g", cache);  // still in the directory that was resolved
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(contents(g), "inside");
  // A name the held directory lacks is resolved afresh, and meets the link.
  auto h = root_->Open("a/h", cache);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(ErrSymlinkInPath)) << h.error().message();
  EXPECT_TRUE(IsNotExist(h.error()));
  // Once the cache has let go, even a name the old directory holds is not reached any more.
  auto f2 = root_->Open("a/f", cache);
  ASSERT_FALSE(f2);
  EXPECT_TRUE(f2.error().Is(ErrSymlinkInPath)) << f2.error().message();
}

// One operation of a finish-like run, plain or through a directory cache.
struct CachedOp {
  enum Kind { kLstat, kChmod, kChtimes, kTryRename, kRenameNoReplace } kind;
  std::string name;
  std::string from = {};  // the renames' source
};

// What an operation answered, with the root's path taken out of the texts, so that answers
// from two identical trees compare equal.
std::string Answer(const Error& err, const std::string& root) {
  if (!err) return "ok";
  std::string text = err.message();
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
  return Sprintf("%s errno=%d link=%d invalid=%d", text, err.Errno(), err.Is(ErrSymlinkInPath),
                 err.Is(ErrInvalidName));
}

std::string RunOp(const Root& r, const CachedOp& op, ParentCache* cache) {
  const Time t = Time(std::chrono::seconds(1'600'000'000));
  switch (op.kind) {
    case CachedOp::kLstat: {
      auto info = cache ? r.Lstat(op.name, *cache) : r.Lstat(op.name);
      if (!info) return Answer(info.error(), r.Path());
      return Sprintf("%s mode=%o size=%d", info->Name(), info->Sys().st_mode,
                     info->IsDir() ? 0 : info->Size());
    }
    case CachedOp::kChmod:
      return Answer(cache ? r.Chmod(op.name, 0640, *cache) : r.Chmod(op.name, 0640), r.Path());
    case CachedOp::kChtimes:
      return Answer(cache ? r.Chtimes(op.name, t, t, *cache) : r.Chtimes(op.name, t, t),
                    r.Path());
    case CachedOp::kTryRename:
      return Answer(cache ? r.TryRename(op.from, op.name, *cache) : r.TryRename(op.from, op.name),
                    r.Path());
    case CachedOp::kRenameNoReplace:
      return Answer(cache ? r.RenameNoReplace(op.from, op.name, *cache)
                          : r.RenameNoReplace(op.from, op.name),
                    r.Path());
  }
  return "";
}

// Every entry beneath dir with its kind, permission bits, size and (for all but directories,
// whose times every rename moves) modification time.
std::vector<std::string> Listing(const Root& r) {
  std::vector<std::string> out;
  Error err = r.Walk(".", [&](const std::string& name, const FileInfo& info, Error e) {
    if (e) return e;
    out.push_back(Sprintf("%s %o %d %d", name, info.Sys().st_mode, info.IsDir() ? 0 : info.Size(),
                          info.IsDir() ? 0 : info.Sys().st_mtim.tv_sec));
    return Error();
  });
  EXPECT_FALSE(err) << err.message();
  return out;
}

// The same run of operations on two identical trees, plainly on one and through one directory
// cache on the other, answers the same at every step and leaves the same trees: missing
// entries, missing directories, a file or a link where a directory should be, links at the
// final name, invalid names, and names that hop between directories so the cache is hit,
// missed and refilled.
TEST_P(RootTest, CachedOperationsAnswerLikePlainOnes) {
  auto build = [&](const std::string& dir) {
    const std::string outside = dir + "-outside";
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(outside.c_str(), 0755), 0);
    WriteFile(outside + "/f", "outside");
    for (const char* d : {"a", "a/b", "empty", "full", "ro"}) {
      EXPECT_EQ(::mkdir((dir + "/" + d).c_str(), 0755), 0);
    }
    for (const char* f : {"top", "a/f", "a/g", "a/s1", "a/s2", "a/b/f", "full/inner", "ro/s",
                          "ro/old", "s3", "s4"}) {
      WriteFile(dir + "/" + f, f);
    }
    EXPECT_EQ(::symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(::symlink("f", (dir + "/a/flink").c_str()), 0);
    EXPECT_EQ(::chmod((dir + "/ro").c_str(), 0555), 0);
    // Every file and link gets one time, so the trees can be compared with theirs.
    Error err = OpenRoot(dir)->Walk(".", [&](const std::string& name, const FileInfo& info, Error) {
      if (info.IsDir()) return Error();
      struct timespec ts[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
      return Error();
    });
    EXPECT_FALSE(err);
    return *OpenRoot(dir);
  };
  const Root plain = build(tmp_.Join("plain"));
  // As long a name as "plain", so that the links to their outsides have one size.
  const Root cached = build(tmp_.Join("cache"));

  using K = CachedOp;
  const std::vector<CachedOp> ops = {
      {K::kLstat, "a/missing"},       {K::kChmod, "a/f"},          {K::kChtimes, "a/g"},
      {K::kLstat, "a/f"},             {K::kChmod, "a/flink"},      {K::kChtimes, "a/flink"},
      {K::kLstat, "a/flink"},         {K::kChmod, "a/missing"},    {K::kChtimes, "a/missing"},
      {K::kTryRename, "a/new", "a/s1"}, {K::kTryRename, "a/g", "a/s2"},
      {K::kTryRename, "a/x", "a/gone"}, {K::kLstat, "a/b"},        {K::kLstat, "a/b/f"},
      {K::kChmod, "a/b/f"},           {K::kLstat, "top"},          {K::kChmod, "top"},
      {K::kTryRename, "empty", "s3"}, {K::kTryRename, "full", "s4"},
      {K::kTryRename, "ro/new", "ro/s"}, {K::kTryRename, "ro/old", "ro/new"},
      {K::kLstat, "link/f"},          {K::kChmod, "link/f"},       {K::kChtimes, "link/f"},
      {K::kTryRename, "link/f", "top"}, {K::kLstat, "nodir/f"},    {K::kChmod, "nodir/f"},
      {K::kTryRename, "nodir/f", "top"}, {K::kLstat, "top/f"},     {K::kChtimes, "top/f"},
      {K::kTryRename, "top/f", "a/f"}, {K::kLstat, "a/../top"},    {K::kChmod, ""},
      {K::kTryRename, "a//f", "top"}, {K::kLstat, "."},            {K::kLstat, "a/f"},
      {K::kTryRename, "a/b/g", "a/f"}, {K::kLstat, "a/b/g"},
      // Renames that replace nothing: into a free name, onto a file, a link, an empty
      // directory, out of a missing source, across directories, through links and files on
      // the way, into a directory it may not write.
      {K::kRenameNoReplace, "a/n1", "a/b/g"}, {K::kLstat, "a/b/f"},
      {K::kRenameNoReplace, "a/b/n2", "a/b/f"}, {K::kRenameNoReplace, "a/b/n3", "a/b/n2"},
      {K::kRenameNoReplace, "a/b/n3", "a/b/missing"}, {K::kRenameNoReplace, "a/flink", "a/f"},
      {K::kRenameNoReplace, "a/g", "a/n1"},  {K::kRenameNoReplace, "a/n4", "a/flink"},
      {K::kRenameNoReplace, "empty", "top"}, {K::kRenameNoReplace, "top2", "top"},
      {K::kRenameNoReplace, "link/n", "link/f"}, {K::kRenameNoReplace, "top/n", "top/f"},
      {K::kRenameNoReplace, "nodir/n", "nodir/f"}, {K::kRenameNoReplace, "ro/n", "ro/new"},
      {K::kRenameNoReplace, "a/../n", "top2"},  {K::kRenameNoReplace, "a/n5", "a/n4"},
      {K::kLstat, "a/n5"},                   {K::kRenameNoReplace, "a/flink", "a/n5"},
  };
  ParentCache cache;
  for (const CachedOp& op : ops) {
    SCOPED_TRACE(Sprintf("op %d on %q from %q", static_cast<int>(op.kind), op.name, op.from));
    const std::string want = RunOp(plain, op, nullptr);
    EXPECT_EQ(RunOp(cached, op, &cache), want);
  }
  EXPECT_EQ(Listing(cached), Listing(plain));
  EXPECT_EQ(ModeOf(tmp_.Join("cache/ro")), 0555u) << "the write bit was lent and taken back";
  EXPECT_EQ(ReadFile(tmp_.Join("cache-outside/f")), "outside");
  EXPECT_EQ(ModeOf(tmp_.Join("cache-outside/f")), 0644u);
  // A link has no mode of its own, whichever chmod the kernel offers.
  EXPECT_EQ(cached.Chmod("a/flink", 0600, cache).Errno(), EOPNOTSUPP);
}

// A cached directory replaced between two calls on the same cache: entries it still holds are
// reached there, inside the root, and an entry it lacks is looked up afresh, answering what
// the plain call answers (missing, not a directory, or a link on the way). Nothing outside the
// root is touched.
TEST_P(RootTest, CachedOperationsAfterTheDirectoryWasReplaced) {
  const std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  for (const char* n : {"f", "g", "src", "h"}) WriteFile(outside + "/" + n, "outside");
  const Time t = Time(std::chrono::seconds(1'600'000'000));

  struct Replacement {
    const char* what;
    std::function<void(const std::string&)> put;  // puts something else at the path, or not
  };
  const std::vector<Replacement> replacements = {
      {"gone", [](const std::string&) {}},
      {"a file", [](const std::string& p) { WriteFile(p, "file"); }},
      {"a link", [&](const std::string& p) { ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); }},
      {"another directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
  };
  int n = 0;
  for (const Replacement& rep : replacements) {
    for (auto kind : {CachedOp::kLstat, CachedOp::kChmod, CachedOp::kChtimes,
                      CachedOp::kTryRename, CachedOp::kRenameNoReplace}) {
      SCOPED_TRACE(Sprintf("%s, op %d", rep.what, static_cast<int>(kind)));
      const std::string d = Sprintf("d%d", n++);
      ASSERT_FALSE(root_->Mkdir(d, 0755));
      for (const char* f : {"f", "g", "src"}) WriteFile(folder_ + "/" + d + "/" + f, "inside");
      ParentCache cache;
      ASSERT_TRUE(root_->Lstat(d + "/f", cache));
      const std::string held = folder_ + "/" + d + "-moved";
      ASSERT_EQ(::rename((folder_ + "/" + d).c_str(), held.c_str()), 0);
      rep.put(folder_ + "/" + d);

      // The held directory answers for what it has.
      switch (kind) {
        case CachedOp::kLstat: {
          auto f = root_->Lstat(d + "/f", cache);
          ASSERT_TRUE(f) << f.error().message();
          EXPECT_EQ(f->Sys().st_ino, root_->Lstat(d + "-moved/f")->Sys().st_ino);
          break;
        }
        case CachedOp::kChmod:
          EXPECT_FALSE(root_->Chmod(d + "/g", 0600, cache));
          EXPECT_EQ(ModeOf(held + "/g"), 0600u);
          break;
        case CachedOp::kChtimes:
          EXPECT_FALSE(root_->Chtimes(d + "/g", t, t, cache));
          EXPECT_EQ(root_->Lstat(d + "-moved/g")->ModTime(), t);
          break;
        case CachedOp::kTryRename:
          EXPECT_FALSE(root_->TryRename(d + "/src", d + "/dst", cache));
          EXPECT_EQ(ReadFile(held + "/dst"), "inside");
          break;
        case CachedOp::kRenameNoReplace:
          EXPECT_EQ(root_->RenameNoReplace(d + "/src", d + "/f", cache).Errno(), EEXIST);
          EXPECT_FALSE(root_->RenameNoReplace(d + "/src", d + "/dst", cache));
          EXPECT_EQ(ReadFile(held + "/dst"), "inside");
          EXPECT_EQ(ReadFile(held + "/f"), "inside");
          break;
      }
      // What it lacks is asked of the name as it is now.
      const CachedOp lacking{kind, d + "/h", d + "/nothing"};
      EXPECT_EQ(RunOp(*root_, lacking, &cache), RunOp(*root_, lacking, nullptr));
    }
  }
  for (const char* name : {"f", "g", "src", "h"}) {
    EXPECT_EQ(ReadFile(outside + "/" + name), "outside");
    EXPECT_EQ(ModeOf(outside + "/" + name), 0644u);
  }
  EXPECT_FALSE(Exists(outside + "/dst"));
}

TEST_P(RootTest, DeepChainIsWalkedAndRemoved) {
  // 3,000 levels: the names pass PATH_MAX, so nothing may resolve them from the root in one
  // piece, and the removal must not hold a descriptor per level (the limit is lowered below
  // the depth for it).
  constexpr int kDepth = 3000;
  std::string deep = "d";
  for (int i = 1; i < kDepth; i++) deep += "/d";
  ASSERT_FALSE(root_->MkdirAll(deep, 0755));

  int visited = 0;
  size_t longest = 0;
  Error err = root_->Walk(".", [&](const std::string& name, const FileInfo& info, Error e) {
    EXPECT_FALSE(e) << e.message();
    EXPECT_TRUE(info.IsDir()) << name;
    visited++;
    longest = std::max(longest, name.size());
    return e;
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(visited, kDepth + 1);
  EXPECT_EQ(longest, deep.size());

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  err = root_->RemoveAll("d");
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(Exists(folder_ + "/d"));
}

TEST_P(RootTest, RemoveAllStopsAtItsDepthGuard) {
  std::string deep = "d";
  for (int i = 1; i < 4200; i++) deep += "/d";
  ASSERT_FALSE(root_->MkdirAll(deep, 0755));
  Error err = root_->RemoveAll("d");
  EXPECT_NE(err.message().find("directory tree too deep"), std::string::npos) << err.message();
  EXPECT_TRUE(Exists(folder_ + "/d"));
  // A shallower start is within the guard, and then the rest is too.
  ASSERT_FALSE(root_->RemoveAll(deep.substr(0, 2 * 1000 - 1)));
  ASSERT_FALSE(root_->RemoveAll("d"));
  EXPECT_FALSE(Exists(folder_ + "/d"));
}

// A directory that cannot be listed is one visit of its own, carrying the error; nothing
// beneath it is visited and the walk goes on with its siblings. Root reads every directory, so
// the walk runs in a child that has dropped to an unprivileged user.
TEST_P(RootTest, WalkVisitsUnlistableDirectoryOnceWithItsError) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_FALSE(root_->MkdirAll("locked", 0755));
  WriteFile(folder_ + "/a", "");
  WriteFile(folder_ + "/locked/inner", "");
  WriteFile(folder_ + "/z", "");
  ASSERT_EQ(::chmod((folder_ + "/locked").c_str(), 0), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
    std::string out;
    Error err = root_->Walk(".", [&](const std::string& name, const FileInfo& info, Error e) {
      out += Sprintf("%s %s %d\n", name, info.IsDir() ? "dir" : "file", e.Errno());
      return info.IsDir() && e ? ErrSkipDir : Error();
    });
    out += Sprintf("end %d\n", err.Errno());
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(3);
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, Sprintf(". dir 0\na file 0\nlocked dir %d\nz file 0\nend 0\n", EACCES));
}

TEST_P(RootTest, InWritableDirRestoresExactMode) {
  ASSERT_FALSE(root_->Mkdir("ro", 0755));
  WriteFile(folder_ + "/ro/f", "");
  for (unsigned mode : {0555u, 0500u, 01555u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod((folder_ + "/ro").c_str(), mode), 0);
    unsigned during = 0;
    Error err = root_->InWritableDir(
        [&](std::string_view name) {
          EXPECT_EQ(name, "ro/f");
          during = ModeOf(folder_ + "/ro");
          return Error();
        },
        "ro/f");
    EXPECT_FALSE(err);
    EXPECT_EQ(during, mode | 0200) << "only the owner-write bit is added";
    EXPECT_EQ(ModeOf(folder_ + "/ro"), mode);
  }
  // fn's error is the result, and the mode is still restored.
  ASSERT_EQ(::chmod((folder_ + "/ro").c_str(), 0555), 0);
  const Error boom("boom");
  EXPECT_TRUE(root_->InWritableDir([&](std::string_view) { return boom; }, "ro/f").Is(boom));
  EXPECT_EQ(ModeOf(folder_ + "/ro"), 0555u);

  Error err = root_->InWritableDir([](std::string_view) { return Error(); }, "ro/f/child");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Not a directory: " + folder_ + "/ro/f/child");
}

TEST_P(RootTest, TryRenameIntoReadOnlyDirectory) {
  ASSERT_FALSE(root_->Mkdir("ro", 0755));
  WriteFile(folder_ + "/ro/target", "old");
  ASSERT_EQ(::chmod((folder_ + "/ro/target").c_str(), 0444), 0);
  WriteFile(folder_ + "/src", "new");
  ASSERT_EQ(::chmod((folder_ + "/ro").c_str(), 0555), 0);

  ASSERT_FALSE(root_->TryRename("src", "ro/target"));
  EXPECT_EQ(ReadFile(folder_ + "/ro/target"), "new");
  EXPECT_FALSE(Exists(folder_ + "/src"));
  EXPECT_EQ(ModeOf(folder_ + "/ro"), 0555u);

  // An empty directory in the way is replaced; a failed rename leaves the source.
  ASSERT_FALSE(root_->Mkdir("emptydir", 0755));
  WriteFile(folder_ + "/src2", "2");
  ASSERT_FALSE(root_->TryRename("src2", "emptydir"));
  EXPECT_EQ(ReadFile(folder_ + "/emptydir"), "2");

  WriteFile(folder_ + "/src3", "3");
  ASSERT_TRUE(root_->TryRename("src3", "missing/target"));
  EXPECT_EQ(ReadFile(folder_ + "/src3"), "3");
}

TEST_P(RootTest, CopyReplacesTargetAndSparesSameFile) {
  WriteFile(folder_ + "/src", "content");
  ASSERT_FALSE(root_->Mkdir("ro", 0755));
  WriteFile(folder_ + "/ro/dst", "old old old");
  ASSERT_EQ(::chmod((folder_ + "/ro/dst").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((folder_ + "/ro").c_str(), 0555), 0);
  ASSERT_FALSE(root_->Copy("src", "ro/dst", 0640));
  EXPECT_EQ(ReadFile(folder_ + "/ro/dst"), "content");
  EXPECT_EQ(ModeOf(folder_ + "/ro"), 0555u);

  ASSERT_EQ(::link((folder_ + "/src").c_str(), (folder_ + "/hard").c_str()), 0);
  EXPECT_FALSE(root_->Copy("src", "hard"));
  EXPECT_FALSE(root_->Copy("src", "src"));
  EXPECT_EQ(ReadFile(folder_ + "/src"), "content");

  // A link at the target is replaced, not written through.
  const std::string outside = tmp_.Join("victim");
  WriteFile(outside, "victim");
  ASSERT_EQ(::symlink(outside.c_str(), (folder_ + "/lnk").c_str()), 0);
  ASSERT_FALSE(root_->Copy("src", "lnk"));
  EXPECT_EQ(ReadFile(outside), "victim");
  EXPECT_TRUE(root_->Lstat("lnk")->IsRegular());
  EXPECT_TRUE(IsNotExist(root_->Copy("missing", "x")));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, RootTest,
                         ::testing::Values(Resolver::kOpenat2, Resolver::kComponentWalk),
                         [](const auto& info) {
                           return info.param == Resolver::kOpenat2 ? "openat2" : "walk";
                         });

// Filesystems keep times far beyond what nanoseconds since 1970 hold in 64 bits; such a file
// reports the latest time that can be held, never a wrapped one from the distant past.
TEST(FileInfoTest, FarFutureTimeIsClampedNotWrapped) {
  TempDir tmp;
  WriteFile(tmp.Join("f"), "");
  struct timespec ts[2] = {{0, 0}, {15032385535, 0}};  // 2446-05-10
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.Join("f").c_str(), ts, 0), 0);
  struct stat st;
  ASSERT_EQ(::lstat(tmp.Join("f").c_str(), &st), 0);
  if (st.st_mtim.tv_sec != ts[1].tv_sec) GTEST_SKIP() << "this filesystem cannot hold the time";
  auto root = OpenRoot(tmp.path());
  ASSERT_TRUE(root);
  auto info = root->Lstat("f");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ModTime(), Time::max());
  EXPECT_EQ(info->Sys().st_mtim.tv_sec, ts[1].tv_sec) << "the platform's record is untouched";
}

TEST(OpenRootTest, RefusesWhatIsNoDirectory) {
  TempDir tmp;
  WriteFile(tmp.Join("file"), "");
  EXPECT_EQ(OpenRoot(tmp.Join("file")).error().Errno(), ENOTDIR);
  EXPECT_TRUE(IsNotExist(OpenRoot(tmp.Join("missing")).error()));
  EXPECT_TRUE(OpenRoot("").error().Is(ErrInvalidName));
  auto r = OpenRoot(tmp.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FullPath("a/b"), tmp.path() + "/a/b");
}

}  // namespace
}  // namespace qm::fs
