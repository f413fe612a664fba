/*
 * Drives the record of which blocks a peer has announced for files it is still downloading, first
 * through append and forget updates and then through lookups by folder, name, version and block
 * index. Small builders turn a number into a version vector, so equal numbers give equal versions
 * and different numbers give versions that do not match. Later tests check the limits on announced
 * blocks and names, the making of forget updates from file records, and the use counter that picks
 * the least busy device.
 */
#include "model/downloadstate.h"

#include <gtest/gtest.h>

#include "model/testing.h"

namespace qm::model {
namespace {

using protocol::FileDownloadProgressUpdate;
using protocol::UpdateTypeAppend;
using protocol::UpdateTypeForget;

// Updating an empty vector leaves one counter, that of the short ID v, so version(1) and
// version(2) are changes by different writers rather than an older and a newer version.
protocol::Vector version(uint64_t v) {
  protocol::Vector vec;
  return vec.Update(protocol::ShortID(v));
}

FileDownloadProgressUpdate append(const std::string& name, uint64_t v, std::vector<int32_t> idx) {
  return {.UpdateType = UpdateTypeAppend, .Name = name, .Version = version(v), .BlockIndexes = idx};
}
FileDownloadProgressUpdate forget(const std::string& name, uint64_t v) {
  return {.UpdateType = UpdateTypeForget, .Name = name, .Version = version(v)};
}

TEST(DownloadState, AppendAndForgetRules) {
  struct Case {
    const char* what;
    std::vector<std::vector<FileDownloadProgressUpdate>> messages;
    // An absent value means the folder was never mentioned; an empty map means it is known but
    // holds no file.
    std::optional<std::map<std::string, int>> counts;
    std::vector<std::pair<int32_t, uint64_t>> has;  // index and version that must be found
    std::vector<std::pair<int32_t, uint64_t>> hasNot;
  };
  // In "other version replaces" the blocks 1 and 2 of version 1 go when {5} arrives for version 2,
  // so the count is 1 and not 3. In "repeats are kept" index 1 sent twice counts as 2: the count
  // is the length of the list, not the number of distinct blocks.
  const std::vector<Case> cases = {
      {"new entry", {{append("f", 1, {1, 2})}}, std::map<std::string, int>{{"f", 2}},
       {{1, 1}, {2, 1}}, {{3, 1}, {1, 2}}},
      {"same version appends", {{append("f", 1, {1, 2})}, {append("f", 1, {3})}},
       std::map<std::string, int>{{"f", 3}}, {{3, 1}}, {}},
      {"repeats are kept", {{append("f", 1, {1}), append("f", 1, {1})}},
       std::map<std::string, int>{{"f", 2}}, {{1, 1}}, {}},
      {"other version replaces", {{append("f", 1, {1, 2})}, {append("f", 2, {5})}},
       std::map<std::string, int>{{"f", 1}}, {{5, 2}}, {{1, 1}, {1, 2}}},
      {"forget of the version removes", {{append("f", 1, {1}), forget("f", 1)}},
       std::map<std::string, int>{}, {}, {{1, 1}}},
      {"forget of another version is ignored", {{append("f", 1, {1}), forget("f", 2)}},
       std::map<std::string, int>{{"f", 1}}, {{1, 1}}, {}},
      {"forget without entry creates the folder only", {{forget("g", 1)}},
       std::map<std::string, int>{}, {}, {}},
      {"unknown type is ignored",
       {{{.UpdateType = static_cast<protocol::FileDownloadProgressUpdateType>(7), .Name = "f",
          .Version = version(1), .BlockIndexes = {1}}}},
       std::map<std::string, int>{}, {}, {{1, 1}}},
      {"no message", {}, std::nullopt, {}, {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = newDeviceDownloadState();
    for (const auto& m : c.messages) s->Update("default", m);
    EXPECT_EQ(s->GetBlockCounts("default"), c.counts);
    for (auto [idx, v] : c.has) EXPECT_TRUE(s->Has("default", "f", version(v), idx)) << idx;
    for (auto [idx, v] : c.hasNot) EXPECT_FALSE(s->Has("default", "f", version(v), idx)) << idx;
    // No case writes to this folder. The lookup comes before the count on purpose: if Has created
    // the folder as a side effect, the count would be an empty map instead of absent.
    EXPECT_FALSE(s->Has("other", "f", version(1), 1));
    EXPECT_EQ(s->GetBlockCounts("other"), std::nullopt);
  }
}

TEST(DownloadState, AbsentRecordAndBound) {
  // The free functions must accept a null state: the update has no effect, the lookup finds
  // nothing and the counts are absent.
  updateDownloadState(nullptr, "default", {append("f", 1, {1})});
  EXPECT_FALSE(hasDownloaded(nullptr, "default", "f", version(1), 1));
  EXPECT_EQ(blockCounts(nullptr, "default"), std::nullopt);

  // A peer cannot grow its announcements past the bound; a new version of the same file
  // replaces the list and so still fits.
  auto s = newDeviceDownloadState();
  // One below the bound, so that a single further block fits and two do not.
  std::vector<int32_t> many(kMaxAnnouncedBlockIndexes - 1, 7);
  s->Update("default", {append("big", 1, many)});
  s->Update("default", {append("big", 1, {8, 9})});  // would pass the bound: dropped
  s->Update("default", {append("small", 1, {1})});   // exactly at the bound
  s->Update("default", {append("other", 1, {1})});   // past it
  auto counts = s->GetBlockCounts("default");
  ASSERT_TRUE(counts);
  // With a bound of B, B - 1 plus 2 would be B + 1. The append is refused as a whole and not cut
  // down to the one index that would fit.
  EXPECT_EQ((*counts)["big"], static_cast<int>(kMaxAnnouncedBlockIndexes - 1));
  EXPECT_EQ((*counts)["small"], 1);
  EXPECT_FALSE(counts->contains("other"));
  // The old list of B - 1 indexes is released before the new one counts, so the total falls from B
  // to 3 + 1 = 4 and the append to "other" that was refused before now fits.
  s->Update("default", {append("big", 2, {1, 2, 3})});
  EXPECT_EQ((*s->GetBlockCounts("default"))["big"], 3);
  s->Update("default", {append("other", 1, {1})});
  EXPECT_EQ((*s->GetBlockCounts("default"))["other"], 1);
}

// Appends without blocks cost nothing against the block bound, so fresh names are bounded on
// their own: past the cap a new name is dropped, known names still change, and a forgotten
// name makes room for another. Other folders have caps of their own.
TEST(DownloadState, FreshNamesAreBoundedPerFolder) {
  auto s = newDeviceDownloadState();
  std::vector<FileDownloadProgressUpdate> fresh;
  for (size_t i = 0; i < kMaxAnnouncedNames; i++)
    fresh.push_back(append("n" + std::to_string(i), 1, {}));
  s->Update("default", fresh);
  // Both updates travel in one message with the table already full: refusing the new name must not
  // stop the known name behind it.
  s->Update("default", {append("one more", 1, {}), append("n0", 1, {4})});
  auto counts = s->GetBlockCounts("default");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->size(), kMaxAnnouncedNames);
  EXPECT_FALSE(counts->contains("one more"));
  EXPECT_EQ((*counts)["n0"], 1);

  // Updates apply in the order of the message, so the forget has to come first to free the place
  // that the new name takes.
  s->Update("default", {forget("n1", 1), append("one more", 1, {2})});
  counts = s->GetBlockCounts("default");
  EXPECT_EQ(counts->size(), kMaxAnnouncedNames);
  EXPECT_EQ((*counts)["one more"], 1);
  EXPECT_FALSE(counts->contains("n1"));

  s->Update("other", {append("one more", 1, {})});
  EXPECT_EQ(s->GetBlockCounts("other")->size(), 1u);
}

TEST(DownloadState, ForgetUpdatesSkipDirectoriesLinksAndDeletions) {
  // Only the two plain files that still exist qualify. They carry different versions so that the
  // second half can send one forget that matches and one that does not.
  std::vector<protocol::FileInfo> files = {
      {.Name = "file", .Version = version(1)},
      {.Name = "dir", .Type = protocol::FileInfoTypeDirectory},
      {.Name = "link", .Type = protocol::FileInfoTypeSymlinkFile},
      {.Name = "gone", .Deleted = true},
      {.Name = "file2", .Version = version(2)},
  };
  auto forgets = makeForgetUpdate(files);
  ASSERT_EQ(forgets.size(), 2u);
  EXPECT_EQ(forgets[0].Name, "file");
  EXPECT_EQ(forgets[0].UpdateType, UpdateTypeForget);
  EXPECT_TRUE(forgets[0].Version.Equal(version(1)));
  EXPECT_TRUE(forgets[0].BlockIndexes.empty());
  EXPECT_EQ(forgets[1].Name, "file2");

  auto s = newDeviceDownloadState();
  // The state holds file2 at version 1 while its forget carries version 2, so only "file" is
  // removed.
  s->Update("default", {append("file", 1, {1}), append("file2", 1, {1})});
  s->Update("default", forgets);
  EXPECT_EQ(s->GetBlockCounts("default"), (std::map<std::string, int>{{"file2", 1}}));
}

TEST(DeviceActivity, LeastBusyPrefersFewestThenEarliest) {
  deviceActivity act;
  const Availability a{testing::ID(1), false}, b{testing::ID(2), false}, t{testing::ID(3), true};
  // With no candidates the flag is false and the returned entry means nothing.
  EXPECT_FALSE(act.leastBusy({}).second);
  auto [first, ok] = act.leastBusy({a, b, t});
  ASSERT_TRUE(ok);
  EXPECT_EQ(first, a);  // all idle: the first entry
  act.using_(a);
  EXPECT_EQ(act.leastBusy({a, b, t}).first, b);
  // The uses now stand at 1 for a and 2 for b, so a has the lower count.
  act.using_(b);
  act.using_(b);
  EXPECT_EQ(act.leastBusy({a, b}).first, a);
  // Each done takes back one use; after two of them b is at 0 and a still at 1.
  act.done(b);
  act.done(b);
  EXPECT_EQ(act.leastBusy({b, a}).first, b);
  act.done(a);
  EXPECT_EQ(act.count(a.ID), 0);
}

}  // namespace
}  // namespace qm::model
