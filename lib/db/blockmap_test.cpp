/*
 * Checks the block map and its finder against temporary stores, reading the entries back through
 * BlockFinder. WithBlocks builds records from one-byte hash numbers and Places gathers the
 * finder's answers, so an expectation reads as folder, file and block index. The fixture's tests
 * write through BlockMap directly, while the table of record changes goes through a file set and
 * also counts committed operations. An Error tests true when it holds a failure, hence the
 * ASSERT_FALSE around writes.
 */
#include "db/blockmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/set.h"
#include "db/testing.h"
#include "logger/logger.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using protocol::FileInfo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempStore;

// A full 32-byte hash made of one repeated byte, since the finder expects keys with a hash of that
// length.
std::vector<uint8_t> H(uint8_t b) { return std::vector<uint8_t>(32, b); }

FileInfo WithBlocks(std::string name, std::initializer_list<uint8_t> hashes) {
  FileInfo f = testing::File(std::move(name), testing::Vec({{1, 1}}));
  int64_t off = 0;
  for (uint8_t h : hashes) {
    // Offsets advance by a full block, so the position in the list is the index that the map
    // stores.
    f.Blocks.push_back({off, protocol::kBlockSize, H(h)});
    off += protocol::kBlockSize;
  }
  return f;
}

using Place = std::tuple<std::string, std::string, int32_t>;

BlockFinder finder_of(const TempStore& s) { return BlockFinder(s.db()); }

std::vector<Place> Places(const BlockFinder& finder, const std::vector<std::string>& folders,
                          uint8_t hash) {
  std::vector<Place> out;
  finder.Iterate(folders, H(hash), [&](std::string_view folder, std::string_view file, int32_t i) {
    out.emplace_back(folder, file, i);
    // Returning false keeps the search going, so the places are all collected, in the finder's
    // order.
    return false;
  });
  return out;
}

// The first test of the program: nothing of the package has run yet.
TEST(Facility, RegisteredWhenTheProgramStarts) {
  EXPECT_TRUE(logger::DefaultLogger().Facilities().contains("db"));
}

// finder_ is built from s_, so s_ must stay declared ahead of it: members are initialized in the
// order of their declaration.
class BlockMapTest : public ::testing::Test {
 protected:
  BlockMap Map(const std::string& folder) { return BlockMap(s_.db(), s_->folderIdx().ID(folder)); }
  TempStore s_;
  BlockFinder finder_{s_.db()};
};

// Blocks 1 and 2 of "f" have the same hash and so the same key; the second put leaves index 2.
TEST_F(BlockMapTest, OneEntryPerDistinctHashKeepingTheLastIndex) {
  ASSERT_FALSE(Map("a").Add({WithBlocks("f", {1, 2, 2})}));
  EXPECT_THAT(Places(finder_, {"a"}, 1), ElementsAre(Place{"a", "f", 0}));
  EXPECT_THAT(Places(finder_, {"a"}, 2), ElementsAre(Place{"a", "f", 2}));
}

TEST_F(BlockMapTest, AddSkipsWhatHasNoUsableData) {
  FileInfo deleted = WithBlocks("deleted", {1});
  deleted.Deleted = true;
  FileInfo invalid = WithBlocks("invalid", {1});
  invalid.Invalid = true;
  FileInfo dir = WithBlocks("dir", {1});
  dir.Type = protocol::FileInfoTypeDirectory;
  // A symlink is not a directory, so its blocks are entered like those of a plain file.
  FileInfo link = WithBlocks("link", {1});
  link.Type = protocol::FileInfoTypeSymlinkFile;
  ASSERT_FALSE(Map("a").Add({deleted, invalid, dir, link}));
  EXPECT_THAT(Places(finder_, {"a"}, 1), ElementsAre(Place{"a", "link", 0}));
}

