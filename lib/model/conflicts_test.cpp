#include "model/conflicts.h"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/tempdir.h"

namespace qm::model {
namespace {

namespace stdfs = std::filesystem;

// The instant of the given local wall-clock time, whatever the machine's time zone.
fs::Time localTime(int year, int mon, int day, int hour, int min, int sec) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return fs::Time(std::chrono::seconds(mktime(&tm)));
}

protocol::Vector vec(std::initializer_list<std::pair<uint64_t, uint64_t>> counters) {
  protocol::Vector v;
  for (auto [id, value] : counters) v.Counters.push_back({protocol::ShortID(id), value});
  return v;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConflictName, StampGoesBeforeTheExtensionOfTheLastElement) {
  const fs::Time when = localTime(2016, 12, 1, 14, 5, 9);
  struct Case {
    std::string name;
    int suffix;
    std::string want;
  } cases[] = {
      {"a.txt", 0, "a.sync-conflict-20161201-140509.txt"},
      {"dir/archive.tar.gz", 0, "dir/archive.tar.sync-conflict-20161201-140509.gz"},
      {"README", 0, "README.sync-conflict-20161201-140509"},
      // The only dot is the first character: the whole name is the extension.
      {".bashrc", 0, ".sync-conflict-20161201-140509.bashrc"},
      // A dot in a directory name is no extension of the file.
      {"v1.2/notes", 0, "v1.2/notes.sync-conflict-20161201-140509"},
      {"a.txt", 2, "a.sync-conflict-20161201-140509-2.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflictName(c.name, when, c.suffix), c.want) << c.name;
  }
  // Single-digit hours and months are zero-padded, midnight is 00.
  EXPECT_EQ(conflictName("x.md", localTime(2020, 3, 4, 0, 7, 8)),
            "x.sync-conflict-20200304-000708.md");
}

TEST(InConflict, ConcurrentOrLocalCounterRaisedByTheReplacement) {
  constexpr uint64_t L = 7;  // the local device
  constexpr uint64_t A = 1, B = 2;
  struct Case {
    protocol::Vector current, replacement;
    bool want;
    const char* what;
  } cases[] = {
      {vec({{A, 5}}), vec({{B, 3}}), true, "concurrent"},
      {vec({{L, 2}}), vec({{L, 3}}), true, "local counter raised although newer"},
      {vec({{A, 1}}), vec({{A, 2}, {B, 1}}), false, "plain successor"},
      {vec({{A, 1}, {L, 4}}), vec({{A, 2}, {L, 4}}), false, "local counter equal"},
      {vec({{A, 1}}), vec({{A, 1}}), false, "equal"},
      {vec({{L, 3}}), vec({{L, 2}}), false, "replacement older"},
      {vec({}), vec({{L, 1}}), true, "no local record yet, replacement has our counter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inConflict(c.current, c.replacement, protocol::ShortID(L)), c.want) << c.what;
  }
}

class MoveForConflict : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = fs::OpenRoot(dir_.path());
    ASSERT_TRUE(root) << root.error().message();
    root_.emplace(*root);
  }
  // Writes the local file and moves it aside at the given second of 2016-12-01 14:05.
  Error conflictAt(const std::string& name, const std::string& content, int max_conflicts,
                   int sec) {
    writeFile(dir_ / name, content);
    return moveForConflict(*root_, name,
                           {.max_conflicts = max_conflicts,
                            .now = localTime(2016, 12, 1, 14, 5, sec),
                            .who = "test"});
  }
  testing::TempDir dir_;
  std::optional<fs::Root> root_;
};

TEST_F(MoveForConflict, CopiesAccumulateWithoutLimitAndKeepTheirBytes) {
  for (int sec = 1; sec <= 3; ++sec) {
    ASSERT_FALSE(conflictAt("a.txt", "v" + std::to_string(sec), -1, sec));
  }
  EXPECT_EQ(listDir(dir_.path()),
            (std::vector<std::string>{"a.sync-conflict-20161201-140501.txt",
                                      "a.sync-conflict-20161201-140502.txt",
                                      "a.sync-conflict-20161201-140503.txt"}));
  EXPECT_EQ(readFile(dir_ / "a.sync-conflict-20161201-140502.txt"), "v2");
}

TEST_F(MoveForConflict, LimitKeepsTheNewestCopiesOfThatFileOnly) {
  // Copies of another file must survive the pruning, also where a pattern character in
  // the name would make it match.
  writeFile(dir_ / "a.sync-conflict-20100101-000000.txt", "other");
  writeFile(dir_ / "[ab].sync-conflict-20100101-000000.txt-not", "other");
  for (int sec = 1; sec <= 3; ++sec) {
    ASSERT_FALSE(conflictAt("[ab].txt", "v" + std::to_string(sec), 2, sec));
  }
  EXPECT_EQ(listDir(dir_.path()),
            (std::vector<std::string>{"[ab].sync-conflict-20100101-000000.txt-not",
                                      "[ab].sync-conflict-20161201-140502.txt",
                                      "[ab].sync-conflict-20161201-140503.txt",
                                      "a.sync-conflict-20100101-000000.txt"}));
  EXPECT_EQ(readFile(dir_ / "[ab].sync-conflict-20161201-140503.txt"), "v3");
}

TEST_F(MoveForConflict, NoCopiesWantedOrAlreadyACopyRemovesTheFile) {
  ASSERT_FALSE(conflictAt("a.txt", "x", 0, 1));
  ASSERT_FALSE(conflictAt("b.sync-conflict-20160101-000000.txt", "y", -1, 1));
  EXPECT_TRUE(listDir(dir_.path()).empty());
  // A file that is gone already counts as handled, for either path.
  EXPECT_FALSE(moveForConflict(*root_, "gone.txt", conflictMove{0, {}, "test"}));
  EXPECT_FALSE(moveForConflict(*root_, "gone.txt", conflictMove{3, {}, "test"}));
}

TEST_F(MoveForConflict, CopyInTheSameSecondNeverReplacesAnEarlierOne) {
  stdfs::create_directory(dir_ / "d");
  ASSERT_FALSE(conflictAt("d/a.txt", "first", -1, 9));
  ASSERT_FALSE(conflictAt("d/a.txt", "second", -1, 9));
  ASSERT_FALSE(conflictAt("d/a.txt", "third", -1, 9));
  EXPECT_EQ(readFile(dir_ / "d/a.sync-conflict-20161201-140509.txt"), "first");
  EXPECT_EQ(readFile(dir_ / "d/a.sync-conflict-20161201-140509-1.txt"), "second");
  EXPECT_EQ(readFile(dir_ / "d/a.sync-conflict-20161201-140509-2.txt"), "third");
}

// Copies made in one second carry "-N" after the stamp; they count towards the limit like
// any other copy and the newest are kept, by stamp and then by suffix as a number.
TEST_F(MoveForConflict, SuffixedCopiesCountTowardsTheLimit) {
  struct Case {
    std::vector<std::string> present;  // copies of a.txt there before the move
    int max_conflicts;
    std::vector<std::string> kept;  // every name afterwards
  };
  const std::string s = "a.sync-conflict-20161201-1405";
  const std::vector<Case> cases = {
      // The move at 14:05:09 lands on "-2"; the oldest go.
      {{s + "09.txt", s + "09-1.txt"}, 2, {s + "09-1.txt", s + "09-2.txt"}},
      // "-10" is newer than "-9", whatever their bytes say.
      {{s + "09.txt", s + "09-1.txt", s + "09-9.txt", s + "09-10.txt"},
       2,
       {s + "09-10.txt", s + "09-11.txt"}},
      // An earlier second loses to a suffixed copy of a later one.
      {{s + "08-5.txt", s + "09.txt"}, 2, {s + "09-1.txt", s + "09.txt"}},
      // Names that only look like suffixed copies are no copies: never counted, never removed.
      {{s + "09-x.txt", s + "09-.txt", s + "09-1-2.txt", s + "09.txt"},
       1,
       {s + "09-.txt", s + "09-1-2.txt", s + "09-1.txt", s + "09-x.txt"}},
  };
  for (const auto& c : cases) {
    for (const auto& e : stdfs::directory_iterator(dir_.path())) stdfs::remove(e.path());
    for (const auto& name : c.present) writeFile(dir_ / name, "old");
    ASSERT_FALSE(conflictAt("a.txt", "new", c.max_conflicts, 9));
    EXPECT_EQ(listDir(dir_.path()), c.kept)
        << c.present.size() << " copies, max " << c.max_conflicts;
  }
}

TEST_F(MoveForConflict, FailureKeepsTheLocalFile) {
  if (geteuid() == 0) {
    // Root ignores directory permissions; a file in the way of the directory does the same.
    writeFile(dir_ / "f", "x");
    EXPECT_TRUE(moveForConflict(*root_, "f/a.txt", conflictMove{-1, {}, "test"}));
    EXPECT_EQ(readFile(dir_ / "f"), "x");
    return;
  }
  stdfs::create_directory(dir_ / "ro");
  writeFile(dir_ / "ro/a.txt", "keep");
  stdfs::permissions(dir_ / "ro", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  EXPECT_TRUE(moveForConflict(*root_, "ro/a.txt", conflictMove{-1, {}, "test"}));
  EXPECT_EQ(readFile(dir_ / "ro/a.txt"), "keep");
}

}  // namespace
}  // namespace qm::model
