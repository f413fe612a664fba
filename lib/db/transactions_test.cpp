/*
 * Checks how readWriteTransaction batches writes over a fixed snapshot, and how updateGlobal and
 * removeFromGlobal keep a name's version list in step with the counts in a sizeTracker. StoreFile
 * builds the starting state through committed transactions; the assertions then read the live
 * store, the pending batch length or the tracker. The tracker lives outside the store, so it has
 * to be passed to each step that should be counted. The last tests compare the ordered reader with
 * plain reads and drive the tracker directly.
 */
#include "db/internal/transactions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/internal/util.h"
#include "db/testing.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using protocol::DeviceID;
using protocol::FileInfo;
using testing::Device;
using testing::File;
using testing::TempStore;
using testing::Vec;

const DeviceID A = Device(0xA1);
const DeviceID B = Device(0xB2);
const DeviceID C = Device(0xC3);

// Version lists hold a device as a string of its raw bytes, so expected devices are converted
// before they meet a list.
std::string Dev(const DeviceID& d) { return {d.bytes().begin(), d.bytes().end()}; }

// Stores f for device in a transaction of its own, as the list writers do.
void StoreFile(internal::Store& db, const DeviceID& device, const FileInfo& f, sizeTracker* global) {
  // The record and the list change share one batch and reach the store together at close. An
  // invalid file still gets its record, but its device leaves the global list. A null global skips
  // the counting.
  readWriteTransaction t(&db);
  t.insertFile("f", device, f);
  if (f.IsInvalid()) {
    t.removeFromGlobal("f", device, f.Name, global);
  } else {
    t.updateGlobal("f", device, f, global);
  }
  t.close();
}

TEST(Transaction, ReadsComeFromTheSnapshotNotFromOwnWrites) {
  TempStore s;
  FileInfo v1 = File("x", Vec({{1, 1}}), 10);
  StoreFile(Of(*s.db()), A, v1, nullptr);

  readWriteTransaction t(&Of(*s.db()));
  // Replaces v1 in the batch only. This write and the 65 puts below take the batch past 64
  // operations, the most that checkFlush holds back.
  t.insertFile("f", A, File("x", Vec({{1, 2}}), 20));
  // 65 more operations: checkFlush writes them to the store, the snapshot still doesn't see.
  for (int i = 0; i < 65; i++) t.Put("other" + std::to_string(i), "v");
  t.checkFlush();
  auto seen = t.getFile("f", A, "x");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Size, 10);
  EXPECT_EQ(s->getFile("f", A, "x")->Size, 20);  // the live store does
  t.close();
}

TEST(Transaction, CheckFlushWritesOnlyPast64Operations) {
  TempStore s;
  readWriteTransaction t(&Of(*s.db()));
  for (int i = 0; i < 64; i++) t.Put("k" + std::to_string(i), "v");
  t.checkFlush();
  EXPECT_EQ(t.Len(), 64);
  EXPECT_EQ(s->Committed(), 0);
  std::string v;
  EXPECT_TRUE(s->Get("k0", &v).IsNotFound());

  // A delete counts as an operation too, so this is the 65th and the whole batch goes out. k0 is
  // put and deleted in that batch, so the check below looks for k1.
  t.Delete("k0");
  t.checkFlush();
  EXPECT_EQ(t.Len(), 0);
  EXPECT_EQ(s->Committed(), 65);
  EXPECT_TRUE(s->Get("k1", &v).ok());

  t.Put("last", "v");
  // close commits what is left, however little: 65 + 1 = 66.
  t.close();
  EXPECT_EQ(s->Committed(), 66);
  EXPECT_TRUE(s->Get("last", &v).ok());
}

TEST(Transaction, PendingBatchIsDroppedWithoutClose) {
  TempStore s;
  {
    readWriteTransaction t(&Of(*s.db()));
    t.Put("k", "v");
  }
  std::string v;
  EXPECT_TRUE(s->Get("k", &v).IsNotFound());
  EXPECT_EQ(s->Committed(), 0);
}

struct Entry {
  DeviceID device;
  protocol::Vector version;
  int64_t size;
  // Matters for the concurrent cases below, where the later time wins: 2000 goes ahead of 1000.
  int64_t modified = 1000;
};

struct InsertionCase {
  std::string what;
  std::vector<Entry> before;  // stored one after the other
  Entry next;
  std::vector<DeviceID> after;  // devices, head first
  int64_t global_bytes;         // the head's record size
  bool changed = true;
};

