// The device file lists, global and need queries through the file set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "db/blockmap.h"
#include "db/set.h"
#include "db/testing.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using protocol::DeviceID;
using protocol::FileInfo;
using protocol::LocalDeviceID;
using testing::Device;
using ::testing::ElementsAre;
using testing::File;
using ::testing::IsEmpty;
using testing::TempStore;
using testing::Vec;

// B's stored ID is 32 bytes of 0xB2, which is the form the list checks further down compare
// against. No record is written for C unless a test does so, so C also serves as a device that
// holds nothing.
const DeviceID A = Device(0xA1);
const DeviceID B = Device(0xB2);
const DeviceID C = Device(0xC3);

// Gathers names in the order the walk delivers them, so callers check order as well as content.
// The callback returns true each time to keep the walk going. The walk's error is not seen here:
// each caller wraps its query in a lambda that checks it.
std::vector<std::string> Names(const std::function<void(const Iterator&)>& walk) {
  std::vector<std::string> names;
  walk([&](const FileIntf& f) {
    names.push_back(f.FileName());
    return true;
  });
  return names;
}

// Takes the list by value because the file set works on the caller's vector and may change it. A
// failed ASSERT leaves only this helper, so the calling test runs on after it.
void Update(FileSet& s, const DeviceID& d, std::vector<FileInfo> files) {
  Error err = s.Update(d, files);
  ASSERT_FALSE(err) << err.message();
}
// Hands Replace a copy for the same reason: it removes earlier duplicates from the list it is
// given, as DuplicateNamesKeepTheLast shows by calling the member directly.
void Replace(FileSet& s, const DeviceID& d, std::vector<FileInfo> files) {
  Error err = s.Replace(d, files);
  ASSERT_FALSE(err) << err.message();
}

TEST(Walks, PrefixesSkipNamesThatOnlyShareBytes) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  std::vector<FileInfo> files;
  // Written out of order, so the sorted results must come from the store. Space (0x20) and '.'
  // (0x2e) sort before '/' (0x2f), which puts "a b" and "a.txt" between "a" and "a/x". A walk with
  // prefix "a" has to step over them and go on; ending at the first name that does not match would
  // lose "a/x" and "a/y".
  for (const char* n : {"ab", "a/y", "a b", "a", "a/x", "a.txt"})
    files.push_back(File(n, Vec({{1, 1}})));
  Replace(*s, A, files);

  auto have = [&](std::string_view prefix) {
    return Names([&](const Iterator& fn) { EXPECT_FALSE(s->WithPrefixedHaveTruncated(A, prefix, fn)); });
  };
  auto global = [&](std::string_view prefix) {
    return Names([&](const Iterator& fn) { EXPECT_FALSE(s->WithPrefixedGlobalTruncated(prefix, fn)); });
  };
  // A prefix without a slash matches the name itself and what lies below it as a directory, so
  // "ab" is out although it begins with the same byte.
  EXPECT_THAT(have("a"), ElementsAre("a", "a/x", "a/y"));
  // With the trailing slash the entry "a" itself is left out and only its children remain.
  EXPECT_THAT(have("a/"), ElementsAre("a/x", "a/y"));
  EXPECT_THAT(have(""), ElementsAre("a", "a b", "a.txt", "a/x", "a/y", "ab"));
  EXPECT_THAT(global("a"), ElementsAre("a", "a/x", "a/y"));
  EXPECT_THAT(global("a/"), ElementsAre("a/x", "a/y"));
  // A is the sole device with records, so the global list must equal its own list, name for name.
  EXPECT_THAT(Names([&](const Iterator& fn) { EXPECT_FALSE(s->WithGlobal(fn)); }), have(""));
  EXPECT_THAT(Names([&](const Iterator& fn) { EXPECT_FALSE(s->WithHave(A, fn)); }), have(""));
}

TEST(Walks, HandOutTheKindTheirNameSays) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  FileInfo f = File("x", Vec({{1, 1}}), 5);
  f.Blocks = {{0, 5, std::vector<uint8_t>(32, 1)}};
  Update(*s, A, {f});
  // Counts deliveries by kind. The four walks up to WithNeed each give the one file in full, with
  // its single block, and the three truncated walks give it once each. The truncated count is
  // compared only after all seven, so a full walk handing out a truncated record would push it
  // past 3.
  int full = 0, truncated = 0;
  auto count = [&](const FileIntf& r) {
    if (r.AsFileInfo()) {
      EXPECT_EQ(r.AsFileInfo()->Blocks.size(), 1u);
      full++;
    }
    if (r.AsTruncated()) truncated++;
    return true;
  };
  EXPECT_FALSE(s->WithHave(A, count));
  // The bound is exclusive, so starting from 0 would leave out records whose sequence is 0; -1
  // lets them in.
  EXPECT_FALSE(s->WithHaveAbove(A, -1, count));  // remote records sent without sequences
  EXPECT_FALSE(s->WithGlobal(count));
  // The local device holds nothing, which makes A's file needed.
  EXPECT_FALSE(s->WithNeed(LocalDeviceID, count));
  EXPECT_EQ(full, 4);
  EXPECT_FALSE(s->WithHaveTruncated(A, count));
  EXPECT_FALSE(s->WithGlobalTruncated(count));
  EXPECT_FALSE(s->WithNeedTruncated(LocalDeviceID, count));
  EXPECT_EQ(truncated, 3);
}

TEST(Walks, FalseEndsTheWalkAtOnce) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  Update(*s, A, {File("a", Vec({{1, 1}})), File("b", Vec({{1, 1}})), File("c", Vec({{1, 1}}))});
  for (auto walk : std::vector<std::function<void(const Iterator&)>>{
           [&](const Iterator& fn) { EXPECT_FALSE(s->WithHave(A, fn)); },
           [&](const Iterator& fn) { EXPECT_FALSE(s->WithHaveAbove(A, -1, fn)); },
           [&](const Iterator& fn) { EXPECT_FALSE(s->WithGlobalTruncated(fn)); },
           [&](const Iterator& fn) { EXPECT_FALSE(s->WithNeed(LocalDeviceID, fn)); }}) {
    int calls = 0;
    // Returns false for the first five calls. With three files stored, a walk that ignored the
    // answer would make 3 calls, where one that obeys it makes 1.
    walk([&](const FileIntf&) { return ++calls > 5; });
    EXPECT_EQ(calls, 1);
  }
}

