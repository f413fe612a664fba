/*
 * Checks the statistics over a temporary store, both through the references and by looking at the
 * raw keys. The fixture pins the time zone, so the expected local times do not depend on the
 * machine. The facility test stands first and outside the fixture, because it must see the
 * logger's state before any other test has used the package.
 */
#include "stats/stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <ctime>

#include "db/testing.h"
#include "logger/logger.h"

namespace qm::stats {
namespace {

using db::testing::TempStore;

// The first test of the program: nothing of the package has run yet.
TEST(Facility, RegisteredWhenTheProgramStarts) {
  EXPECT_TRUE(logger::DefaultLogger().Facilities().contains("stats"));
}

class StatsTest : public ::testing::Test {
 protected:
  // POSIX counts offsets west of Greenwich as positive, so "CET-1" is one hour ahead of UTC, and
  // without a summer time rule it stays so. tzset makes the C library take up the change.
  void SetUp() override {
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  // Built anew for each test, so two tests can use "folder" without seeing each other's entries.
  TempStore s_;
};

TEST_F(StatsTest, DeviceNeverSeenIsTheEpochInTheLocalZone) {
  auto ref = NewDeviceStatisticsReference(s_.db(), "DEVICE-ID");
  db::Time seen = ref->GetLastSeen();
  EXPECT_EQ(seen.unix_seconds, 0);
  // Second 0 is midnight in UTC and therefore 01:00 in the pinned zone.
  EXPECT_EQ(seen.String(), "1970-01-01T01:00:00+01:00");
  EXPECT_EQ(ToJSON(ref->GetStatistics()), R"({"lastSeen":"1970-01-01T01:00:00+01:00"})");
}

TEST_F(StatsTest, WasSeenStoresNowUnderTheDeviceNamespace) {
  auto ref = NewDeviceStatisticsReference(s_.db(), "DEVICE-ID");
  // The same clock as the stored time: time() reads a coarser one that can still show the
  // previous second just after a second boundary.
  auto unixNow = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
  };
  int64_t before = unixNow();
  ref->WasSeen();
  int64_t after = unixNow();
  // A second reference for the same ID shows that the time comes from the database, not from the
  // object that wrote it. The bounds are inclusive, as all three readings can fall in one second.
  db::Time seen = NewDeviceStatisticsReference(s_.db(), "DEVICE-ID")->GetLastSeen();
  EXPECT_GE(seen.unix_seconds, before);
  EXPECT_LE(seen.unix_seconds, after);
  EXPECT_EQ(seen.zone, db::Time::Zone::Local);
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, the "DE"
  // of "DEVICE" would join \x03.
  EXPECT_EQ(db::testing::Dump(*s_.db()).count("\x03"
                                              "DEVICE-IDlastSeen"),
            1u);
}

TEST_F(StatsTest, LastFileNeedsTimeAndName) {
  auto ref = NewFolderStatisticsReference(s_.db(), "folder");
  // Opens the folder's namespace directly, to store a time without a name, which ReceivedFile
  // never does. The literal is split since 'f' is a hex digit.
  auto ns = db::NewNamespacedKV(s_.db(),
                                "\x04"
                                "folder");
  ns->PutTime("lastFileAt", db::Time::Now());
  EXPECT_EQ(ref->GetLastFile(), LastFile{});

  ref->ReceivedFile("dir/file", true);
  LastFile last = ref->GetLastFile();
  EXPECT_EQ(last.Filename, "dir/file");
  EXPECT_TRUE(last.Deleted);
  EXPECT_FALSE(last.At.IsZero());

  // An empty value is no readable bool. The flag was true before, so false here can only be the
  // fallback.
  ns->PutBytes("lastFileDeleted", "");
  EXPECT_FALSE(ref->GetLastFile().Deleted);
}

TEST_F(StatsTest, ScanTimes) {
  auto ref = NewFolderStatisticsReference(s_.db(), "folder");
  EXPECT_TRUE(ref->GetLastScanTime().IsZero());
  // A folder without entries still gives the complete JSON, with zero times and an empty name.
  EXPECT_EQ(ToJSON(ref->GetStatistics()),
            R"({"lastFile":{"at":"0001-01-01T00:00:00Z","filename":"","deleted":false},)"
            R"("lastScan":"0001-01-01T00:00:00Z"})");
  ref->ScanCompleted();
  EXPECT_FALSE(ref->GetStatistics().LastScan.IsZero());
  EXPECT_EQ(db::testing::Dump(*s_.db()).count("\x04"
                                              "folderlastScan"),
            1u);
  // Another folder whose ID begins with this one's is a namespace of its own.
  EXPECT_TRUE(NewFolderStatisticsReference(s_.db(), "folde")->GetLastScanTime().IsZero());
}

}  // namespace
}  // namespace qm::stats
