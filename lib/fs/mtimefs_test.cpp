/*
 * Checks the modification-time overlay against real files in a temporary directory, with its
 * records in memory. The fixture builds an MtimeFS over a map that the tests also read and fill
 * directly. Tests set times through the overlay and compare what Lstat reports with the record
 * left in the map, while tmp_root() reaches the file without the overlay. Coarse or refusing
 * filesystems are played by a replaced time-setting call. The exact-time cases need a temporary
 * directory that keeps the half second of kWanted.
 */
#include "fs/mtimefs.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/files.h"
#include "testing/tempdir.h"
#include "util/format.h"

namespace qm::fs {
namespace {

using qm::testing::TempDir;
using qm::testing::WriteFile;
using namespace std::chrono_literals;

// 12:00:01.5 on some day; the whole-second filesystem turns it into 12:00:01.
const Time kWanted = Time(1700049601s + 500ms);
const Time kWholeSecond = Time(1700049601s);

class MtimeFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_.Join("file"), "data");
    db_ = std::make_shared<MemoryDatabase>();
    fs_.emplace(db_, *OpenRoot(tmp_.path()));
  }
  // A filesystem that keeps only whole seconds.
  void UseWholeSeconds() {
    // Goes through the real Root::Chtimes, so the disk truly holds 1700049601 and the lstat inside
    // MtimeFS::Chtimes sees it differ from the wanted 1700049601.5.
    fs_->SetChtimes([](const Root& r, std::string_view name, Time atime, Time mtime) {
      return r.Chtimes(name, std::chrono::floor<std::chrono::seconds>(atime),
                       std::chrono::floor<std::chrono::seconds>(mtime));
    });
  }
  // Must spell exactly what FullPath("file") gives on the root, since records are looked up by
  // that string.
  std::string Key() const { return tmp_.Join("file"); }
  Root tmp_root() const { return *OpenRoot(tmp_.path()); }

  TempDir tmp_;
  std::shared_ptr<MemoryDatabase> db_;
  std::optional<MtimeFS> fs_;
};

TEST_F(MtimeFSTest, ExactFilesystemStoresNothingAndDropsOldRecord) {
  // Real half 5 s, wanted half 6 s: once the file has kWanted exactly, Record finds this key
  // present and deletes it.
  db_->values[Key()] = EncodeTime(Time(5s)) + EncodeTime(Time(6s));
  ASSERT_FALSE(fs_->Chtimes("file", kWanted, kWanted));
  EXPECT_TRUE(db_->values.empty());
  EXPECT_EQ(fs_->Lstat("file")->ModTime(), kWanted);
}

TEST_F(MtimeFSTest, CoarseFilesystemReportsWantedTimeUntilFileChanges) {
  UseWholeSeconds();
  ASSERT_FALSE(fs_->Chtimes("file", kWanted, kWanted));
  ASSERT_EQ(db_->values.count(Key()), 1u);
  // The count check has to come first: operator[] would insert an empty value for a missing key.
  const std::string& value = db_->values[Key()];
  ASSERT_EQ(value.size(), 30u);
  EXPECT_EQ(DecodeTime(std::string_view(value).substr(0, 15)), kWholeSecond);
  EXPECT_EQ(DecodeTime(std::string_view(value).substr(15)), kWanted);

  auto info = fs_->Lstat("file");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ModTime(), kWanted);
  EXPECT_EQ(info->Size(), 4);
  EXPECT_EQ(TimeFromTimespec(info->Sys().st_mtim), kWholeSecond) << "platform data untouched";

  // Written again: the file gets another time and that is what shows.
  WriteFile(tmp_.Join("file"), "changed");
  // Set through the plain root, so the record keeps its real time 1700049601; the file now has
  // 1700053201, and the mismatch makes the overlay ignore the record.
  const Time later = kWholeSecond + 3600s;
  ASSERT_FALSE(tmp_root().Chtimes("file", later, later));
  EXPECT_EQ(fs_->Lstat("file")->ModTime(), later);
}

TEST_F(MtimeFSTest, RefusedChangeStillMapsUnchangedTime) {
  fs_->SetChtimes([](const Root&, std::string_view, Time, Time) { return Error("refused"); });
  // Read before the overlay's Chtimes, after which Lstat would answer kWanted instead of the
  // file's own time.
  const Time own = fs_->Lstat("file")->ModTime();
  ASSERT_FALSE(fs_->Chtimes("file", kWanted, kWanted));
  EXPECT_EQ(fs_->Lstat("file")->ModTime(), kWanted);
  EXPECT_EQ(DecodeTime(db_->values[Key()].substr(0, 15)), own);
}

TEST_F(MtimeFSTest, MissingFileReturnsLstatErrorAndStoresNothing) {
  // The failed time change is ignored; the lstat after it supplies this error and returns before
  // Record runs.
  Error err = fs_->Chtimes("missing", kWanted, kWanted);
  EXPECT_TRUE(IsNotExist(err)) << err.message();
  EXPECT_TRUE(db_->values.empty());
  EXPECT_TRUE(IsNotExist(fs_->Lstat("missing").error()));
}