// The records above a sequence, in name order, read from the stored bytes as a decoder reads
// them whatever their form.
TEST(Walks, AboveASequenceOnlyNewerRecords) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  // Local records are numbered in the order of the list, not by name: c gets 1, a 2 and b 3. Name
  // order and sequence order therefore differ, and the answers below must follow the names.
  Update(*s, LocalDeviceID,
         {File("c", Vec({{1, 1}})), File("a", Vec({{1, 1}})), File("b", Vec({{1, 1}}))});
  Update(*s, LocalDeviceID, {File("c", Vec({{1, 2}}))});  // c: 4, a: 2, b: 3
  auto above = [&](int64_t seq) {
    std::vector<std::pair<std::string, int64_t>> got;
    EXPECT_FALSE(s->WithHaveAbove(LocalDeviceID, seq, [&](const FileIntf& f) {
      got.emplace_back(f.FileName(), f.AsFileInfo()->Sequence);
      return true;
    }));
    return got;
  };
  using Got = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(above(0), (Got{{"a", 2}, {"b", 3}, {"c", 4}}));
  // The bound itself is excluded: a, at 2, is not above 2.
  EXPECT_EQ(above(2), (Got{{"b", 3}, {"c", 4}}));
  EXPECT_EQ(above(4), Got{});

  // Stored in forms the store never writes: a sequence given twice (the decoder's last one
  // counts) and a sequence of the wrong wire type (damage).
  FileInfo d = File("d", Vec({{1, 1}}));
  // The number inside the marshalled record is 1, below the bound of 4 used next. The record can
  // thus show up only if the sequence appended after it is the one that counts.
  d.Sequence = 1;
  auto put = [&](const std::string& bytes) {
    ASSERT_TRUE(st->store()
                    ->Put(leveldb::WriteOptions(), st->deviceKey("f", LocalDeviceID, "d"), bytes)
                    .ok());
    st->forgetLocalNeeds();  // written past the writers, which note local changes
  };
  put(mustMarshal(d) + std::string("\x50\x09", 2));
  // Tag 0x50 is field 10 as a varint (10 * 8 + 0), here with value 9. It comes after the record's
  // own 1 and overrides it, so d is above 4, while c, at exactly 4, is not.
  EXPECT_EQ(above(4), (Got{{"d", 9}}));
  // Tag 0x52 is the same field 10 with wire type 2 (10 * 8 + 2), a one-byte string where a number
  // belongs. The walk must report damage and not fall back on the earlier, well-formed 1.
  put(mustMarshal(d) + std::string("\x52\x01\x09", 3));
  EXPECT_TRUE(IsDamaged(s->WithHaveAbove(LocalDeviceID, 4, [](const FileIntf&) { return true; })));
}

// The local records above a sequence, in name order, as a walk of every record finds them.
std::vector<std::pair<std::string, int64_t>> AboveByWalk(FileSet& s, int64_t seq) {
  // Reads each local record and filters here, without WithHaveAbove, so it can serve as the
  // yardstick for what Above returns.
  std::vector<std::pair<std::string, int64_t>> out;
  EXPECT_FALSE(s.WithHave(LocalDeviceID, [&](const FileIntf& f) {
    if (f.AsFileInfo()->Sequence > seq) out.emplace_back(f.FileName(), f.AsFileInfo()->Sequence);
    return true;
  }));
  return out;
}
std::vector<std::pair<std::string, int64_t>> Above(FileSet& s, int64_t seq) {
  std::vector<std::pair<std::string, int64_t>> out;
  EXPECT_FALSE(s.WithHaveAbove(LocalDeviceID, seq, [&](const FileIntf& f) {
    out.emplace_back(f.FileName(), f.AsFileInfo()->Sequence);
    return true;
  }));
  return out;
}

// A sender's passes go on from the highest sequence the last one handed out; after the first
// pass they are answered from the notes of local writes. Every step's answers, from the
// sender's own position and from others below, above and at the floor, are what a walk of
// every record finds.
TEST(Walks, AboveTheLastPassEveryChangeAfterWritesReplacesAndDrops) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  Update(*s, LocalDeviceID, {File("a", Vec({{1, 1}})), File("b", Vec({{1, 1}}))});
  Update(*s, A, {File("z", Vec({{2, 1}}))});
  // The sender's position. Local sequences start at 1, so 0 means nothing has been handed out yet.
  int64_t sent = 0;
  // One round of a sender: ask above the position, compare with the full walk, then move the
  // position up. The comparison uses the old position, so it has to come before the loop that
  // changes it.
  auto pass = [&](const char* what) {
    SCOPED_TRACE(what);
    auto got = Above(*s, sent);
    EXPECT_EQ(got, AboveByWalk(*s, sent));
    // The maximum is needed because results come in name order. After a is changed twice beside
    // a/x, the pass returns a at 6 and then a/x at 5; taking the last entry would leave the
    // position at 5 and hand a out again.
    for (const auto& [name, seq] : got) sent = std::max(sent, seq);
    // Positions other than the sender's own, which the notes may or may not cover. When sent is 1,
    // sent - 2 is -1, a valid bound below every local sequence. At sent + 1 nothing is left to
    // return.
    for (int64_t other : {int64_t{0}, sent - 2, sent - 1, sent + 1}) {
      EXPECT_EQ(Above(*s, other), AboveByWalk(*s, other)) << "from " << other;
    }
  };
  pass("the first pass walks");
  EXPECT_EQ(sent, 2);
  Update(*s, LocalDeviceID, {File("c", Vec({{1, 1}}))});
  pass("a new record");
  EXPECT_EQ(sent, 3);
  Update(*s, LocalDeviceID, {File("a", Vec({{1, 2}})), File("a/x", Vec({{1, 1}}))});
  // a takes 4 in the first update and 6 in this one, with a/x at 5 between them. Both changes lie
  // above the sender's 3, yet a may appear just once, with 6.
  Update(*s, LocalDeviceID, {File("a", Vec({{1, 3}}))});
  pass("a name changed twice between passes");
  FileInfo invalid = File("b", Vec({{1, 2}}));
  invalid.Invalid = true;
  FileInfo deleted = File("c", Vec({{1, 2}}));
  deleted.Deleted = true;
  Update(*s, LocalDeviceID, {invalid, deleted});
  // A remote write in the same interval must leave the answers about local records unchanged.
  Update(*s, A, {File("y", Vec({{2, 1}}))});
  pass("an invalid and a deleted record, and a remote change");
  // a keeps its version and so its stored record, d is new, and b, c and a/x go. Changes noted
  // earlier for the dropped names must not bring those names back.
  std::vector<FileInfo> replacing = {File("a", Vec({{1, 3}})), File("d", Vec({{1, 1}}))};
  ASSERT_FALSE(s->Replace(LocalDeviceID, replacing));
  pass("a replacement that drops names");
  std::vector<FileInfo> none;
  ASSERT_FALSE(s->Replace(LocalDeviceID, none));
  sent = 0;  // a new index ID: the sender starts over
  Update(*s, LocalDeviceID, {File("e", Vec({{1, 1}}))});
  pass("sequences started over");

  // A dropped folder's sequences start over too; a file set opened afresh numbers on.
  s.reset();
  ASSERT_FALSE(DropFolder(st.db(), "f"));
  s = NewFileSet("f", st.db());
  sent = 0;
  Update(*s, LocalDeviceID, {File("f", Vec({{1, 1}}))});
  pass("after the folder was dropped");
  Update(*s, LocalDeviceID, {File("g", Vec({{1, 1}}))});
  pass("and changed again");
  // The last pass moved the position to the highest sequence there is, so nothing is above it.
  EXPECT_EQ(Above(*s, sent), (std::vector<std::pair<std::string, int64_t>>{}));
}