TEST_F(BlockMapTest, UpdateAndDiscard) {
  BlockMap m = Map("a");
  ASSERT_FALSE(m.Add({WithBlocks("x", {1, 2}), WithBlocks("y", {3})}));
  FileInfo gone = WithBlocks("x", {1, 2});
  gone.Deleted = true;
  // The deleted "x" lists its blocks, which is what lets Update find the keys to remove. "z" gains
  // an entry for hash 3 beside that of "y", because the file name is part of the key.
  ASSERT_FALSE(m.Update({gone, WithBlocks("z", {3})}));
  EXPECT_THAT(Places(finder_, {"a"}, 1), IsEmpty());
  EXPECT_THAT(Places(finder_, {"a"}, 3), ElementsAre(Place{"a", "y", 0}, Place{"a", "z", 0}));
  ASSERT_FALSE(m.Discard({WithBlocks("y", {3})}));
  EXPECT_THAT(Places(finder_, {"a"}, 3), ElementsAre(Place{"a", "z", 0}));
}

TEST_F(BlockMapTest, IterateGoesFolderByFolderAndStopsOnTrue) {
  ASSERT_FALSE(Map("b").Add({WithBlocks("b1", {7})}));
  // Added as "a2" then "a1", yet found the other way round, since the scan follows key order. In
  // "a1" hash 7 is the second block, hence index 1.
  ASSERT_FALSE(Map("a").Add({WithBlocks("a2", {7}), WithBlocks("a1", {9, 7})}));
  EXPECT_THAT(Places(finder_, {"a", "b"}, 7),
              ElementsAre(Place{"a", "a1", 1}, Place{"a", "a2", 0}, Place{"b", "b1", 0}));
  int calls = 0;
  EXPECT_TRUE(finder_.Iterate({"a", "b"}, H(7), [&](std::string_view, std::string_view, int32_t) {
    calls++;
    return true;
  }));
  EXPECT_EQ(calls, 1);
  // Hash 9 exists only in folder "a", so the callback that would return true is not reached.
  EXPECT_FALSE(finder_.Iterate({"b", "unknown"}, H(9), [](auto, auto, auto) { return true; }));
}

TEST_F(BlockMapTest, FixMovesAnEntryToTheNewHash) {
  ASSERT_FALSE(Map("a").Add({WithBlocks("dir/caf\u00e9", {1, 2})}));
  // The name as a caller may hold it, decomposed; the entry is found under its stored form.
  ASSERT_FALSE(finder_.Fix("a", "dir/cafe\u0301", 1, H(2), H(5)));
  EXPECT_THAT(Places(finder_, {"a"}, 2), IsEmpty());
  EXPECT_THAT(Places(finder_, {"a"}, 5), ElementsAre(Place{"a", "dir/caf\u00e9", 1}));
}

