/*
 * Tests the staggered versioner on real temporary directories with fake time. The fixture builds
 * versions whose names encode an age relative to a fixed "now", runs clean or Archive, and
 * compares the resulting tree with the names expected to survive. Two clocks are involved: clock_
 * dates the versions, and timers_ drives the waiting in Serve, so advancing one leaves the other
 * where it is. The last tests run Serve on its own thread through Served.
 */
#include "versioner/staggered.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "util/clock.h"
#include "versioner/testutil.h"

namespace qm::versioner {
namespace {

using testing::Eventually;
using testing::Exists;
using testing::LocalTime;
using testing::ManualClock;
using testing::ReadFile;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;
using Names = std::vector<std::string>;
using std::chrono::seconds;

class StaggeredTest : public ::testing::Test {
 protected:
  // Both clocks are passed in, so neither tags nor cleaning intervals depend on real time.
  std::shared_ptr<Staggered> Make(Params params = {}) {
    return NewStaggered("f", tmp_.path(), params, clock_.AsClock(), &timers_);
  }
  std::string Path(const std::string& name) const { return tmp_.Join(name); }
  // The version name of "name" archived age seconds before now.
  std::string VersionName(const std::string& name, int64_t age) const {
    return taggedFilename(name, TimeTag(clock_.Now() - seconds(age)));
  }
  void MakeVersion(const std::string& name, int64_t age) {
    WriteFile(Path(".qmversions/" + VersionName(name, age)), "v");
  }
  // Sorted because the result is compared with a Tree listing element by element, while the ages
  // may be given in any order.
  Names VersionNames(const std::string& name, std::initializer_list<int64_t> ages) const {
    Names out;
    for (int64_t age : ages) out.push_back(VersionName(name, age));
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  ManualClock clock_{LocalTime("20240615-120000")};
  FakeClock timers_;
};

// The gap between neighbours is held against the step for the younger one's age. 7200 and 5000 are
// 2200 apart, under 3600, so 5000 goes; 500000 and 410000 are 90000 apart, over 86400, so both
// stay; 700000 and 595000 are 105000 apart, under 604800, so 595000 goes. In the last case both
// old versions exceed the limit, and 100 becomes the oldest one kept.
TEST_F(StaggeredTest, CleanThinsEachFileByItsIntervals) {
  struct Case {
    const char* what;
    std::initializer_list<int64_t> ages;  // seconds before now, one version each
    std::initializer_list<int64_t> kept;
  } cases[] = {
      {"30 s steps in the first hour", {0, 20, 40, 70}, {0, 40, 70}},
      {"hourly steps in the first day", {7200, 5000}, {7200}},
      {"an hour apart is enough there", {10000, 5000}, {10000, 5000}},
      {"daily steps up to 592000 s", {500000, 410000}, {500000, 410000}},
      {"past 592000 s the step is a week", {700000, 595000}, {700000}},
      {"over the maximum age, even the oldest", {31536001, 40000000, 100}, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory per case, so versions left by one case cannot act as the reference in the next.
    TempDir tmp;
    auto v = NewStaggered("f", tmp.path(), {}, clock_.AsClock(), &timers_);
    for (int64_t age : c.ages) {
      WriteFile(tmp.Join(".qmversions/d/" + VersionName("a.txt", age)), "v");
    }
    v->clean();
    Names want = VersionNames("a.txt", c.kept);
    EXPECT_EQ(Tree(tmp.Join(".qmversions/d")), want);
  }
}

// Three kinds of name have no usable date: "notes.txt" has no tag, month 13 is out of range, and
// the year 9999 does not fit a time point in nanoseconds. The thinning skips all three.
TEST_F(StaggeredTest, NoMaximumAgeAndUndatedFilesAreKept) {
  MakeVersion("a.txt", 40000000);
  MakeVersion("a.txt", 100);
  WriteFile(Path(".qmversions/notes.txt"), "not a version");
  WriteFile(Path(".qmversions/b~20241399-000000.txt"), "bad date");
  WriteFile(Path(".qmversions/c~99991231-235959.txt"), "beyond any time point");
  Make({{"maxAge", "0"}})->clean();
  Names want = VersionNames("a.txt", {40000000, 100});
  want.insert(want.end(), {"b~20241399-000000.txt", "c~99991231-235959.txt", "notes.txt"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Tree(Path(".qmversions")), want);

  // The second run works on the same tree, so the one difference is the limit: 40000000 seconds is
  // above the default 31536000.
  Make()->clean();  // the default maximum age applies to dated versions only
  want.erase(std::find(want.begin(), want.end(), VersionName("a.txt", 40000000)));
  EXPECT_EQ(Tree(Path(".qmversions")), want);
}

// An older-form name is a group of its own, so its version is the oldest there and escapes the
// step rule. The maximum age is what can still remove it.
TEST_F(StaggeredTest, OlderFormVersionsAreCleanedToo) {
  std::string old = std::string("a.txt~") + TimeTag(clock_.Now() - seconds(40000000));
  std::string recent = std::string("a.txt~") + TimeTag(clock_.Now() - seconds(10));
  WriteFile(Path(".qmversions/" + old), "v");
  WriteFile(Path(".qmversions/" + recent), "v");
  Make()->clean();
  EXPECT_EQ(Tree(Path(".qmversions")), Names{recent});
}

// Thinning compares versions of one file only, and a name is dated by its own tag: older-form
// versions of different files archived in the same second are each kept, and a file whose
// own name carries no tag stays whatever its directory is called.
TEST_F(StaggeredTest, CleanNeverThinsOneFileByAnother) {
  // One tag for all four files: if they were grouped together, the gaps of 0 seconds would leave
  // just one.
  const std::string tag = TimeTag(clock_.Now() - seconds(10));
  for (const char* name : {"a.txt~", "b.txt~", "sub/c.txt~", "sub/d.txt~"}) {
    WriteFile(Path(".qmversions/" + std::string(name) + tag), "v");
  }
  // The directory's date is over four years before the test's "now", so the file inside would be
  // deleted if that date counted for it.
  WriteFile(Path(".qmversions/photos~20200101-000000.d/img"), "undated");
  Make()->clean();
  EXPECT_EQ(
      Tree(Path(".qmversions")),
      (Names{"a.txt~" + tag, "b.txt~" + tag, "photos~20200101-000000.d/",
             "photos~20200101-000000.d/img", "sub/", "sub/c.txt~" + tag, "sub/d.txt~" + tag}));
}

// In "a.b~20240101-000000" the extension starts at ".b" and leaves just "a", which does not end
// with the tag, so the whole path is the key. "~20240131-235959.profile" has an empty stem and
// still gives ".profile".
TEST(VersionKeyTest, GroupsVersionsByTheirFile) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/v/d/report~20240131-235959.txt", "/v/d/report.txt"},
      {"/v/README~20240131-235959", "/v/README"},
      {"/v/~20240131-235959.profile", "/v/.profile"},
      // An older-form name carries its tag inside what looks like its extension: it is a
      // key of its own, however short the path.
      {"/v/a.txt~20240101-000000", "/v/a.txt~20240101-000000"},
      {"a.b~20240101-000000", "a.b~20240101-000000"},
      // The tag is the last element's; a directory's name does not make a file a version.
      {"/v/d~20240101-000000.x/img", "/v/d~20240101-000000.x/img"},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionKey(c.path), c.key) << c.path;
}

TEST_F(StaggeredTest, ArchiveTagsWithTheCurrentTimeAndThinsAtOnce) {
  auto v = Make();
  // The modification time in 2000 shows where the tag comes from: taken from the file, it would
  // read 20000101-000000. The brackets would act as a character set if the name were used as a
  // pattern unescaped.
  WriteFile(Path("d/a[1].txt"), "one", LocalTime("20000101-000000"));
  // An Error converts to true on failure, so a false value means the archiving worked.
  ASSERT_FALSE(v->Archive(Path("d/a[1].txt")));
  std::string first = VersionName("d/a[1].txt", 0);
  EXPECT_EQ(ReadFile(Path(".qmversions/" + first)), "one");

  // Ten seconds later the new version is too close to the kept one and goes at once.
  clock_.Advance(seconds(10));
  WriteFile(Path("d/a[1].txt"), "two");
  ASSERT_FALSE(v->Archive(Path("d/a[1].txt")));
  // The file has left the folder even though its version was thinned away in the same call.
  EXPECT_FALSE(Exists(Path("d/a[1].txt")));
  EXPECT_EQ(Tree(Path(".qmversions/d")), Names{"a[1]~20240615-120000.txt"});

  // Now 45 seconds after the kept version, which is over the step of 30, so the new one stays.
  clock_.Advance(seconds(35));
  WriteFile(Path("d/a[1].txt"), "three");
  // As a pattern, "a[1]" matches "a1". Listed with the real versions, this file would be 10
  // seconds after the kept one and would be deleted.
  WriteFile(Path(".qmversions/d/a1~20240615-120010.txt"), "look-alike");
  ASSERT_FALSE(v->Archive(Path("d/a[1].txt")));
  EXPECT_EQ(
      Tree(Path(".qmversions/d")),
      (Names{"a1~20240615-120010.txt", "a[1]~20240615-120000.txt", "a[1]~20240615-120045.txt"}));
  EXPECT_EQ(ReadFile(Path(".qmversions/d/a[1]~20240615-120045.txt")), "three");
}

// The first run removes "deeper" and the old version, the second removes "d" and "empty", which
// are now empty, and the third finds the bare versions directory.
TEST_F(StaggeredTest, EmptyDirectoriesGoOnALaterRun) {
  std::filesystem::create_directories(Path(".qmversions/empty/deeper"));
  WriteFile(Path(".qmversions/d/" + VersionName("a.txt", 40000000)), "too old");
  auto v = Make();
  v->clean();
  // Counted before the expiry: "d" still held its version and "empty" its subdirectory.
  EXPECT_EQ(Tree(Path(".qmversions")), (Names{"d/", "empty/"}));
  v->clean();
  EXPECT_EQ(Tree(Path(".qmversions")), Names{});
  v->clean();
  EXPECT_TRUE(Exists(Path(".qmversions"))) << "the versions directory itself stays";
}

TEST_F(StaggeredTest, VersionsPathElsewhere) {
  TempDir other;
  // "store" does not exist yet, so the first Archive also has to create it.
  auto v = Make({{"versionsPath", other.Join("store")}});
  WriteFile(Path("x/y/file.bin"), "data");
  WriteFile(Path("top"), "top");
  ASSERT_FALSE(v->Archive(Path("x/y/file.bin")));
  ASSERT_FALSE(v->Archive(Path("top")));
  EXPECT_EQ(Tree(other.path()), (Names{"store/", "store/" + VersionName("top", 0), "store/x/",
                                       "store/x/y/", "store/x/y/" + VersionName("file.bin", 0)}));
  EXPECT_FALSE(Exists(Path(".qmversions")));
  EXPECT_FALSE(Exists(Path("x/y/file.bin")));

  // A leaf directory without entries goes in a single run, which shows that clean works on the
  // configured path too.
  std::filesystem::create_directories(other.Join("store/empty"));
  v->clean();
  EXPECT_FALSE(Exists(other.Join("store/empty")));
}

// Four files share each of two directories, and their names differ just in the extension, as in
// "f.txt0" and "f.txt2". All get the same tag, so mixing up their versions would thin some of them
// away.
TEST_F(StaggeredTest, ConcurrentArchivesOfDifferentFiles) {
  auto v = Make();
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; i++)
    WriteFile(Path(Sprintf("d%d/f.txt", i % 2) + std::to_string(i)), "x");
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kFiles; i++) {
    threads.emplace_back([&, i] {
      if (v->Archive(Path(Sprintf("d%d/f.txt", i % 2) + std::to_string(i)))) failures++;
    });
  }
  // Destroying the jthreads joins them, so the counter is final when it is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kFiles; i++) {
    std::string name = Sprintf("d%d/f.txt", i % 2) + std::to_string(i);
    EXPECT_TRUE(Exists(Path(".qmversions/" + VersionName(name, 0)))) << name;
  }
}