// A sender that fell further behind than the notes reach walks again, and finds all.
TEST(Walks, AboveASequenceTheNotesNoLongerReachWalks) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  Update(*s, LocalDeviceID, {File("first", Vec({{1, 1}}))});
  EXPECT_EQ(Above(*s, 0).size(), 1u);  // noting begins
  std::vector<FileInfo> many;
  // "first" has sequence 1, so these take 2 up to kMaxLocalChanges + 11. The padded numbers keep
  // name order in step with sequence order for as long as six digits suffice.
  for (size_t i = 0; i < kMaxLocalChanges + 10; i++) {
    many.push_back(File(Sprintf("n%06d", i), Vec({{1, 1}})));
  }
  Update(*s, LocalDeviceID, many);
  // The newest kMaxLocalChanges records begin at sequence 12, so a reader at 11 misses exactly
  // those, one at 1 or 5 is further behind, and 12 lies just inside. Both sides of that edge must
  // give what the full walk gives.
  for (int64_t from : {int64_t{1}, int64_t{5}, int64_t{11}, int64_t{12}, int64_t{1000}}) {
    EXPECT_EQ(Above(*s, from), AboveByWalk(*s, from)) << "from " << from;
  }
}

// Passes made while another thread writes local changes hand out, between them, every
// record's last version: the notes miss nothing committed between two passes.
TEST(Walks, PassesBesideAWriterMissNoChange) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  constexpr int kNames = 40, kRounds = 300;
  auto name = [](int i) { return Sprintf("n%02d", i); };
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    // A fixed seed repeats the same names on each run; only the interleaving with the reader
    // varies.
    std::mt19937 rng(7);
    for (int r = 1; r <= kRounds; r++) {
      std::vector<FileInfo> files;
      for (int k = 0; k < 3; k++) {
        // The version is the round number, so a name drawn again in a later round carries a newer
        // version and is a real change. A name drawn twice within one round is a duplicate in the
        // list, of which the last is kept.
        files.push_back(File(name(int(rng() % kNames)), Vec({{1, uint64_t(r)}})));
      }
      Update(*s, LocalDeviceID, files);
    }
    // Set after the last commit, so the reading loop cannot end while rounds are still to be
    // written.
    done = true;
  });
  int64_t sent = 0;
  std::map<std::string, int64_t> seen;
  // Moving the position to the highest sequence seen is sound only if no lower one turns up later.
  // If a pass returned 9 while the record numbered 8 was not yet visible, later passes would ask
  // above 9 and never return 8.
  auto pass = [&] {
    for (const auto& [n, seq] : Above(*s, sent)) {
      seen[n] = std::max(seen[n], seq);
      sent = std::max(sent, seq);
    }
  };
  while (!done) pass();
  writer.join();
  // The loop may have seen the flag just after a pass that began before the final commit. This
  // pass, made once the writer has ended, collects what is left.
  pass();
  std::map<std::string, int64_t> last;
  // A walk after the writing gives each name's final sequence. Names that were never drawn are in
  // neither map.
  for (const auto& [n, seq] : AboveByWalk(*s, 0)) last[n] = seq;
  EXPECT_EQ(seen, last);
}

struct Rec {
  DeviceID device;
  protocol::Vector version;
  int64_t marker;  // the record's size: tells which record a walk delivered
  bool deleted = false;
  // Decides between concurrent versions: in the last case the remote record with 2000 wins over
  // the local one with 1000.
  int64_t modified = 1000;
};

struct NeedCase {
  // Shown through SCOPED_TRACE, so a failure names its case.
  std::string what;
  std::vector<Rec> records;        // stored in this order
  std::vector<int64_t> delivered;  // markers WithNeed(local) delivers for the one file
};

