/*
 * Runs handleDir, deleteDir and deleteFile against a real directory tree and compares what is left
 * on disk with what the runner reports. Those reports are the jobs queued for the database
 * updater, the folder's error list and the ItemFinished events. The handlers are called directly,
 * so their results can be read as soon as they return. deleteFile checks the disk against the
 * local record first, so a test that wants an existing file removed puts a scanned record into
 * svc->local before the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "model/rwfolder_fixture.h"
#include "testing/files.h"
#include "versioner/versioner.h"

namespace qm::model {
namespace {

namespace stdfs = std::filesystem;
using testing::rwFolderFixture;
using testing::Vec;

// perm is stored whole, so a test can pass bits above 0777 and see handleDir mask them off. The
// version can be fixed because neither handleDir nor deleteDir compares versions.
FileInfo dirRecord(const std::string& name, uint32_t perm) {
  FileInfo f;
  f.Name = name;
  f.Type = protocol::FileInfoTypeDirectory;
  f.Permissions = perm;
  f.Version = Vec({{9, 1}});
  return f;
}

// v decides the path in deleteFile: it is checked for conflict with the local record's version, if
// there is such a record.
FileInfo deletedFile(const std::string& name, protocol::Vector v) {
  FileInfo f;
  f.Name = name;
  f.Deleted = true;
  f.Version = std::move(v);
  return f;
}

// Uses lstat so that a link left in place shows as a link, not as the directory it leads to. The
// type bits come back too, so callers mask them; a failed lstat fails the test and returns 0.
uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(HandleDir, ReplacesWhatIsInTheWayAndSetsTheBits) {
  rwFolderFixture f;
  ::qm::testing::WriteFile(f.path("file"), "x");
  ::mkdir(f.path("target").c_str(), 0755);
  ::qm::testing::WriteFile(f.path("target/keep"), "k");
  // The link leads to a real directory: a look that followed it would find a directory already
  // there and merely change the target's bits.
  ASSERT_EQ(::symlink("target", f.path("link").c_str()), 0);

  for (const char* name : {"file", "link", "new"}) f.rw->handleDir(dirRecord(name, 0750));

  for (const char* name : {"file", "link", "new"}) {
    uint32_t mode = modeOf(f.path(name));
    EXPECT_TRUE(S_ISDIR(mode)) << name;
    // handleDir sets the bits again after Mkdir, because the umask narrows what mkdir creates:
    // under 077, 0750 would come out as 0700.
    EXPECT_EQ(mode & 07777, 0750u) << name;
  }
  // The link went, not what it pointed to.
  EXPECT_EQ(::qm::testing::ReadFile(f.path("target/keep")), "k");
  auto jobs = f.jobs();
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& j : jobs) EXPECT_EQ(j.jobType, dbJobDir);
  auto finished = f.svc->Of(events::ItemFinished);
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished[0],
            (events::Data{{"folder", "f"}, {"item", "file"}, {"type", "dir"}, {"action", "update"},
                          {"error", nullptr}}));
  EXPECT_EQ(f.svc->Of(events::ItemStarted).size(), 3u);
  EXPECT_TRUE(f.rw->currentErrors().empty());
}

TEST(HandleDir, ExistingDirectoryKeepsSpecialBitsOrIsLeftAloneWhenPermissionsAreIgnored) {
  {
    rwFolderFixture f;
    ::mkdir(f.path("d").c_str(), 0700);
    ::chmod(f.path("d").c_str(), 0700 | S_ISGID | S_ISVTX);
    // The record's mode is cut to 0755, then joined with the 03000 the directory already has,
    // giving 03755.
    f.rw->handleDir(dirRecord("d", 0755 | S_ISUID));
    // The record's own special bits are not applied; the directory's are kept.
    EXPECT_EQ(modeOf(f.path("d")) & 07777, 0755u | S_ISGID | S_ISVTX);
    EXPECT_EQ(f.jobs().size(), 1u);
  }
  {
    rwFolderFixture f([](auto& c) { c.IgnorePerms = true; });
    ::mkdir(f.path("d").c_str(), 0700);
    ::chmod(f.path("d").c_str(), 0700);
    f.rw->handleDir(dirRecord("d", 0755));
    EXPECT_EQ(modeOf(f.path("d")) & 07777, 0700u);
    // The job is sent even though nothing on disk changed, since the index still has to take the
    // new record.
    EXPECT_EQ(f.jobs().size(), 1u);
  }
}

TEST(HandleDir, FailuresAreRecordedAndNotSentToTheDatabase) {
  rwFolderFixture f;
  ::qm::testing::WriteFile(f.path("plain"), "x");
  // A missing parent, and a parent that is a file (the look itself fails).
  f.rw->handleDir(dirRecord("missing/child", 0755));
  // The first name looks merely absent, so handleDir gets as far as trying to create it; this one
  // stops at the failed Lstat.
  f.rw->handleDir(dirRecord("plain/child", 0755));
  EXPECT_TRUE(f.jobs().empty());
  auto errs = f.rw->currentErrors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Path, "missing/child");
  EXPECT_EQ(errs[1].Path, "plain/child");
  for (const auto& d : f.svc->Of(events::ItemFinished)) {
    EXPECT_TRUE(d["error"].is_string()) << d.dump();
  }
  EXPECT_EQ(::qm::testing::ReadFile(f.path("plain")), "x");
}

TEST(DeleteDir, ClearsTemporaryAndDeletableIgnoredFilesOnly) {
  rwFolderFixture f;
  auto ignores = std::make_shared<ignore::Matcher>(false);
  // Both patterns ignore files, but just the one with (?d) lets deleteDir remove its matches;
  // "precious" therefore blocks its directory.
  std::istringstream patterns("(?d)*.junk\nprecious\n");
  ASSERT_FALSE(ignores->Parse(patterns, f.path(".stignore")));

  ::mkdir(f.path("gone").c_str(), 0755);
  ::qm::testing::WriteFile(f.path("gone/~quillmere~a.tmp"), "t");
  ::qm::testing::WriteFile(f.path("gone/x.junk"), "j");
  ::mkdir(f.path("kept").c_str(), 0755);
  ::qm::testing::WriteFile(f.path("kept/precious"), "p");

  f.rw->deleteDir(dirRecord("gone", 0755), ignores);
  f.rw->deleteDir(dirRecord("kept", 0755), ignores);
  // The removal fails with "not there", which finishDeletion counts as done, so a job is sent and
  // no error is recorded.
  f.rw->deleteDir(dirRecord("never-there", 0755), ignores);

  EXPECT_FALSE(stdfs::exists(f.path("gone")));
  EXPECT_EQ(::qm::testing::ReadFile(f.path("kept/precious")), "p");
  auto jobs = f.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].file.Name, "gone");
  EXPECT_EQ(jobs[1].file.Name, "never-there");
  EXPECT_EQ(jobs[1].jobType, dbJobDirDeleted);
  auto errs = f.rw->currentErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Path, "kept");
  auto finished = f.svc->Of(events::ItemFinished);
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_TRUE(finished[0]["error"].is_null());
  EXPECT_TRUE(finished[1]["error"].is_string());
  // Already gone: recorded, and the event still says why the removal failed.
  EXPECT_TRUE(finished[2]["error"].is_string());
  EXPECT_EQ(finished[2]["action"], "delete");
}

// Moves archived files into a store directory beside the folder.
class storeVersioner final : public versioner::Versioner {
 public:
  // Archive keeps just the last path component, so equal names from different directories would
  // collide. Its rename needs the store and the folder on one file system.
  explicit storeVersioner(std::string store) : store_(std::move(store)) {}
  Error Archive(const std::string& path) override {
    std::string to = store_ + "/" + stdfs::path(path).filename().string();
    if (::rename(path.c_str(), to.c_str()) != 0) return Error::PathError("rename", path, errno);
    return {};
  }

 private:
  std::string store_;
};

// The blocks follow deleteFile's order of choice: a conflict copy comes before the versioner, and
// plain removal is what remains.
TEST(DeleteFile, ConflictVersionerOrPlainRemoval) {
  constexpr uint64_t kOther = 5;
  {
    // The local version is concurrent with the deletion: a conflict copy stays and the
    // recorded deletion covers both versions.
    rwFolderFixture f([](auto& c) { c.MaxConflicts = -1; });
    ::qm::testing::WriteFile(f.path("a.txt"), "local edit");
    // Scanned from the file just written, so checkUnchanged finds disk and record in agreement; a
    // mismatch would end the deletion before the conflict is considered.
    FileInfo local =
        testing::ScannedRecord("a.txt", f.path("a.txt"), Vec({{f.fx.m->shortID().value, 2}}));
    f.svc->local["a.txt"] = local;
    f.rw->deleteFile(deletedFile("a.txt", Vec({{kOther, 3}})));
    EXPECT_FALSE(stdfs::exists(f.path("a.txt")));
    int copies = 0;
    for (auto& e : stdfs::directory_iterator(f.cfg.Path())) {
      if (e.path().filename().string().starts_with("a.sync-conflict-")) {
        copies++;
        EXPECT_EQ(::qm::testing::ReadFile(e.path()), "local edit");
      }
    }
    EXPECT_EQ(copies, 1);
    auto jobs = f.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].jobType, dbJobFileDeleted);
    // Neither version contains the other: own counter 2 against kOther at 3. The merge holds both,
    // so the recorded deletion supersedes the local edit as well.
    EXPECT_TRUE(jobs[0].file.Version.Equal(local.Version.Merge(Vec({{kOther, 3}}))));
  }
  {
    ::qm::testing::TempDir store;
    rwFolderFixture f({}, std::make_shared<storeVersioner>(store.path()));
    ::qm::testing::WriteFile(f.path("b.txt"), "old");
    f.svc->local["b.txt"] = testing::ScannedRecord("b.txt", f.path("b.txt"));
    f.rw->deleteFile(deletedFile("b.txt", Vec({{kOther, 1}})));
    EXPECT_FALSE(stdfs::exists(f.path("b.txt")));
    EXPECT_EQ(::qm::testing::ReadFile(store / "b.txt"), "old");
    EXPECT_EQ(f.jobs().size(), 1u);
  }
  {
    rwFolderFixture f;
    ::mkdir(f.path("ro").c_str(), 0555);
    ::qm::testing::WriteFile(f.path("ro/c.txt"), "x");
    f.svc->local["ro/c.txt"] = testing::ScannedRecord("ro/c.txt", f.path("ro/c.txt"));
    ::chmod(f.path("ro").c_str(), 0555);
    // Unlinking needs write permission on the parent, which InWritableDir grants for the length of
    // the removal.
    f.rw->deleteFile(deletedFile("ro/c.txt", Vec({{kOther, 1}})));
    EXPECT_FALSE(stdfs::exists(f.path("ro/c.txt")));
    // The parent was opened for the removal only.
    EXPECT_EQ(modeOf(f.path("ro")) & 0777, 0555u);
    EXPECT_EQ(f.jobs().size(), 1u);
  }
}

// No local record is set, so versions are not compared and no conflict copy is made. Whether the
// check or the removal refuses, the outcome must be the same: contents intact, no job, one error.
TEST(DeleteFile, BlockedRemovalKeepsTheEntryAndFailsTheItem) {
  rwFolderFixture f;
  // A non-empty directory stands where the deleted file was.
  ::mkdir(f.path("x").c_str(), 0755);
  ::qm::testing::WriteFile(f.path("x/inner"), "i");
  f.rw->deleteFile(deletedFile("x", Vec({{5, 1}})));
  EXPECT_EQ(::qm::testing::ReadFile(f.path("x/inner")), "i");
  EXPECT_TRUE(f.jobs().empty());
  ASSERT_EQ(f.rw->currentErrors().size(), 1u);
  auto finished = f.svc->Of(events::ItemFinished);
  // The event is published when deleteFile's scope ends, so an early return yields exactly one as
  // well.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0]["error"].is_string());
}

}  // namespace
}  // namespace qm::model