// Runs Serve on a thread of its own; Finish stops it and fails when Serve does not return.
class Served {
 public:
  // v_ is declared before done_ and therefore set before the new thread uses it.
  explicit Served(std::shared_ptr<Staggered> v)
      : v_(std::move(v)), done_(std::async(std::launch::async, [this] { v_->Serve(); })) {}
  // A future from std::async blocks in its destructor until the task ends, so Serve must be
  // stopped first, also when a test leaves early.
  ~Served() { Finish(); }
  // May be called twice, by the test and by the destructor: wait_for leaves the future valid,
  // unlike get.
  bool Finish() {
    v_->Stop();
    return done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  std::shared_ptr<Staggered> v_;
  std::future<void> done_;
};

TEST_F(StaggeredTest, ServeCleansAtStartAndEveryInterval) {
  std::filesystem::create_directories(Path(".qmversions/first"));
  Served served(Make({{"cleanInterval", "3600"}}));
  // Directories are removed after the walk, so once "first" is gone the first clean can no longer
  // come across "second".
  EXPECT_TRUE(Eventually([&] { return !Exists(Path(".qmversions/first")); }));

  std::filesystem::create_directories(Path(".qmversions/second"));
  // Serve must already be waiting; time advanced before its sleep began would not count towards
  // the interval.
  timers_.WaitForPending(1);
  // One second short of the interval, so the next clean is not due yet.
  timers_.Advance(seconds(3599));
  EXPECT_TRUE(Exists(Path(".qmversions/second")));
  timers_.Advance(seconds(1));
  EXPECT_TRUE(Eventually([&] { return !Exists(Path(".qmversions/second")); }));
  EXPECT_TRUE(served.Finish());
}

TEST_F(StaggeredTest, ServeWithoutIntervalCleansOnce) {
  std::filesystem::create_directories(Path(".qmversions/first"));
  Served served(Make({{"cleanInterval", "0"}}));
  EXPECT_TRUE(Eventually([&] { return !Exists(Path(".qmversions/first")); }));
  std::filesystem::create_directories(Path(".qmversions/second"));
  // Without an interval Serve waits for its stop and sets no timer.
  EXPECT_EQ(timers_.Pending(), 0u);
  EXPECT_TRUE(served.Finish());
  // Checked after Serve has returned, when no further clean can follow.
  EXPECT_TRUE(Exists(Path(".qmversions/second")));
}

}  // namespace
}  // namespace qm::versioner