TEST(Need, Rule) {
  // In the first case both versions are equal and B, stored after A, becomes the head, so marker
  // 11 is delivered and not 10. Deletions differ by what is held: one never held locally is not
  // needed, but one that outdates a local record is. In the dominating case the local {1: 1, 9: 1}
  // contains A's {1: 1] and adds to it, so it heads the list itself.
  const NeedCase cases[] = {
      {"missing, live global: the head's record",
       {{A, Vec({{1, 1}}), 10}, {B, Vec({{1, 1}}), 11}},
       {11}},
      {"missing, deleted global: not needed", {{A, Vec({{1, 1}}), 10, true}}, {}},
      {"lagging behind a deletion: needed",
       {{LocalDeviceID, Vec({{1, 1}}), 1}, {A, Vec({{1, 2}}), 10, true}},
       {10}},
      {"equal to global: not needed",
       {{LocalDeviceID, Vec({{1, 1}}), 1}, {A, Vec({{1, 1}}), 10}},
       {}},
      {"dominates global: not needed",
       {{A, Vec({{1, 1}}), 10}, {LocalDeviceID, Vec({{1, 1}, {9, 1}}), 1}},
       {}},
      {"behind global: needed", {{LocalDeviceID, Vec({{1, 1}}), 1}, {A, Vec({{1, 2}}), 10}}, {10}},
      {"concurrent and lost: needed",
       {{LocalDeviceID, Vec({{9, 1}}), 1, false, 1000}, {A, Vec({{1, 1}}), 10, false, 2000}},
       {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store for each case, since all of them use the same folder and file name.
    TempStore st;
    auto s = NewFileSet("f", st.db());
    for (const auto& r : c.records) {
      FileInfo f = File("x", r.version, r.marker);
      f.Deleted = r.deleted;
      f.ModifiedS = r.modified;
      Update(*s, r.device, {f});
    }
    std::vector<int64_t> got;
    EXPECT_FALSE(s->WithNeedTruncated(LocalDeviceID, [&](const FileIntf& f) {
      // Every record in a case is named "x", so the size is what tells them apart.
      got.push_back(f.AsTruncated()->Size);
      return true;
    }));
    EXPECT_EQ(got, c.delivered);
  }
}

// Records and a list written straight into the store: heads whose records are invalid cannot
// arise through the writers, only through a damaged or older store.
void StoreRaw(TempStore& st, const std::vector<std::pair<DeviceID, FileInfo>>& recs) {
  // The entries keep the order of recs, so the first becomes the head whatever its version is. The
  // list is stored under the first record's name: recs must not be empty, and all its records must
  // share that name.
  VersionList vl;
  for (const auto& [d, f] : recs) {
    ASSERT_TRUE(st->store()
                    ->Put(leveldb::WriteOptions(), st->deviceKey("f", d, f.Name), mustMarshal(f))
                    .ok());
    // An entry holds just a version and a device, so the list does not tell that a record is
    // invalid. A reader finds that out only by loading the record.
    vl.Versions.push_back({f.Version, std::string(d.bytes().begin(), d.bytes().end())});
  }
  ASSERT_TRUE(
      st->store()
          ->Put(leveldb::WriteOptions(), st->globalKey("f", recs[0].second.Name), vl.Marshal())
          .ok());
}

TEST(Need, InvalidHeadsArePassedOver) {
  TempStore st;
  FileInfo inv = File("x", Vec({{1, 1}}), 1);
  inv.Invalid = true;
  FileInfo valid = File("x", Vec({{1, 1}}), 3);
  // All three entries have the head's version, so the search may go past A and B and deliver C's
  // record, known by its size of 3.
  StoreRaw(st, {{A, inv}, {B, inv}, {C, valid}});
  FileInfo y_inv = File("y", Vec({{1, 1}}), 5);
  y_inv.Invalid = true;
  // The empty version differs from the head's {1: 1}. Delivering this record would hand out an
  // older version as if it were the global one.
  FileInfo y_older = File("y", {}, 6);
  StoreRaw(st, {{A, y_inv}, {B, y_older}});
  std::vector<std::pair<std::string, int64_t>> got;
  // Asked of the store itself, without opening a file set, because opening one checks the folder's
  // lists first.
  st->withNeed("f", LocalDeviceID, true, [&](const FileIntf& f) {
    got.emplace_back(f.FileName(), f.FileSize());
    return true;
  });
  // x: C's record; y: the only valid record holds an older version, so nothing.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"x", 3}}));
}

// A version list written byte by byte: entries of a version and a device, and trailing bytes.
std::string ListEntry(std::string_view version, const DeviceID& d) {
  // Lengths are written as one byte, which as a varint holds up to 127. A six-byte version gives 2
  // + 6 + 2 + 32 = 42 bytes for the entry, and 0x20 is the 32 bytes of the device ID.
  std::string fv = "\x0a" + std::string(1, char(version.size())) + std::string(version) +
                   "\x12\x20" + std::string(d.bytes().begin(), d.bytes().end());
  return "\x0a" + std::string(1, char(fv.size())) + fv;
}

TEST(Need, ListsAreReadWholeWhereTheirBytesAreUnusual) {
  const std::string v11 = "\x0a\x04\x08\x01\x10\x01";  // {1: 1}
  const std::string v12 = "\x0a\x04\x08\x01\x10\x02";  // {1: 2}
  // {1: 2} with an unknown field in its counter: the same version in other bytes.
  const std::string v12_extra = "\x0a\x06\x08\x01\x10\x02\x18\x05";
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> needed;  // or a damage error when empty and damaged is set
    bool damaged = false;
  };
  // The first case shows that a device's first entry decides, even if a later one matches the
  // head. The second needs versions compared by value, not by bytes. The last two need the list
  // read to its end after the device is found: a stray byte is damage, a four-byte device ID is
  // not. That ID's entry is built with an explicit length of 10 because it contains a zero byte,
  // and its literal is split so that "abcd" is not read as part of the hex escape.
  const Case cases[] = {
      {"the device's first entry is older than the head, a later one equal: needed",
       ListEntry(v12, A) + ListEntry(v11, LocalDeviceID) + ListEntry(v12, LocalDeviceID),
       {"x"}},
      {"equal version in other bytes: not needed",
       ListEntry(v12_extra, A) + ListEntry(v12, LocalDeviceID),
       {}},
      {"held at the head's bytes but the list is broken after it: damage",
       ListEntry(v12, A) + ListEntry(v12, LocalDeviceID) + "\xff",
       {},
       true},
      {"held at the head's bytes but a device ID is short: not needed, as decoded",
       ListEntry(v12, A) + ListEntry(v12, LocalDeviceID) +
           std::string("\x0a\x08\x0a\x00\x12\x04"
                       "abcd",
                       10),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempStore st;
    auto s = NewFileSet("f", st.db());
    ASSERT_TRUE(st->store()
                    ->Put(leveldb::WriteOptions(), st->deviceKey("f", A, "x"),
                          mustMarshal(File("x", Vec({{1, 2}}), 7)))
                    .ok());
    // Put in after the file set was opened, since opening would check the list and could rewrite
    // it before the query reads it.
    ASSERT_TRUE(st->store()->Put(leveldb::WriteOptions(), st->globalKey("f", "x"), c.list).ok());
    st->forgetLocalNeeds();  // the list was written past the writers that count needs
    std::vector<std::string> got;
    Error err = s->WithNeedTruncated(LocalDeviceID, [&](const FileIntf& f) {
      got.push_back(f.FileName());
      return true;
    });
    EXPECT_EQ(IsDamaged(err), c.damaged) << err.message();
    EXPECT_EQ(got, c.needed);
  }
}

// The local need count against a fresh count of the lists after every kind of change, and the
// walk it lets return at once against what the walk must yield.
TEST(LocalNeeds, TheCountFollowsEveryChangeOfTheLists) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  FileInfo invalid = File("x", Vec({{1, 2}}));
  invalid.Invalid = true;
  FileInfo gone = File("y", Vec({{2, 1}}));
  gone.Deleted = true;
  FileInfo losing = File("z", Vec({{1, 1}}));  // local, older than A's concurrent version
  FileInfo winning = File("z", Vec({{2, 1}}));
  winning.ModifiedS = 2000;
  FileInfo local_wins = File("w", Vec({{1, 1}}));
  local_wins.ModifiedS = 3000;
  const DeviceID L = LocalDeviceID;
  struct Step {
    const char* what;
    DeviceID device;
    bool replace;
    std::vector<FileInfo> files;
    // Can be larger than the number of names yielded: a deletion this device never held is
    // counted, but the walk passes over it. Only a count of 0 therefore says that the walk has
    // nothing to deliver.
    int64_t count;
    std::vector<std::string> needed;
  };
  // Each step builds on the state the earlier ones left, so the order matters. When the local list
  // is emptied, for example, B still holds w and the deletion of y: the count is 2, but w alone is
  // yielded.
  const std::vector<Step> steps = {
      {"a remote file", A, false, {File("x", Vec({{1, 1}}))}, 1, {"x"}},
      {"held at its version", L, false, {File("x", Vec({{1, 1}}))}, 0, {}},
      {"a newer remote version", A, false, {File("x", Vec({{1, 2}}))}, 1, {"x"}},
      {"held as invalid", L, false, {invalid}, 1, {"x"}},
      {"held at the newer version", L, false, {File("x", Vec({{1, 2}}))}, 0, {}},
      {"a newer local version", L, false, {File("x", Vec({{1, 3}}))}, 0, {}},
      {"a deletion never held: counted, never yielded", B, false, {gone}, 1, {}},
      {"the deletion held", L, false, {gone}, 0, {}},
      {"a local file", L, false, {losing}, 0, {}},
      {"a concurrent version wins over it", A, false, {winning}, 1, {"z"}},
      {"a local file", L, false, {local_wins}, 1, {"z"}},
      {"it wins over a concurrent version", B, false, {File("w", Vec({{3, 1}}))}, 1, {"z"}},
      {"the winning device dropped", A, true, {}, 0, {}},
      // x's list goes with the local record; y's deletion counts, unyielded.
      {"the local list emptied", L, true, {}, 2, {"w"}},
      {"the local list back", L, true, {File("x", Vec({{1, 3}})), gone, losing, local_wins}, 0, {}},
      {"a remote list replaced", B, true, {File("v", Vec({{3, 1}}))}, 1, {"v"}},
  };
  EXPECT_EQ(testing::CheckLocalNeeds(*st.db(), "f"), "");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The steps are const, while Update and Replace need a list they may change.
    std::vector<FileInfo> files = step.files;
    ASSERT_FALSE(step.replace ? s->Replace(step.device, files) : s->Update(step.device, files));
    EXPECT_EQ(testing::CheckLocalNeeds(*st.db(), "f"), "");
    EXPECT_EQ(st->localNeedCount("f"), step.count);
    EXPECT_EQ(Names([&](const Iterator& fn) { EXPECT_FALSE(s->WithNeedTruncated(L, fn)); }),
              step.needed);
  }
  ASSERT_FALSE(DropFolder(st.db(), "f"));
  // Dropping the folder leaves a known count of 0, not an unknown one.
  EXPECT_EQ(st->localNeedCount("f"), 0);
  EXPECT_EQ(testing::CheckLocalNeeds(*st.db(), "f"), "");
}