TEST(UpdateGlobal, InsertionRuleAndHeadCounts) {
  // In "head device moves on", A's 10 must come out of the counts before its new 15 goes in,
  // although the batch already holds the new record. In "head device falls behind the second", A's
  // old entry goes, B becomes head and the bytes turn from 10 to 20. An unchanged version keeps
  // the count at 10, whatever size comes with it.
  const InsertionCase cases[] = {
      {"first version", {}, {A, Vec({{1, 1}}), 10}, {A}, 10},
      {"equal goes first", {{A, Vec({{1, 1}}), 10}}, {B, Vec({{1, 1}}), 20}, {B, A}, 20},
      {"older goes last", {{A, Vec({{1, 2}}), 10}}, {B, Vec({{1, 1}}), 20}, {A, B}, 10},
      {"head device moves on",
       {{B, Vec({{1, 1}}), 20}, {A, Vec({{1, 1}}), 10}},
       {A, Vec({{1, 2}}), 15},
       {A, B},
       15},
      {"concurrent, new wins",
       {{A, Vec({{1, 1}}), 10, 1000}},
       {B, Vec({{2, 1}}), 20, 2000},
       {B, A},
       20},
      {"concurrent, new loses",
       {{A, Vec({{1, 1}}), 10, 2000}},
       {B, Vec({{2, 1}}), 20, 1000},
       {A, B},
       10},
      {"head device falls behind the second",
       {{B, Vec({{1, 2}}), 20}, {A, Vec({{1, 3}}), 10}},
       {A, Vec({{1, 1}}), 30},
       {B, A},
       20},
      {"older than every listed",
       {{A, Vec({{1, 3}}), 10}, {B, Vec({{1, 2}}), 20}},
       {C, Vec({{1, 1}}), 30},
       {A, B, C},
       10},
      {"same version again", {{A, Vec({{1, 1}}), 10}}, {A, Vec({{1, 1}}), 99}, {A}, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempStore s;
    sizeTracker global;
    for (const auto& e : c.before) {
      FileInfo f = File("x", e.version, e.size);
      f.ModifiedS = e.modified;
      StoreFile(Of(*s.db()), e.device, f, &global);
    }
    FileInfo f = File("x", c.next.version, c.next.size);
    f.ModifiedS = c.next.modified;
    readWriteTransaction t(&Of(*s.db()));
    t.insertFile("f", c.next.device, f);
    // insertFile has already queued the record, so the difference below is updateGlobal's own: one
    // list write, or none for an unchanged version.
    int before_ops = t.Len();
    EXPECT_EQ(t.updateGlobal("f", c.next.device, f, &global), c.changed);
    EXPECT_EQ(t.Len(), before_ops + (c.changed ? 1 : 0));
    t.close();

    VersionList vl = testing::ReadList(*s.db(), "f", "x");
    std::vector<std::string> got, want;
    for (const auto& v : vl.Versions) got.push_back(v.Device);
    for (const auto& d : c.after) want.push_back(Dev(d));
    EXPECT_EQ(got, want);
    EXPECT_EQ(global.Size(), (Counts{1, 0, 0, 0, c.global_bytes}));
  }
}

TEST(RemoveFromGlobal, Cases) {
  TempStore s;
  sizeTracker global;
  StoreFile(Of(*s.db()), A, File("x", Vec({{1, 2}}), 10), &global);
  StoreFile(Of(*s.db()), B, File("x", Vec({{1, 1}}), 20), &global);
  StoreFile(Of(*s.db()), A, File("solo", Vec({{1, 1}}), 5), &global);
  ASSERT_EQ(global.Size().Bytes, 15);

  auto remove = [&](const DeviceID& d, std::string_view name, sizeTracker* tracker) {
    readWriteTransaction t(&Of(*s.db()));
    t.removeFromGlobal("f", d, name, tracker);
    int ops = t.Len();
    t.close();
    return ops;
  };

  // A device that is not listed: the list is written back unchanged.
  auto before = testing::ReadList(*s.db(), "f", "x");
  EXPECT_EQ(remove(C, "x", &global), 1);
  EXPECT_EQ(testing::ReadList(*s.db(), "f", "x"), before);
  // A name without a list: nothing at all.
  EXPECT_EQ(remove(A, "missing", &global), 0);
  // The head of a longer list: its record out, the new head's in.
  remove(A, "x", &global);
  EXPECT_EQ(testing::ReadList(*s.db(), "f", "x").Versions.size(), 1u);
  // 15 - 10 + 20 = 25, with both names still counted.
  EXPECT_EQ(global.Size(), (Counts{2, 0, 0, 0, 25}));
  // Without a tracker the list changes, the counts don't.
  remove(A, "solo", nullptr);
  EXPECT_TRUE(testing::ReadList(*s.db(), "f", "solo").Versions.empty());
  EXPECT_EQ(global.Size(), (Counts{2, 0, 0, 0, 25}));
  // The only entry: the key goes.
  remove(B, "x", &global);
  std::string v;
  EXPECT_TRUE(s->Get(s->globalKey("f", "x"), &v).IsNotFound());
  // 25 - 20 leaves the 5 of solo, whose removal went without a tracker.
  EXPECT_EQ(global.Size(), (Counts{1, 0, 0, 0, 5}));
}

TEST(UpdateGlobal, ListNamingAMissingRecordIsDamage) {
  TempStore s;
  VersionList vl;
  vl.Versions = {{Vec({{1, 1}}), Dev(A)}};
  // Written straight to the store, past insertFile, so the list names A while A has no record of
  // x.
  ASSERT_TRUE(s->store()->Put(leveldb::WriteOptions(), s->globalKey("f", "x"), vl.Marshal()).ok());
  readWriteTransaction t(&Of(*s.db()));
  sizeTracker global;
  FileInfo f = File("x", Vec({{2, 1}}), 1);  // concurrent: needs A's record
  EXPECT_EQ(testing::FailureText([&] { t.updateGlobal("f", B, f, &global); }),
            "file referenced in version list does not exist: index database damaged");
  // A is the head, so its size has to come out of the tracker, which needs the missing record.
  EXPECT_EQ(testing::FailureText([&] { t.removeFromGlobal("f", A, "x", &global); }),
            "removing nonexistent file: index database damaged");
}

// The ordered reader answers every read as a plain read of the same snapshot would: keys
// rising (present, absent, near and far ahead), repeated, falling back, in two key ranges
// at once, and keys written after the snapshot stay unseen.
TEST(OrderedReader, AnswersLikePlainReadsInAnyOrder) {
  TempStore s;
  Store& db = Of(*s.db());
  // Adding 1000 keeps every number at four digits, so the byte order of the names is their numeric
  // order.
  auto name = [](int i) { return "n" + std::to_string(1000 + i); };
  {
    readWriteTransaction w(&db);
    for (int i = 0; i < 200; i += 3) {
      w.Put(db.deviceKey("f", A, name(i)), "a" + std::to_string(i));
      w.Put(db.globalKey("f", name(i)), "g" + std::to_string(i));
    }
    for (int i = 0; i < 200; i += 7) w.Put(db.deviceKey("f", B, name(i)), "b" + std::to_string(i));
    w.close();
  }
  readWriteTransaction t(&db);
  {
    // Commits after t was opened. The numbers 1, 4, 7 and so on are never multiples of 3, so for A
    // these keys are absent from t's snapshot.
    readWriteTransaction later(&db);
    for (int i = 1; i < 200; i += 3) later.Put(db.deviceKey("f", A, name(i)), "late");
    later.close();
  }
  t.readInKeyOrder();
  std::vector<std::string> keys;
  const int order[] = {0, 1, 2, 3, 3, 4, 5, 6, 30, 31, 33, 150, 151, 20, 21, 24, 199, 198, 0, 250};
  for (int i : order) {
    keys.push_back(db.deviceKey("f", A, name(i)));
    keys.push_back(db.globalKey("f", name(i)));
    keys.push_back(db.deviceKey("f", B, name(i)));
  }
  keys.push_back(db.deviceKey("f", C, name(0)));  // a range with nothing in it
  keys.push_back("x");                            // shorter than any record key
  int found = 0;
  for (const std::string& key : keys) {
    SCOPED_TRACE(HexEncode(AsBytes(key)));
    std::string want, got;
    leveldb::Status ws = t.Get(key, &want);
    leveldb::Status gs = t.GetRecord(key, &got);
    ASSERT_EQ(gs.ok(), ws.ok());
    ASSERT_EQ(gs.IsNotFound(), ws.IsNotFound());
    if (ws.ok()) {
      EXPECT_EQ(got, want);
      found++;
    }
  }
  // The multiples of 3 in order hit A and the global keys 11 times each, the multiples of 7 hit B
  // 3 times: 25 in all.
  EXPECT_GT(found, 20);  // the sequence meets present keys, not only absent ones
  t.close();
}

TEST(SizeTracker, ClassesAndNeverBelowZero) {
  sizeTracker t;
  FileInfo file = File("f", {}, 1000);
  FileInfo dir = File("d", {});
  dir.Type = protocol::FileInfoTypeDirectory;
  FileInfo deleted_dir = dir;
  deleted_dir.Deleted = true;
  FileInfo link = File("l", {}, 7);
  link.Type = protocol::FileInfoTypeSymlinkFile;
  FileInfo invalid = File("i", {}, 50);
  invalid.Invalid = true;
  for (const auto* f : {&file, &dir, &deleted_dir, &link, &invalid}) t.addFile(*f);
  // The directory adds 128 bytes and the link its 7. The deleted directory counts only as deleted,
  // without bytes, and the invalid file adds nothing.
  EXPECT_EQ(t.Size(), (Counts{1, 1, 1, 1, 1000 + 128 + 7}));

  t.removeFile(file);
  t.removeFile(file);  // drifted: stops at zero
  t.removeFile(invalid);
  // 1135 - 1000 = 135. The second removal must not take bytes that belong to the directory and the
  // link.
  EXPECT_EQ(t.Size(), (Counts{0, 1, 1, 1, 128 + 7}));
  t.removeFile(dir);
  t.removeFile(link);
  t.removeFile(link);
  EXPECT_EQ(t.Size(), (Counts{0, 0, 0, 1, 0}));
}

}  // namespace
}  // namespace qm::db
