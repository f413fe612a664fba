/*
 * Checks the trash can against real temporary folders, with both of its clocks driven by hand. The
 * wall clock decides how old a version is and the fake timers decide when Serve wakes; moving one
 * does not move the other. Calls that return an Error are wrapped in ASSERT_FALSE or EXPECT_FALSE
 * because an Error is true when something failed. The clean-out tests call cleanoutArchive
 * directly, while the Serve tests run the loop on a second thread.
 */
#include "versioner/trashcan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "util/clock.h"
#include "versioner/testutil.h"

namespace qm::versioner {
namespace {

using testing::Exists;
using testing::LocalTime;
using testing::ManualClock;
using testing::Mtime;
using testing::ReadFile;
using testing::SetMtime;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;
using Names = std::vector<std::string>;
using std::chrono::hours;
using std::chrono::seconds;

constexpr auto kDay = hours(24);

class TrashcanTest : public ::testing::Test {
 protected:
  // Takes the day count as text so that the parameter parsing is exercised too.
  std::shared_ptr<Trashcan> Make(const char* days) {
    return NewTrashcan("f", tmp_.path(), {{"cleanoutDays", days}}, clock_.AsClock(), &timers_);
  }
  std::string Path(const std::string& name) const { return tmp_.Join(name); }

  TempDir tmp_;
  ManualClock clock_{LocalTime("20240615-120000")};
  FakeClock timers_;
};

TEST_F(TrashcanTest, KeepsTheLastCopyUnderItsOwnName) {
  auto v = Make("");
  WriteFile(Path("d/a[1].txt"), "first", LocalTime("20000101-000000"));
  ASSERT_FALSE(v->Archive(Path("d/a[1].txt")));
  clock_.Advance(hours(5));
  WriteFile(Path("d/a[1].txt"), "second", LocalTime("20000101-000000"));
  ASSERT_FALSE(v->Archive(Path("d/a[1].txt")));

  // The second archive replaced the first: one entry, with no tag in its name.
  EXPECT_EQ(Tree(Path(".qmversions")), (Names{"d/", "d/a[1].txt"}));
  EXPECT_EQ(ReadFile(Path(".qmversions/d/a[1].txt")), "second");
  // The file was dated 2000, so this time can only come from the stamp set on archiving.
  EXPECT_EQ(Mtime(Path(".qmversions/d/a[1].txt")), clock_.Now());
  EXPECT_FALSE(Exists(Path("d/a[1].txt")));
  EXPECT_FALSE(v->Archive(Path("d/a[1].txt"))) << "a missing file is no error";
}

// Only what is inside a versions directory is a version: an old file or link that merely
// carries the directory's name is left alone.
TEST_F(TrashcanTest, CleanoutLeavesANonDirectoryNamedLikeTheVersionsDirectory) {
  auto v = Make("7");
  WriteFile(Path(".qmversions"), "not versions", LocalTime("19990101-000000"));
  EXPECT_FALSE(v->cleanoutArchive());
  EXPECT_EQ(ReadFile(Path(".qmversions")), "not versions");

  ASSERT_EQ(::unlink(Path(".qmversions").c_str()), 0);
  WriteFile(Path("elsewhere/x"), "x", LocalTime("19990101-000000"));
  ASSERT_EQ(::symlink("elsewhere", Path(".qmversions").c_str()), 0);
  // This dates the link itself, not its target, so its age alone would make it due for removal.
  SetMtime(Path(".qmversions"), LocalTime("19990101-000000"));
  EXPECT_FALSE(v->cleanoutArchive());
  EXPECT_TRUE(Exists(Path(".qmversions")));
  EXPECT_EQ(ReadFile(Path("elsewhere/x")), "x");
}

TEST_F(TrashcanTest, CleanoutAgesVersionsByTheirArchiveTime) {
  auto v = Make("7");
  WriteFile(Path("sub/old.txt"), "x", LocalTime("19990101-000000"));
  ASSERT_FALSE(v->Archive(Path("sub/old.txt")));
  const auto archived = clock_.Now();

  // The file's own date is 1999; it survives only because its age is counted from the archiving.
  clock_.Set(archived + 6 * kDay);
  ASSERT_FALSE(v->cleanoutArchive());
  EXPECT_EQ(Tree(Path(".qmversions")), (Names{"sub/", "sub/old.txt"}));

  clock_.Set(archived + 7 * kDay);  // exactly at the cut-off is not before it
  ASSERT_FALSE(v->cleanoutArchive());
  EXPECT_TRUE(Exists(Path(".qmversions/sub/old.txt")));

  clock_.Set(archived + 8 * kDay);
  ASSERT_FALSE(v->cleanoutArchive());
  EXPECT_EQ(Tree(Path(".qmversions")), Names{}) << "the emptied directory goes in the same run";
  // The versions directory was judged on entering "sub", which it still contained, so its removal
  // failed and it stays.
  EXPECT_TRUE(Exists(Path(".qmversions")));
}

TEST_F(TrashcanTest, CleanoutRemovesOldLinksNotTheirTargets) {
  TempDir outside;
  WriteFile(outside.Join("target"), "keep me");
  std::filesystem::create_directories(Path(".qmversions"));
  ASSERT_EQ(::symlink(outside.Join("target").c_str(), Path(".qmversions/link").c_str()), 0);
  // Link and target are equally old, so the target's survival is not due to its age.
  SetMtime(Path(".qmversions/link"), clock_.Now() - 30 * kDay);
  SetMtime(outside.Join("target"), clock_.Now() - 30 * kDay);
  WriteFile(Path(".qmversions/fresh"), "new", clock_.Now() - kDay);

  ASSERT_FALSE(Make("7")->cleanoutArchive());
  EXPECT_EQ(Tree(Path(".qmversions")), Names{"fresh"});
  EXPECT_EQ(ReadFile(outside.Join("target")), "keep me");
}

TEST_F(TrashcanTest, HugeDayCountsNeverRemoveRecentVersions) {
  for (const char* days : {"106752", "200000", "2147483647"}) {
    SCOPED_TRACE(days);
    // 106752 days are 9223372800 seconds, just more than a signed 64-bit count of nanoseconds can
    // hold. A cut-off computed that way could wrap and remove this file.
    WriteFile(Path(".qmversions/v"), "x", clock_.Now() - 1000 * kDay);
    ASSERT_FALSE(Make(days)->cleanoutArchive());
    EXPECT_TRUE(Exists(Path(".qmversions/v")));
  }
  // One day less than the file's age: the same file does go when the count is smaller.
  ASSERT_FALSE(Make("999")->cleanoutArchive());
  EXPECT_FALSE(Exists(Path(".qmversions/v")));
}

TEST_F(TrashcanTest, CleanoutWithoutVersionsDirectory) {
  EXPECT_FALSE(Make("1")->cleanoutArchive());
  EXPECT_FALSE(Exists(Path(".qmversions")));
}

// Runs Serve on a thread of its own; Finish stops it and fails when Serve does not return.
class Served {
 public:
  // The thread starts inside this constructor and reads v_ through this, so v_ has to be
  // initialised first.
  explicit Served(std::shared_ptr<Trashcan> v)
      : v_(std::move(v)), done_(std::async(std::launch::async, [this] { v_->Serve(); })) {}
  ~Served() { Finish(); }
  // Runs twice when a test calls it and the destructor follows, so Stop has to bear repeated
  // calls. The ten seconds are real time.
  bool Finish() {
    v_->Stop();
    return done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  // Must stay declared before done_, since members are initialised in this order.
  std::shared_ptr<Trashcan> v_;
  std::future<void> done_;
};

TEST_F(TrashcanTest, ServeCleansAfterAMinuteThenDaily) {
  auto v = Make("7");
  EXPECT_TRUE(v->String().starts_with("trashcan@0x")) << v->String();
  WriteFile(Path("a"), "a");
  WriteFile(Path("b"), "b");
  // Archiving with the clock set back eight days gives the version a stamp that is past the
  // seven-day limit once the clock is restored.
  clock_.Set(clock_.Now() - 8 * kDay);
  ASSERT_FALSE(v->Archive(Path("a")));
  clock_.Set(clock_.Now() + 8 * kDay);

  Served served(v);
  // Serve must be asleep on the fake timer before time is advanced, or the 59 seconds could pass
  // before its wait begins.
  timers_.WaitForPending(1);
  timers_.Advance(seconds(59));
  EXPECT_TRUE(Exists(Path(".qmversions/a")));
  timers_.Advance(seconds(1));
  timers_.WaitForPending(1);  // re-armed for the next day: the clean-out is over
  EXPECT_FALSE(Exists(Path(".qmversions/a")));

  clock_.Set(clock_.Now() - 8 * kDay);
  ASSERT_FALSE(v->Archive(Path("b")));
  clock_.Set(clock_.Now() + 8 * kDay);
  // One second short of the daily interval, counted from the end of the first clean-out.
  timers_.Advance(kDay - seconds(1));
  EXPECT_TRUE(Exists(Path(".qmversions/b")));
  timers_.Advance(seconds(1));
  timers_.WaitForPending(1);
  EXPECT_FALSE(Exists(Path(".qmversions/b")));
  EXPECT_TRUE(served.Finish());
}

TEST_F(TrashcanTest, ServeWithoutCleanoutDaysOnlyArchives) {
  for (const char* days : {"", "0", "-3", "seven"}) {
    SCOPED_TRACE(days);
    auto v = Make(days);
    WriteFile(Path("a"), "a");
    ASSERT_FALSE(v->Archive(Path("a")));
    // Dated far back after archiving, so that a clean-out with any small day count would remove
    // it.
    SetMtime(Path(".qmversions/a"), clock_.Now() - 10000 * kDay);
    Served served(v);
    timers_.WaitForPending(1);
    timers_.Advance(seconds(60));
    // A second pending sleep shows that the first round is over, so the check below is not made
    // too early.
    timers_.WaitForPending(1);
    EXPECT_TRUE(Exists(Path(".qmversions/a")));
    EXPECT_TRUE(served.Finish());
  }
}

TEST_F(TrashcanTest, StopBeforeTheFirstMinute) {
  auto v = Make("1");
  WriteFile(Path(".qmversions/a"), "old", clock_.Now() - 100 * kDay);
  Served served(v);
  timers_.WaitForPending(1);
  timers_.Advance(seconds(30));
  EXPECT_TRUE(served.Finish());
  EXPECT_EQ(timers_.Pending(), 0u) << "the timer is cancelled";
  // Well past both the first delay and a daily interval, so a loop still running would have
  // removed the old file.
  timers_.Advance(hours(48));
  EXPECT_TRUE(Exists(Path(".qmversions/a")));
}

}  // namespace
}  // namespace qm::versioner