// Opening a folder counts its lists anew: after a reopen, and after the check of the lists
// took out the entries of records that went missing.
TEST(LocalNeeds, OpeningTheFolderCountsItsCheckedLists) {
  TempStore st;
  {
    auto s = NewFileSet("f", st.db());
    Update(*s, A, {File("a", Vec({{1, 1}})), File("b", Vec({{1, 1}})), File("c", Vec({{1, 1}}))});
    Update(*s, LocalDeviceID, {File("a", Vec({{1, 1}})), File("b", Vec({{1, 1}}))});
  }
  // a and b are held at A's version, which leaves c.
  EXPECT_EQ(st->localNeedCount("f"), 1);
  st.Reopen();
  EXPECT_EQ(st->localNeedCount("f"), std::nullopt) << "not known before the lists are checked";
  auto s = NewFileSet("f", st.db());
  EXPECT_EQ(st->localNeedCount("f"), 1);

  // Records gone behind the store's back (a repaired store): the local one of a, whose list
  // then lacks the local device, and then the only one of c, whose list goes.
  auto lose = [&](const DeviceID& d, const char* name, int64_t count,
                  std::vector<std::string> needed) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(st->store()->Delete(leveldb::WriteOptions(), st->deviceKey("f", d, name)).ok());
    s = NewFileSet("f", st.db());
    EXPECT_EQ(testing::CheckLocalNeeds(*st.db(), "f"), "");
    EXPECT_EQ(st->localNeedCount("f"), count);
    EXPECT_EQ(
        Names([&](const Iterator& fn) { EXPECT_FALSE(s->WithNeedTruncated(LocalDeviceID, fn)); }),
        needed);
  };
  // a is now held by A alone and joins c, which was already needed.
  lose(LocalDeviceID, "a", 2, {"a", "c"});
  // With A's record gone c has no holder left, so it is no longer needed and a remains.
  lose(A, "c", 1, {"a"});
}

TEST(Queries, BrokenListsAreErrorsOfTheFolder) {
  auto all = [](const FileIntf&) { return true; };

  TempStore st;
  auto s = NewFileSet("f", st.db());
  ASSERT_TRUE(st->store()->Put(leveldb::WriteOptions(), st->globalKey("f", "empty"), "").ok());
  // A known count of 0 would let WithNeed return at once, without reading the broken list.
  // Forgetting the count makes it walk.
  st->forgetLocalNeeds();
  // A lookup cannot return an error, so it gives nothing and leaves the error in Err(); the walks
  // return theirs directly.
  EXPECT_EQ(s->GetGlobal("empty"), std::nullopt);
  EXPECT_EQ(s->Err().message(), "no versions?: index database damaged");
  EXPECT_TRUE(IsDamaged(s->Err()));
  EXPECT_EQ(s->WithGlobal(all).message(), "no versions?: index database damaged");
  EXPECT_EQ(s->WithNeed(LocalDeviceID, all).message(), "no versions?: index database damaged");
  EXPECT_TRUE(IsDamaged(st->Damage()));

  TempStore st2;
  auto s2 = NewFileSet("f", st2.db());
  Update(*s2, A, {File("x", Vec({{1, 1}}))});
  // The list is intact but the record it points to cannot be decoded, so the walk fails when it
  // loads the record.
  ASSERT_TRUE(st2->store()->Put(leveldb::WriteOptions(), st2->deviceKey("f", A, "x"), "\x07").ok());
  EXPECT_TRUE(IsDamaged(s2->WithGlobal(all)));
  EXPECT_EQ(s2->Get(A, "x"), std::nullopt);
  ASSERT_TRUE(st2->store()->Delete(leveldb::WriteOptions(), st2->deviceKey("f", A, "x")).ok());
  // Here the record is gone while the list still names it. The walk reports this as an error and
  // does not skip the entry.
  EXPECT_THAT(s2->WithGlobalTruncated(all).message(), ::testing::HasSubstr("NotFound"));
  // A new file set repairs the list.
  auto repaired = NewFileSet("f", st2.db());
  EXPECT_FALSE(repaired->Err());
  EXPECT_FALSE(repaired->WithGlobal(all));
}