TEST_F(MtimeFSTest, UnusableRecordsAreIgnored) {
  ASSERT_FALSE(tmp_root().Chtimes("file", kWholeSecond, kWholeSecond));
  const std::string good = EncodeTime(kWholeSecond) + EncodeTime(kWanted);
  // DecodeRecord splits at half the size: 29 bytes give 14 and 15, 31 give 15 and 16, and
  // DecodeTime refuses a part that is not 15 bytes long.
  struct Case {
    const char* what;
    std::string value;
    Time expect;
  } cases[] = {
      {"valid", good, kWanted},
      {"29 bytes", good.substr(0, 29), kWholeSecond},
      {"31 bytes", good + "x", kWholeSecond},
      {"empty", "", kWholeSecond},
      {"bad version", std::string(1, '\x02') + good.substr(1), kWholeSecond},
      {"real of another instant", EncodeTime(kWholeSecond + 1ns) + EncodeTime(kWanted),
       kWholeSecond},
      // Same instant, stored while the machine was in another zone: still a match.
      {"other zone", EncodeTime(kWholeSecond, 120) + EncodeTime(kWanted, -300), kWanted},
      {"utc zone", EncodeTime(kWholeSecond, -1) + EncodeTime(kWanted, -1), kWanted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db_->values[Key()] = c.value;
    auto info = fs_->Lstat("file");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ModTime(), c.expect);
    // Applied to a walk's own lstat, the overlay answers the same.
    auto seen = fs_->LstatSeen("file", *tmp_root().Lstat("file"));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->ModTime(), c.expect);
  }
}

TEST_F(MtimeFSTest, OverlayOfASeenEntryLooksNoFurther) {
  UseWholeSeconds();
  ASSERT_FALSE(fs_->Chtimes("file", kWanted, kWanted));
  // Holds size 4 and time 1700049601, which matches the record's real half; it must be taken
  // before the rewrite below.
  const FileInfo seen = *tmp_root().Lstat("file");
  // What the disk holds now is not asked again: the answer is the one seen, overlaid.
  WriteFile(tmp_.Join("file"), "longer content");
  auto info = fs_->LstatSeen("file", seen);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ModTime(), kWanted);
  EXPECT_EQ(info->Size(), 4);
  EXPECT_EQ(info->Name(), "file");
  EXPECT_NE(fs_->Lstat("file")->ModTime(), kWanted) << "the file itself has changed";
}

// A store that counts its writes.
class CountingDatabase : public MemoryDatabase {
 public:
  // Counts a delete even when the key is absent, so a needless one shows up.
  void Delete(const std::string& key) override {
    writes++;
    MemoryDatabase::Delete(key);
  }
  void PutBytes(const std::string& key, const std::string& bytes) override {
    writes++;
    MemoryDatabase::PutBytes(key, bytes);
  }
  int writes = 0;
};

// The store is written only when its record must change: most pulled files get the time they
// were given and never had a record. Plain and through a directory cache alike.
TEST_F(MtimeFSTest, StoreIsWrittenOnlyWhenTheRecordChanges) {
  const std::string stale = EncodeTime(Time(5s)) + EncodeTime(Time(6s));
  // A stale record on a coarse filesystem costs one write, not two: PutBytes overwrites it without
  // a Delete.
  struct Case {
    const char* what;
    bool whole_seconds;
    bool had_record;
    int writes;
    bool record_after;
  } cases[] = {
      {"exact time, no record", false, false, 0, false},
      {"exact time, stale record", false, true, 1, false},
      {"coarse time, no record", true, false, 1, true},
      {"coarse time, stale record", true, true, 1, true},
  };
  for (const auto& c : cases) {
    for (bool cached : {false, true}) {
      SCOPED_TRACE(Sprintf("%s, cached %d", c.what, static_cast<int>(cached)));
      auto db = std::make_shared<CountingDatabase>();
      if (c.had_record) db->values[Key()] = stale;
      MtimeFS fs(db, tmp_root());
      if (c.whole_seconds) {
        fs.SetChtimes([](const Root& r, std::string_view name, Time atime, Time mtime) {
          return r.Chtimes(name, std::chrono::floor<std::chrono::seconds>(atime),
                           std::chrono::floor<std::chrono::seconds>(mtime));
        });
      }
      // Chtimes leaves the root directory held here, and the cached Lstat below reuses it.
      ParentCache cache;
      ASSERT_FALSE(cached ? fs.Chtimes("file", kWanted, kWanted, cache)
                          : fs.Chtimes("file", kWanted, kWanted));
      EXPECT_EQ(db->writes, c.writes);
      EXPECT_EQ(db->values.count(Key()), c.record_after ? 1u : 0u);
      if (c.record_after) {
        // Whole bytes can be compared because both sides take the local zone's offset for the same
        // instants.
        EXPECT_EQ(db->values[Key()], EncodeTime(kWholeSecond) + EncodeTime(kWanted));
      }
      auto info = cached ? fs.Lstat("file", cache) : fs.Lstat("file");
      ASSERT_TRUE(info);
      EXPECT_EQ(info->ModTime(), kWanted);
    }
  }
}

TEST(TimeFormTest, LayoutAndRoundTrip) {
  // 1970-01-01 00:00:00 UTC is 62135596800 s after 0001-01-01.
  std::string b = EncodeTime(Time(0s), -1);
  EXPECT_EQ(
      HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size())),
      "010000000e7791f70000000000ffff");
  // Times before 1970 borrow a second: -1 ns is stored as second -1 with 999999999 ns, so the
  // nanosecond field stays in range.
  for (Time t : {Time(0s), Time(-1ns), Time(1700049601s + 999999999ns), Time(-2000000000s - 7ns)}) {
    EXPECT_EQ(DecodeTime(EncodeTime(t)), t);
    EXPECT_EQ(DecodeTime(EncodeTime(t, 60)), t);
  }
  std::string bad_ns = b;
  // Byte 9 is the top of the nanosecond field; 0x7f there makes 2130706432, above the limit of
  // 999999999.
  bad_ns[9] = '\x7f';
  EXPECT_FALSE(DecodeTime(bad_ns).has_value());
}

}  // namespace
}  // namespace qm::fs