// A local record replaced by another of the same name writes only the entries that differ,
// and leaves exactly the entries of the new record's blocks at their last index.
TEST(BlockMapFollowsRecords, ChangedRecordWritesOnlyTheEntriesThatDiffer) {
  // The kinds select which flag or type the record lambda sets on the record.
  enum Kind { kFile, kDeleted, kInvalid, kDirectory };
  struct Case {
    const char* what;
    Kind old_kind;
    std::vector<uint8_t> old_blocks;
    Kind new_kind;
    std::vector<uint8_t> new_blocks;
    // Expected block-map operations for the change, puts and deletes together.
    int64_t block_ops;
  };
  // Some counts traced: "repeated hash moves its last index" goes from 1 at 1 and 2 at 2 to 1 at 2
  // and 2 at 1, so two puts. "invalid, listing its blocks" deletes the two old entries and then
  // the two the new record lists, so four, although the keys are the same.
  const Case cases[] = {
      {"same blocks", kFile, {1, 2, 3}, kFile, {1, 2, 3}, 0},
      {"one block changed", kFile, {1, 2, 3}, kFile, {1, 9, 3}, 2},
      {"block appended", kFile, {1, 2}, kFile, {1, 2, 3}, 1},
      {"block cut off", kFile, {1, 2, 3}, kFile, {1, 2}, 1},
      {"blocks swapped", kFile, {1, 2}, kFile, {2, 1}, 2},
      {"repeated hash moves its last index", kFile, {1, 1, 2}, kFile, {1, 2, 1}, 2},
      {"repeated hash keeps its last index", kFile, {1, 1}, kFile, {7, 1}, 1},
      {"all blocks new", kFile, {1, 2}, kFile, {3, 4}, 4},
      {"emptied", kFile, {1, 2}, kFile, {}, 2},
      {"deleted", kFile, {1, 2}, kDeleted, {}, 2},
      {"back after deletion", kDeleted, {}, kFile, {1, 2}, 2},
      {"invalid, listing its blocks", kFile, {1, 2}, kInvalid, {1, 2}, 4},
      {"valid again", kInvalid, {1, 2}, kFile, {1, 2}, 4},
      {"now a directory", kFile, {1, 2}, kDirectory, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store for each case keeps entries and operation counts from carrying over.
    TempStore s;
    auto set = NewFileSet("a", s.db());
    // The name is fixed, so the second record replaces the first; its higher version makes it the
    // newer one.
    auto record = [](Kind kind, const std::vector<uint8_t>& hashes, uint64_t version) {
      FileInfo f = testing::File("dir/f", testing::Vec({{1, version}}));
      for (size_t i = 0; i < hashes.size(); i++) {
        f.Blocks.push_back({int64_t(i) * protocol::kBlockSize, protocol::kBlockSize, H(hashes[i])});
      }
      f.Deleted = kind == kDeleted;
      f.Invalid = kind == kInvalid;
      if (kind == kDirectory) f.Type = protocol::FileInfoTypeDirectory;
      return f;
    };
    // A neighbour sharing every hash: its entries must stay whatever happens to dir/f.
    std::vector<FileInfo> first = {record(c.old_kind, c.old_blocks, 1),
                                   WithBlocks("dir/g", {1, 2, 3, 7, 9})};
    ASSERT_FALSE(set->Update(protocol::LocalDeviceID, first));
    ASSERT_THAT(testing::CheckBlockMap(*s.db(), "a"), IsEmpty());
    // Taken after the first update, so that only the replacement is counted.
    const int64_t before = s.db()->Committed();
    std::vector<FileInfo> second = {record(c.new_kind, c.new_blocks, 2)};
    ASSERT_FALSE(set->Update(protocol::LocalDeviceID, second));
    // The record and its version list, then the block-map operations.
    EXPECT_EQ(s.db()->Committed() - before, 2 + c.block_ops);
    // Counting alone would miss a wrong key or index, so the entries are checked against the
    // records as well.
    EXPECT_THAT(testing::CheckBlockMap(*s.db(), "a"), IsEmpty());
    // Hash 7 is the fourth block of "dir/g", index 3. Contains is used because in one case "dir/f"
    // has a block with hash 7 too.
    EXPECT_THAT(Places(finder_of(s), {"a"}, 7), ::testing::Contains(Place{"a", "dir/g", 3}));
  }
}

// File name and hash are the same in both folders, so the folder number alone keeps the entries
// apart.
TEST_F(BlockMapTest, DropLeavesOtherFolders) {
  ASSERT_FALSE(Map("a").Add({WithBlocks("x", {1})}));
  ASSERT_FALSE(Map("b").Add({WithBlocks("x", {1})}));
  ASSERT_FALSE(Map("a").Drop());
  EXPECT_THAT(Places(finder_, {"a", "b"}, 1), ElementsAre(Place{"b", "x", 0}));
}

TEST_F(BlockMapTest, MalformedKeyIsDamageThatEndsTheSearch) {
  // 1 + 4 + 32 = 37 bytes, just the search prefix for H(1) with no file name after it, so the scan
  // meets this key and its length check fails.
  std::string prefix = std::string(1, '\x02') + std::string(4, '\0') + std::string(32, '\x01');
  // Gives "a" its folder number first; the four zero bytes in the key have to match it, or the
  // search would pass the key by.
  s_->folderIdx().ID("a");
  ASSERT_TRUE(s_->store()->Put(leveldb::WriteOptions(), prefix, "\0\0\0\0").ok());
  // The finder only reports that nothing was found; the cause shows up in the store's Damage.
  EXPECT_THAT(Places(finder_, {"a"}, 1), IsEmpty());
  EXPECT_TRUE(IsDamaged(s_->Damage()));
  EXPECT_THAT(s_->Damage().message(), HasSubstr("Incorrect key length"));
}

}  // namespace
}  // namespace qm::db