TEST(Availability, LeadingEntriesWithTheGlobalVersion) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  Update(*s, A, {File("x", Vec({{1, 2}}))});
  Update(*s, B, {File("x", Vec({{1, 2}}))});
  Update(*s, C, {File("x", Vec({{1, 1}}))});
  // B wrote the same version after A and stands ahead of it. C's {1: 1} is older than the global
  // {1: 2}, so C cannot supply the file and is left out.
  EXPECT_THAT(s->Availability("x"), ElementsAre(B, A));
  EXPECT_THAT(s->Availability("missing"), IsEmpty());
  Update(*s, LocalDeviceID, {File("x", Vec({{1, 2}}))});
  EXPECT_THAT(s->Availability("x"), ElementsAre(LocalDeviceID, B, A));
}

TEST(GetGlobal, HeadRecordOrNothing) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  Update(*s, A, {File("x", Vec({{1, 1}}), 10)});
  Update(*s, B, {File("x", Vec({{1, 2}}), 20)});
  // B's {1: 2} is newer than A's {1: 1}, so its record is the global one, while A's own record can
  // still be read by device.
  EXPECT_EQ(s->GetGlobal("x")->Size, 20);
  EXPECT_EQ(s->GetGlobalTruncated("x")->Size, 20);
  EXPECT_EQ(s->GetGlobal("y"), std::nullopt);
  EXPECT_EQ(s->Get(A, "x")->Size, 10);
  EXPECT_EQ(s->Get(C, "x"), std::nullopt);
}

TEST(GetTruncated, TheDevicesRecordOfExactlyTheNameWithoutBlocks) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  FileInfo a = File("a", Vec({{1, 3}}), 1 << 17);
  a.Blocks.push_back({0, 1 << 17, std::vector<uint8_t>(32, 7)});
  a.Permissions = 0640;
  // The neighbours share the first byte of "a", so a lookup that matched by prefix could land on
  // the wrong record. The accented name is stored in composed form.
  Update(*s, LocalDeviceID,
         {a, File("a/b", Vec({{1, 1}})), File("a.txt", Vec({{1, 1}})), File("ab", Vec({{1, 1}})),
          File("caf\u00e9", Vec({{1, 1}}))});
  Update(*s, A, {File("only-remote", Vec({{1, 1}}))});

  auto got = s->GetTruncated(LocalDeviceID, "a");
  ASSERT_TRUE(got);
  auto full = s->Get(LocalDeviceID, "a");
  ASSERT_TRUE(full);
  EXPECT_EQ(got->Name, "a");
  EXPECT_EQ(got->Size, 1 << 17);
  EXPECT_EQ(got->Permissions, 0640u);
  // The sequence was given by the store on writing, so it is compared with the full record and not
  // with the input.
  EXPECT_EQ(got->Sequence, full->Sequence);
  EXPECT_TRUE(got->Version.Equal(full->Version));
  // Names found, in the stored form, or nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "a.txt"},   {"cafe\u0301", "caf\u00e9"}, {"a/", nullptr},
      {"missing", nullptr}, {"only-remote", nullptr},
  };
  // The decomposed spelling finds the composed name. "a/" finds nothing although "a" and "a/b"
  // exist, and a file held only by A is not found for the local device.
  for (auto [name, want] : cases) {
    auto f = s->GetTruncated(LocalDeviceID, name);
    EXPECT_EQ(f ? f->Name : "(none)", want ? want : "(none)") << name;
  }
  // A name that is not there is an ordinary answer, not an error. This has to be checked before
  // the record is damaged below.
  EXPECT_FALSE(s->Err());

  testing::DamageRecord(*st.db(), "f", LocalDeviceID, "ab");
  EXPECT_EQ(s->GetTruncated(LocalDeviceID, "ab"), std::nullopt);
  EXPECT_TRUE(IsDamaged(s->Err()));
}

TEST(CheckGlobals, RepairsListsAndRebuildsCounts) {
  TempStore st;
  {
    auto s = NewFileSet("f", st.db());
    Update(*s, A,
           {File("gone-head", Vec({{1, 2}}), 10), File("all-gone", Vec({{1, 1}}), 1),
            File("intact", Vec({{1, 1}}), 100)});
    Update(*s, B, {File("gone-head", Vec({{1, 1}}), 20)});
  }
  // Deletes records but leaves the lists naming them: "gone-head" keeps B's older record,
  // "all-gone" keeps none.
  for (auto [d, name] : {std::pair{A, "gone-head"}, std::pair{A, "all-gone"}}) {
    ASSERT_TRUE(st->store()->Delete(leveldb::WriteOptions(), st->deviceKey("f", d, name)).ok());
  }
  // Taken before the folder is opened again, to show below that the check leaves a sound list's
  // bytes as they were.
  auto intact = testing::Dump(*st.db())[st->globalKey("f", "intact")];
  // A stored list without entries (only a damaged store has one) would stop every walk.
  ASSERT_TRUE(st->store()->Put(leveldb::WriteOptions(), st->globalKey("f", "empty"), "").ok());

  auto s = NewFileSet("f", st.db());
  auto gone_head = testing::ReadList(*st.db(), "f", "gone-head");
  ASSERT_EQ(gone_head.Versions.size(), 1u);
  // B's entry has moved up to be the head.
  EXPECT_EQ(gone_head.Versions[0].Device, std::string(32, '\xB2'));
  std::string v;
  EXPECT_TRUE(st->Get(st->globalKey("f", "all-gone"), &v).IsNotFound());
  EXPECT_TRUE(st->Get(st->globalKey("f", "empty"), &v).IsNotFound());
  EXPECT_EQ(testing::Dump(*st.db())[st->globalKey("f", "intact")], intact);
  // Two files remain: B's "gone-head" with 20 bytes and "intact" with 100.
  EXPECT_EQ(s->GlobalSize(), (Counts{2, 0, 0, 0, 120}));
  EXPECT_THAT(testing::CheckInvariants(*st.db(), "f"), IsEmpty());
}

