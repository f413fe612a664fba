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
    source = Global("a.txt", content);
    source.Deleted = true;
    this->target = Global(target, content);
    this->target.Permissions = 0600;
  }
  rwFolder::renameOutcome Rename() {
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
  EXPECT_EQ(ver->archived, std::vector<std::string>{dir("a.txt")});
  EXPECT_NE(::access(dir("a.txt").c_str(), F_OK), 0);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].jobType, dbJobFileDeleted);
  EXPECT_EQ(jobs[1].jobType, dbJobFile);
}

TEST_F(RenameTest, FailedRenameLeavesTheSourceForTheDeletionStep) {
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
  EXPECT_EQ(st.st_mtim.tv_sec, 12345);
}

}  // namespace
}  // namespace qm::model
