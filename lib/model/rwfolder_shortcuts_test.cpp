/*
 * Exercises the ways a needed file is settled without fetching blocks, using a real directory and
 * fake services behind the runner. A test may call Reset to change the configuration or the
 * versioner, then PrepareRename to lay down the source and both records, then Rename. Reset has to
 * come first because it builds a new folder, services and runner, dropping what was prepared. The
 * outcome is checked against the disk, the item events, the error list and the index updates that
 * were queued.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "model/rwfolder.h"
#include "model/rwfolder_testing.h"

namespace qm::model {
namespace {

using namespace testing;

class RenameTest : public PipelineTest {
 protected:
  // a.txt on disk and in the index, b.txt needed with the same content.
  void PrepareRename(const std::string& target = "b.txt") {
    content = Content(1);
    MakeFile(dir("a.txt"), content);
    // The record is scanned from the file just written, so it agrees with the disk; otherwise the
    // check for local changes would answer notTaken before anything is moved.
    svc->local["a.txt"] = ScannedRecord("a.txt", dir("a.txt"));
    source = Global("a.txt", content);
    source.Deleted = true;
    this->target = Global(target, content);
    this->target.Permissions = 0600;
  }
  rwFolder::renameOutcome Rename() {
    // Runs on the test's own thread with no receiver: the updates wait in the buffered channel and
    // are moved to jobs after the call.
    auto out = rw->renameFile(source, target);
    while (auto j = updates.TryRecv()) jobs.push_back(std::move(*j));
    return out;
  }
  // (item, action, error or "") of the item events, in order.
  std::vector<std::tuple<std::string, std::string, std::string>> Finished() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (auto& e : svc->Events(events::ItemFinished)) {
      out.emplace_back(e["item"], e["action"], e["error"].is_null() ? "" : "error");
    }
    return out;
  }
  std::string content;
  FileInfo source, target;
};

TEST_F(RenameTest, WithoutVersionerMovesTheFile) {
  PrepareRename();
  EXPECT_EQ(Rename(), rwFolder::renameOutcome::done);
  EXPECT_NE(::access(dir("a.txt").c_str(), F_OK), 0);
  EXPECT_TRUE(ReadFileText(dir("b.txt")) == content);
  EXPECT_EQ(ModeOf(dir("b.txt")), 0600u);
  const auto started = svc->Events(events::ItemStarted);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["item"], "a.txt");
  EXPECT_EQ(started[0]["action"], "delete");
  EXPECT_EQ(started[1]["item"], "b.txt");
  EXPECT_EQ(started[1]["action"], "update");
  using T = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(Finished(), (std::vector<T>{{"a.txt", "delete", ""}, {"b.txt", "update", ""}}));
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].jobType, dbJobFileDeleted);
  EXPECT_EQ(jobs[0].file.Name, "a.txt");
  EXPECT_EQ(jobs[1].jobType, dbJobFile);
  EXPECT_EQ(jobs[1].file.Name, "b.txt");
}

TEST_F(RenameTest, WithVersionerCopiesAndArchives) {
  ::qm::testing::TempDir store{"qmversions"};
  auto ver = std::make_shared<fakeVersioner>(store.path());
  Reset({}, ver);
  PrepareRename();
  EXPECT_EQ(Rename(), rwFolder::renameOutcome::done);
  EXPECT_TRUE(ReadFileText(dir("b.txt")) == content);
  // Archive gets the full path, not the name within the folder. It moves a.txt away itself, so the
  // copy to b.txt has to be made before it.
  EXPECT_EQ(ver->archived, std::vector<std::string>{dir("a.txt")});
  EXPECT_NE(::access(dir("a.txt").c_str(), F_OK), 0);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].jobType, dbJobFileDeleted);
  EXPECT_EQ(jobs[1].jobType, dbJobFile);
}

TEST_F(RenameTest, FailedRenameLeavesTheSourceForTheDeletionStep) {
  // The directory of the target does not exist, so the target counts as free and both items are
  // started, but the move itself fails.
  PrepareRename("missing/b.txt");
  EXPECT_EQ(Rename(), rwFolder::renameOutcome::sourceLeft);
  EXPECT_TRUE(ReadFileText(dir("a.txt")) == content) << "not removed unversioned";
  EXPECT_TRUE(jobs.empty());
  using T = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(Finished(), (std::vector<T>{{"a.txt", "delete", "error"},
                                        {"missing/b.txt", "update", "error"}}));
}

TEST_F(RenameTest, ExistingTargetIsNotReplaced) {
  struct Case {
    const char* what;
    bool onDisk;
    bool liveInIndex;
  };
  // Either sign of a live target is enough: a file without a live record, or a record not marked
  // deleted without a file.
  for (const Case c : {Case{"on disk", true, false}, Case{"in the index", false, true}}) {
    Reset();
    PrepareRename();
    if (c.onDisk) MakeFile(dir("b.txt"), "local edit");
    if (c.liveInIndex) svc->local["b.txt"] = Global("b.txt", "old");
    EXPECT_EQ(Rename(), rwFolder::renameOutcome::notTaken) << c.what;
    EXPECT_TRUE(ReadFileText(dir("a.txt")) == content) << c.what;
    if (c.onDisk) {
      EXPECT_EQ(ReadFileText(dir("b.txt")), "local edit");
    }
    EXPECT_TRUE(jobs.empty()) << c.what;
    EXPECT_TRUE(svc->Events(events::ItemStarted).empty()) << c.what;
  }
}

TEST_F(RenameTest, NamesLeadingOutAreRefused) {
  for (const char* bad : {"../b.txt", "x/../../b.txt"}) {
    Reset();
    PrepareRename(bad);
    Rename();
    EXPECT_EQ(rw->currentErrors(), (std::vector<fileError>{{bad, "filename is invalid"}}));
    EXPECT_TRUE(ReadFileText(dir("a.txt")) == content);
    EXPECT_TRUE(svc->Events(events::ItemStarted).empty());
    EXPECT_TRUE(jobs.empty());
  }
}

TEST_F(RenameTest, LocalEditBetweenScansIsNeitherOverwrittenNorRemoved) {
  // x as the last scan saw it, then edited: the same size, another time, or another size.
  struct Case {
    const char* what;
    std::string edit;
    int64_t editMtime;
  };
  // "EDITED" has six bytes like "before", so the size does not give it away, only the time,
  // 1800000000 against 1700000000. The longer text has 14 bytes, and its editMtime of 0 leaves the
  // time that writing gave it.
  const Case edits[] = {{"same size", "EDITED", 1800000000}, {"longer", "edited, longer", 0}};
  enum Step { metadata, rename, deletion };
  for (const Case& c : edits) {
    for (Step step : {metadata, rename, deletion}) {
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
      Reset();
      const std::string original = "before";
      MakeFile(dir("x"), original);
      ::chmod(dir("x").c_str(), 0644);
      SetMtime(dir("x"), 1700000000);
      FileInfo local = ScannedRecord("x", dir("x"), Vec({{1, 1}}));
      svc->local["x"] = local;
      MakeFile(dir("x"), c.edit);
      if (c.editMtime != 0) SetMtime(dir("x"), c.editMtime);
      const struct stat edited = StatOf(dir("x"));

      FileInfo global = Global("x", original);
      // Contains the local counter {1, 1} and adds {2, 1}, so the global version is newer than the
      // local one and not in conflict with it.
      global.Version = Vec({{1, 1}, {2, 1}});
      if (step == metadata) {
        global.Permissions = 0600;
        global.ModifiedS = 2000;
        // Equal block lists on both sides leave only metadata to change. The map holds a copy of
        // local, so the record is stored again.
        global.Blocks = local.Blocks = Global("x", original).Blocks;
        svc->local["x"] = local;
        auto [state, err] = Pull(global);
        EXPECT_EQ(state, nullptr);
      } else if (step == rename) {
        FileInfo deleted = local;
        deleted.Deleted = true;
        // notTaken is returned before any item event is sent, so the single finished event
        // expected below comes from deleteFile.
        EXPECT_EQ(rw->renameFile(deleted, Global("y", original)),
                  rwFolder::renameOutcome::notTaken);
        EXPECT_NE(::access(dir("y").c_str(), F_OK), 0);
        rw->deleteFile(deleted);  // what the pass does with a source the rename left
      } else {
        FileInfo deleted = local;
        deleted.Deleted = true;
        deleted.Version = Vec({{1, 1}, {2, 1}});
        rw->deleteFile(deleted);
      }
      while (auto j = updates.TryRecv()) jobs.push_back(std::move(*j));

      EXPECT_EQ(ReadFileText(dir("x")), c.edit);
      const struct stat now = StatOf(dir("x"));
      EXPECT_EQ(now.st_mode, edited.st_mode);
      EXPECT_EQ(now.st_mtim.tv_sec, edited.st_mtim.tv_sec);
      EXPECT_EQ(now.st_mtim.tv_nsec, edited.st_mtim.tv_nsec);
      EXPECT_TRUE(jobs.empty());
      EXPECT_EQ(rw->currentErrors(),
                (std::vector<fileError>{{"x", "file modified but not rescanned"}}));
      const auto finished = svc->Events(events::ItemFinished);
      ASSERT_EQ(finished.size(), 1u);
      EXPECT_EQ(finished[0]["error"], "file modified but not rescanned");
      EXPECT_EQ(rw->takeChangedOnDisk(), std::vector<std::string>{"x"});
    }
  }
}

TEST_F(RenameTest, MetadataShortcutWithIgnoredPermissionsSetsOnlyTheTime) {
  Reset([](auto& c) { c.IgnorePerms = true; });
  MakeFile(dir("x"), "x");
  ::chmod(dir("x").c_str(), 0640);
  FileInfo f = Global("x", "x");
  f.Permissions = 0777;
  f.ModifiedS = 12345;
  auto res = rw->shortcutFile(f);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(ModeOf(dir("x")), 0640u);
  struct stat st {};
  ::stat(dir("x").c_str(), &st);
  // shortcutFile drops a failure to set the time, so its returned record proves nothing about it
  // and the time is read from disk.
  EXPECT_EQ(st.st_mtim.tv_sec, 12345);
}

}  // namespace
}  // namespace qm::model