TEST(Replace, EmptyListForgetsTheDevice) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  Update(*s, A, {File("a", Vec({{1, 1}}), 10), File("b", Vec({{1, 1}}), 20)});
  Update(*s, B, {File("a", Vec({{1, 1}}), 10)});
  EXPECT_EQ(s->GlobalSize(), (Counts{2, 0, 0, 0, 30}));
  Replace(*s, A, {});
  EXPECT_EQ(s->Get(A, "a"), std::nullopt);
  // a stays in the global list through B with its 10 bytes; b had no other holder and goes, taking
  // its 20 with it.
  EXPECT_EQ(s->GlobalSize(), (Counts{1, 0, 0, 0, 10}));
  EXPECT_THAT(s->Availability("a"), ElementsAre(B));
  EXPECT_THAT(s->Availability("b"), IsEmpty());
  EXPECT_THAT(testing::CheckInvariants(*st.db(), "f"), IsEmpty());
}

TEST(Replace, UnchangedWritesNothingAndInvalidFlipsMoveTheList) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  Replace(*s, A, {File("a", Vec({{1, 1}}), 10)});
  int64_t committed = st->Committed();
  // Only the size differs. With the version and the invalid flag unchanged the record counts as
  // unchanged, so nothing is committed and the stored size stays 10.
  FileInfo changed_but_same_version = File("a", Vec({{1, 1}}), 999);
  Replace(*s, A, {changed_but_same_version});
  EXPECT_EQ(st->Committed(), committed);
  EXPECT_EQ(s->Get(A, "a")->Size, 10);

  FileInfo invalid = File("a", Vec({{1, 1}}), 10);
  // The version is the same again, but a changed flag is enough to have the record written. An
  // invalid record cannot supply the file, so A leaves the list and the global counts drop to
  // zero; the next Replace reverses both.
  invalid.Invalid = true;
  Replace(*s, A, {invalid});
  EXPECT_TRUE(s->Get(A, "a")->Invalid);
  EXPECT_THAT(s->Availability("a"), IsEmpty());
  EXPECT_EQ(s->GlobalSize(), Counts{});
  Replace(*s, A, {File("a", Vec({{1, 1}}), 10)});
  EXPECT_THAT(s->Availability("a"), ElementsAre(A));
  EXPECT_EQ(s->GlobalSize(), (Counts{1, 0, 0, 0, 10}));
}

TEST(Replace, LocalCountsFollowTheList) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  FileInfo dir = File("d", Vec({{1, 1}}));
  dir.Type = protocol::FileInfoTypeDirectory;
  Replace(*s, LocalDeviceID, {File("a", Vec({{1, 1}}), 10), File("b", Vec({{1, 1}}), 20), dir});
  // Two files and one directory. The directory adds 128 bytes, so the total is 10 + 20 + 128 =
  // 158, and 138 once b is dropped.
  EXPECT_EQ(s->LocalSize(), (Counts{2, 1, 0, 0, 158}));
  Replace(*s, LocalDeviceID, {File("a", Vec({{1, 1}}), 10), dir});
  EXPECT_EQ(s->LocalSize(), (Counts{1, 1, 0, 0, 138}));
  EXPECT_EQ(s->GlobalSize(), (Counts{1, 1, 0, 0, 138}));
}

TEST(Replace, DuplicateNamesKeepTheLast) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  std::vector<FileInfo> list = {File("a", Vec({{1, 1}}), 1), File("b", Vec({{1, 1}}), 2),
                                File("a", Vec({{1, 2}}), 3)};
  EXPECT_FALSE(s->Replace(LocalDeviceID, list));
  // The earlier "a" has been taken out of the caller's own vector.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(s->Get(LocalDeviceID, "a")->Size, 3);
  // 3 for the last "a" plus 2 for "b". Had the first "a" been counted too, there would be three
  // files and 6 bytes.
  EXPECT_EQ(s->LocalSize(), (Counts{2, 0, 0, 0, 5}));
  EXPECT_EQ(s->GlobalSize(), (Counts{2, 0, 0, 0, 5}));

  std::vector<FileInfo> update = {File("c", Vec({{1, 1}}), 10), File("c", Vec({{1, 2}}), 20)};
  EXPECT_FALSE(s->Update(A, update));
  EXPECT_EQ(s->Get(A, "c")->Size, 20);
  // c counts once, with its last size: 5 + 20 = 25.
  EXPECT_EQ(s->GlobalSize(), (Counts{3, 0, 0, 0, 25}));
  EXPECT_THAT(testing::CheckInvariants(*st.db(), "f"), IsEmpty());
  // A new file set counts from the stored records, so running counts that had drifted would differ
  // from its own.
  auto fresh = NewFileSet("f", st.db());
  EXPECT_EQ(fresh->GlobalSize(), s->GlobalSize());
  EXPECT_EQ(fresh->LocalSize(), s->LocalSize());
}

// The "Dropping invalid filename" lines, collected for the whole test program (a handler
// cannot be taken off the logger again, so it must not refer to a test's locals).
std::vector<std::string>& DroppedLines() {
  // Being static, the vector outlives the tests and the handler can use it without a capture. The
  // handler is added on the first call, so a test must call this before it opens the folder whose
  // lines it wants.
  static std::vector<std::string> lines;
  static bool added = [] {
    logger::DefaultLogger().AddHandler(logger::LevelInfo,
                                       [](logger::LogLevel, const std::string& m) {
                                         if (m.starts_with("Dropping invalid filename"))
                                           lines.push_back(m);
                                       });
    return true;
  }();
  (void)added;
  return lines;
}

TEST(Load, UnusableNamesAreDroppedOnce) {
  TempStore st;
  {
    auto s = NewFileSet("f", st.db());
    Update(*s, A, {File("ok", Vec({{1, 1}}), 1)});
  }
  {
    // The name is written through a transaction of its own, below the file set: first the record,
    // then its list entry. The size changes go into a tracker that is thrown away.
    readWriteTransaction t(&Of(*st.db()));
    FileInfo dot = File(".", Vec({{1, 1}}), 50);
    t.insertFile("f", A, dot);
    sizeTracker ignored;
    t.updateGlobal("f", A, dot, &ignored);
    t.close();
  }
  std::vector<std::string>& lines = DroppedLines();
  // The vector is shared by the whole program and may hold lines from other tests.
  lines.clear();
  auto s = NewFileSet("f", st.db());
  EXPECT_THAT(lines, ElementsAre("Dropping invalid filename \".\" from database"));
  EXPECT_EQ(s->Get(A, "."), std::nullopt);
  EXPECT_THAT(s->Availability("."), IsEmpty());
  // Only "ok" with its 1 byte is counted; the 50 of the dropped record are not.
  EXPECT_EQ(s->GlobalSize(), (Counts{1, 0, 0, 0, 1}));
  lines.clear();
  // The first opening removed the record, so the second finds nothing to drop and logs nothing.
  auto again = NewFileSet("f", st.db());
  EXPECT_THAT(lines, IsEmpty());
}

