/*
 * Checks reading and replacing a folder's ignore file through the model. GetIgnores joins two
 * sources, the lines on disk and the patterns of the loaded matcher, so several tests look at them
 * before and after a scan, which brings them together. SetIgnores writes the file and then scans,
 * so its effect on the index can be checked as soon as it returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/testing.h"

namespace qm::model {
namespace {

using testing::MakeFile;
using testing::ModelFixture;

class IgnoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = fx.Folder("f1", config::FolderTypeReadOnly);
    fx.Make({f});
    fx.StartAll();
  }
  std::string ignoreFile() const { return f.Path() + "/.qmignore"; }

  ModelFixture fx;
  config::FolderConfiguration f;
};

TEST_F(IgnoresTest, ReadsTrimmedLinesAndTheLoadedPatterns) {
  MakeFile(ignoreFile(), "  a \r\n\r\n\tb\r\nlast");
  auto got = fx.m->GetIgnores("f1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->lines, (std::vector<std::string>{"a", "", "b", "last"}));
  // The matcher loaded when the folder was added, before the file existed.
  EXPECT_EQ(*got->patterns, std::vector<std::string>{});

  // The scan loads the file, and only then do its patterns appear.
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  got = fx.m->GetIgnores("f1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->patterns->empty());
}

TEST_F(IgnoresTest, AMissingFileGivesNoLists) {
  auto got = fx.m->GetIgnores("f1");
  ASSERT_TRUE(got);
  // Both lists are unset here, not merely empty.
  EXPECT_FALSE(got->lines);
  EXPECT_FALSE(got->patterns);
}

TEST_F(IgnoresTest, ReadingStopsAtAnOverlongLine) {
  // 65537 bytes is one above the limit. The valid line after it is lost too, since reading does
  // not resume.
  MakeFile(ignoreFile(), "first\n" + std::string(64 * 1024 + 1, 'x') + "\nafter\n");
  auto got = fx.m->GetIgnores("f1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->lines, std::vector<std::string>{"first"});
}

TEST_F(IgnoresTest, UnknownAndStoppedFolders) {
  EXPECT_EQ(fx.m->GetIgnores("nope").error().message(), "Folder nope does not exist");
  EXPECT_EQ(fx.m->SetIgnores("nope", {"x"}).message(), "Folder nope does not exist");
  // Without its marker the folder counts as stopped, though it is still configured.
  ASSERT_EQ(::unlink((f.Path() + "/.qmfolder").c_str()), 0);
  EXPECT_EQ(fx.m->GetIgnores("f1").error().message(), "Folder f1 stopped");
}

TEST_F(IgnoresTest, SetReplacesTheFileAndScans) {
  MakeFile(f.Path() + "/skip.tmp", "x");
  MakeFile(f.Path() + "/keep", "x");
  ASSERT_FALSE(fx.m->SetIgnores("f1", {"*.tmp", "  spaced  "}));
  // The spaces are written as given; trimming happens when the file is read back.
  EXPECT_EQ(testing::ReadFileText(ignoreFile()), "*.tmp\n  spaced  \n");
  struct stat st;
  ASSERT_EQ(::stat(ignoreFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto got = fx.m->GetIgnores("f1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->lines, (std::vector<std::string>{"*.tmp", "spaced"}));
  EXPECT_NE(std::find(got->patterns->begin(), got->patterns->end(), "*.tmp"), got->patterns->end());
  EXPECT_FALSE(fx.m->CurrentFolderFile("f1", "skip.tmp"));
  EXPECT_TRUE(fx.m->CurrentFolderFile("f1", "keep"));

  // An empty list reports what was ignored before.
  ASSERT_FALSE(fx.m->SetIgnores("f1", {}));
  EXPECT_EQ(testing::ReadFileText(ignoreFile()), "");
  // The scan inside SetIgnores now finds the file that "*.tmp" had hidden.
  EXPECT_TRUE(fx.m->CurrentFolderFile("f1", "skip.tmp"));
}

TEST_F(IgnoresTest, ALineThatDoesNotCompileIsWrittenAndReported) {
  Error err = fx.m->SetIgnores("f1", {"["});
  EXPECT_TRUE(HasPrefix(err.message(), "loading ignores: ")) << err.message();
  // Writing comes before the scan that compiles the patterns, so the bad line is on disk despite
  // the error.
  EXPECT_EQ(testing::ReadFileText(ignoreFile()), "[\n");
  EXPECT_EQ(fx.m->State("f1").state, "error");
}

}  // namespace
}  // namespace qm::model