// Several devices holding the same unusable name: each drop must see the list as the one
// before left it, or an entry for an already deleted record is written back.
TEST(Load, UnusableNameHeldByTwoDevicesLeavesNoDanglingEntry) {
  TempStore st;
  {
    auto s = NewFileSet("f", st.db());
    Update(*s, A, {File("ok", Vec({{1, 1}}), 1)});
  }
  for (const DeviceID& d : {A, B}) {
    readWriteTransaction t(&Of(*st.db()));
    FileInfo dot = File(".", Vec({{1, 1}}), 50);
    t.insertFile("f", d, dot);
    sizeTracker ignored;
    t.updateGlobal("f", d, dot, &ignored);
    t.close();
  }
  // Confirms the starting point: both devices are in one list, so two drops must edit it in turn.
  EXPECT_THAT(testing::ReadList(*st.db(), "f", ".").Versions, ::testing::SizeIs(2));
  auto s = NewFileSet("f", st.db());
  EXPECT_THAT(testing::CheckInvariants(*st.db(), "f"), IsEmpty());
  std::string v;
  EXPECT_TRUE(st->Get(st->globalKey("f", "."), &v).IsNotFound());
  EXPECT_EQ(s->GlobalSize(), (Counts{1, 0, 0, 0, 1}));
  // An entry left for a deleted record would make this walk fail, not just add a name.
  EXPECT_THAT(Names([&](const Iterator& fn) { EXPECT_FALSE(s->WithGlobal(fn)); }), ElementsAre("ok"));
  EXPECT_EQ(s->GetGlobal("."), std::nullopt);
}

TEST(IndexIDs, StoredReadAndDropped) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  // 0 means that no index ID is known for the device.
  EXPECT_EQ(s->IndexID(A), 0u);
  // Four bytes where an ID takes eight: the value is read as unknown, not as a number.
  ASSERT_TRUE(st->store()->Put(leveldb::WriteOptions(), st->indexIDKey(A, "f"), "four").ok());
  EXPECT_EQ(s->IndexID(A), 0u);
  EXPECT_FALSE(s->SetIndexID(A, 0x0102030405060708));
  // Stored as eight bytes, most significant first.
  EXPECT_EQ(testing::Dump(*st.db())[st->indexIDKey(A, "f")], "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(s->IndexID(A), 0x0102030405060708u);

  // The local ID is created when first asked for and then kept, so asking again gives the same
  // one.
  protocol::IndexID local = s->IndexID(LocalDeviceID);
  EXPECT_NE(local, 0u);
  EXPECT_EQ(s->IndexID(LocalDeviceID), local);
  EXPECT_FALSE(st->DropDeltaIndexIDs());
  // A remote ID is simply forgotten, whereas the local one is made anew on the next request and
  // must differ from the old.
  EXPECT_EQ(s->IndexID(A), 0u);
  protocol::IndexID renewed = s->IndexID(LocalDeviceID);
  EXPECT_NE(renewed, 0u);
  EXPECT_NE(renewed, local);
  // The local ID is the store's own to create, so setting it from outside panics.
  EXPECT_THROW((void)s->SetIndexID(LocalDeviceID, 1), PanicError);
}

TEST(Folders, ListAndDrop) {
  TempStore st;
  // Opened before "a", so the order in ListFolders must come from the store.
  auto b = NewFileSet("b", st.db());
  auto a = NewFileSet("a", st.db());
  FileInfo f = File("x", Vec({{1, 1}}), 1);
  // Both folders hold a block with the same hash, so the block lookup below can tell whether the
  // entries of "a" alone were removed.
  f.Blocks = {{0, 1, std::vector<uint8_t>(32, 7)}};
  Update(*b, LocalDeviceID, {f});
  Update(*a, LocalDeviceID, {f});
  Update(*a, A, {f});
  a->MtimeDB()->PutBytes("x", "mtime");
  b->MtimeDB()->PutBytes("x", "mtime");
  ASSERT_FALSE(a->SetIndexID(A, 5));
  protocol::IndexID local_before = a->IndexID(LocalDeviceID);
  protocol::IndexID other_before = b->IndexID(LocalDeviceID);
  EXPECT_THAT(*st->ListFolders(), ElementsAre("a", "b"));

  ASSERT_FALSE(DropFolder(st.db(), "a"));
  EXPECT_THAT(*st->ListFolders(), ElementsAre("b"));
  auto fresh = NewFileSet("a", st.db());
  EXPECT_EQ(fresh->GlobalSize(), Counts{});
  EXPECT_EQ(fresh->LocalSize(), Counts{});
  EXPECT_EQ(fresh->Sequence(LocalDeviceID), 0);
  EXPECT_EQ(fresh->Sequence(A), 0);
  EXPECT_EQ(fresh->MtimeDB()->Bytes("x"), std::nullopt);
  EXPECT_EQ(fresh->IndexID(A), 5u);  // remote index IDs stay
  // The local sequence starts over, so the local index ID is new: a peer that remembered
  // the old one would skip the new records numbered from 1 again.
  protocol::IndexID local_after = fresh->IndexID(LocalDeviceID);
  EXPECT_NE(local_after, 0u);
  EXPECT_NE(local_after, local_before);
  EXPECT_EQ(b->IndexID(LocalDeviceID), other_before);
  BlockFinder finder(st.db());
  std::vector<std::string> found;
  // "a" is asked for first, so a block entry left over from it would show up in the result.
  finder.Iterate({"a", "b"}, f.Blocks[0].Hash,
                 [&](std::string_view folder, std::string_view, int32_t) {
                   found.emplace_back(folder);
                   return false;
                 });
  EXPECT_THAT(found, ElementsAre("b"));
  // The other folder is whole.
  EXPECT_EQ(b->MtimeDB()->Bytes("x"), "mtime");
  EXPECT_EQ(b->GlobalSize(), (Counts{1, 0, 0, 0, 1}));
  EXPECT_THAT(testing::CheckInvariants(*st.db(), "b"), IsEmpty());
}

}  // namespace
}  // namespace qm::db
