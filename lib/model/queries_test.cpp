/*
 * Runs the model's queries against a real model whose folder records are written straight into the
 * database, so no scan or network exchange is needed. Tests put records for the local device and
 * for a peer, and the differences in their versions decide who needs what. Download states and
 * hellos are set through ModelTestPeer, which reaches into the model. takePageChunk is tested
 * alone, as it needs no model.
 */
#include <gtest/gtest.h>

#include "db/testing.h"
#include "model/testing.h"
#include "util/utils.h"

namespace qm::model {
namespace {

using testing::MakeFile;
using testing::ModelFixture;

// Both are configured devices, but the folders below are shared with kPeer only.
const protocol::DeviceID kPeer = testing::ID(2);
const protocol::DeviceID kOther = testing::ID(4);

FileInfo record(const std::string& name, int64_t size, int version = 1,
                protocol::FileInfoType type = protocol::FileInfoTypeFile, bool deleted = false) {
  FileInfo f;
  f.Name = name;
  f.Type = type;
  f.Size = size;
  f.Deleted = deleted;
  f.ModifiedS = 1700000000;
  // Each round is one more change by the same device, so a record with version 2 is newer than one
  // with version 1 and wins as the global one.
  for (int i = 0; i < version; i++) f.Version = f.Version.Update(7);
  return f;
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<config::FolderConfiguration> folders;
    // Each folder serves one kind of case: "f" for ordinary needs, "dels" where only a deletion is
    // missing, "empty" where nothing but a deletion exists.
    for (const char* id : {"f", "dels", "empty"}) {
      auto f = fx.Folder(id, config::FolderTypeReadOnly);
      f.Devices.push_back({kPeer, {}});
      folders.push_back(f);
    }
    // Written before the folders are added, so the pattern is in place by then. It matches the
    // record "ign".
    MakeFile(fx.home() + "/f/.qmignore", "ign\n");
    fx.Make(folders, [](config::Configuration& cfg) {
      for (const auto& id : {kPeer, kOther}) {
        config::DeviceConfiguration d;
        d.DeviceID = id;
        cfg.Devices.push_back(d);
      }
    });
    for (const auto& f : folders) fx.m->AddFolder(f);
  }
  void put(const std::string& folder, const DeviceID& device, std::vector<FileInfo> files) {
    // An Error converts to true on failure, hence ASSERT_FALSE. A failed assertion leaves only
    // this helper, and the calling test goes on.
    ASSERT_FALSE(ModelTestPeer(*fx.m).fileSet(folder)->Update(device, files));
  }

  ModelFixture fx;
};

TEST_F(QueryTest, CompletionTakesOffAnnouncedBlocksAndCountsDeletions) {
  put("f", protocol::LocalDeviceID, {record("big", 1000000)});
  // The deletion of x has version 2 against the peer's version 1, so the peer still needs it.
  // "kept" is equal on both sides and gives the folder its 500 global bytes.
  put("dels", protocol::LocalDeviceID,
      {record("kept", 500), record("x", 0, 2, protocol::FileInfoTypeFile, true)});
  put("dels", kPeer, {record("kept", 500), record("x", 10)});
  // The winning record is a deletion, so the global size is zero and the query answers 100 before
  // it looks at needs. That is why no deletion is counted for this folder.
  put("empty", protocol::LocalDeviceID, {record("gone", 0, 2, protocol::FileInfoTypeFile, true)});
  put("empty", kPeer, {record("gone", 10)});

  // Replaces the peer's whole download state, so each case starts without the blocks of the one
  // before.
  auto announce = [&](int blocks) {
    auto state = newDeviceDownloadState();
    std::vector<int32_t> idx;
    for (int i = 0; i < blocks; i++) idx.push_back(i);
    // The version must be that of the record stored above. It does not depend on the size, so a
    // record of size 0 gives the same one.
    state->Update("f", {{protocol::UpdateTypeAppend, "big", record("big", 0).Version, idx}});
    ModelTestPeer(*fx.m).setDownloadState(kPeer, state);
  };
  struct Case {
    std::string folder;
    int announced;
    FolderCompletion want;
  };
  // Three blocks are 3 * 131072 = 393216 bytes, which leaves 606784 of 1000000. In "dels" no bytes
  // are missing but one deletion is, which gives 95.
  const std::vector<Case> cases = {
      {"f", 0, {0, 1000000, 1000000, 0}},
      {"f", 3, {100 * (1 - 606784.0 / 1000000), 606784, 1000000, 0}},
      {"f", 10, {100, 0, 1000000, 0}},  // more announced than the file holds: never negative
      {"dels", 0, {95, 0, 500, 1}},
      {"empty", 0, {100, 0, 0, 0}},
      {"nope", 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    announce(c.announced);
    FolderCompletion got = fx.m->Completion(kPeer, c.folder).value();
    EXPECT_DOUBLE_EQ(got.CompletionPct, c.want.CompletionPct) << c.folder << c.announced;
    EXPECT_EQ(got.NeedBytes, c.want.NeedBytes) << c.folder << c.announced;
    EXPECT_EQ(got.GlobalBytes, c.want.GlobalBytes) << c.folder;
    EXPECT_EQ(got.NeedDeletes, c.want.NeedDeletes) << c.folder;
  }
}

TEST_F(QueryTest, NeedSizeAndNeedListSkipIgnoredRecords) {
  put("f", kPeer,
      {record("a", 100), record("b", 200), record("c", 300), record("ign", 50),
       record("d", 0, 1, protocol::FileInfoTypeDirectory),
       record("l", 0, 1, protocol::FileInfoTypeSymlinkFile)});
  db::Counts need = fx.m->NeedSize("f");
  // Three files, one directory, one link and no deletion. The files make 600 bytes, and the other
  // 128 come from the records that are not files.
  EXPECT_EQ(need, (db::Counts{3, 1, 1, 0, 600 + 128}));
  // The global size also counts the ignored file, which the need leaves out.
  EXPECT_EQ(fx.m->GlobalSize("f").Files, 4);
  EXPECT_EQ(fx.m->LocalSize("f"), db::Counts{});
  EXPECT_EQ(fx.m->NeedSize("nope"), db::Counts{});

  auto names = [](const std::vector<db::FileInfoTruncated>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.Name);
    return out;
  };
  // The second page of two skips a and b. The ignored record uses up no place, so c and d follow.
  NeedPage p = fx.m->NeedFolderFiles("f", 2, 2).value();
  EXPECT_EQ(p.total, 5);  // the ignored record is not counted
  EXPECT_EQ(names(p.rest), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(p.progress.empty() && p.queued.empty());
  // Page 4 skips six records and only five are needed.
  EXPECT_TRUE(fx.m->NeedFolderFiles("f", 4, 2).value().rest.empty());
  EXPECT_EQ(fx.m->NeedFolderFiles("nope", 1, 10).value().total, 0);
}

// A walk that meets a damaged record ends the query with the store's error: a damaged store
// never reads as complete, as needing nothing or as an empty tree.
TEST_F(QueryTest, WalksThatMeetADamagedStoreReturnTheError) {
  put("f", kPeer, {record("a", 100), record("b", 200)});
  // Only b is damaged, so the walks may first meet a sound record and must still not return a
  // partial answer.
  db::testing::DamageRecord(*fx.db(), "f", kPeer, "b");
  // Asked for the local device, which has no records here and so needs both files of the peer.
  auto completion = fx.m->Completion(protocol::LocalDeviceID, "f");
  auto need = fx.m->NeedFolderFiles("f", 1, 10);
  auto tree = fx.m->GlobalDirectoryTree("f", "", -1, false);
  // A query that wrongly succeeds puts an empty Error here, and the loop then fails with its name
  // instead of reading an error that does not exist.
  const std::vector<std::pair<const char*, Error>> cases = {
      {"completion", completion ? Error() : completion.error()},
      {"need", need ? Error() : need.error()},
      {"tree", tree ? Error() : tree.error()},
  };
  for (const auto& [what, err] : cases) {
    ASSERT_TRUE(err) << what;
    EXPECT_TRUE(db::IsDamaged(err)) << what << ": " << err.message();
  }
}

TEST(TakePageChunk, WalksThroughInProgressThenQueued) {
  struct Case {
    int inProgress, queued;
    int64_t skip, get;
    size_t wantProgress, wantQueued;
    int64_t skipLeft, getLeft;
  };
  // In the third row skip 2 uses up two of the three names in progress, so one of them and all
  // four queued names fill the page of five.
  const std::vector<Case> cases = {
      {4, 3, 10, 10, 0, 0, 3, 10},  // page 2 of 10: both lists skipped
      {3, 4, 0, 5, 3, 2, 0, 0},     // page 1 of 5: all in progress, two queued
      {3, 4, 2, 5, 1, 4, 0, 0},
      {0, 0, 0, 5, 0, 0, 0, 5},
  };
  for (const auto& c : cases) {
    // Fresh copies, because both calls change them. The second call must see what the first left,
    // just as in NeedFolderFiles.
    int64_t skip = c.skip, get = c.get;
    auto progress = takePageChunk(std::vector<std::string>(c.inProgress, "p"), skip, get);
    auto queued = takePageChunk(std::vector<std::string>(c.queued, "q"), skip, get);
    EXPECT_EQ(progress.size(), c.wantProgress) << c.inProgress << "/" << c.skip;
    EXPECT_EQ(queued.size(), c.wantQueued) << c.inProgress << "/" << c.skip;
    EXPECT_EQ(skip, c.skipLeft);
    EXPECT_EQ(get, c.getLeft);
  }
}

TEST_F(QueryTest, DirectoryTreeByLevels) {
  put("f", kPeer,
      {record("top", 5), record("dir", 0, 1, protocol::FileInfoTypeDirectory),
       record("dir/inner", 7), record("dir/sub", 0, 1, protocol::FileInfoTypeDirectory),
       record("dir/sub/deep", 9), record("gone", 0, 1, protocol::FileInfoTypeFile, true),
       // a file named like a directory other records lie under
       record("x", 3), record("x/y", 4)});
  // A file is an array of time and size, while a directory is an object, so the shape tells them
  // apart.
  auto leaf = [](const events::Data& v) { return v.is_array() && v.size() == 2; };

  auto all = fx.m->GlobalDirectoryTree("f", "", -1, false).value();
  ASSERT_TRUE(all);
  const events::Data& t = *all;
  EXPECT_TRUE(leaf(t["top"]));
  EXPECT_EQ(t["top"][1], 5);
  EXPECT_TRUE(t["dir"].is_object());
  EXPECT_TRUE(leaf(t["dir"]["inner"]));
  EXPECT_TRUE(leaf(t["dir"]["sub"]["deep"]));
  // Deleted records are left out of the tree.
  EXPECT_FALSE(t.contains("gone"));
  EXPECT_TRUE(t["x"].is_object());  // the directory replaces the leaf
  EXPECT_TRUE(leaf(t["x"]["y"]));

  auto top = fx.m->GlobalDirectoryTree("f", "", 0, false).value();
  // "x/y" has a slash and is dropped at level 0, so x is here for its own file record.
  EXPECT_EQ(top->size(), 3u);  // top, dir, x
  EXPECT_TRUE((*top)["dir"].empty());

  // The prefix comes without its slash, and the names in the answer are relative to it:
  // "dir/inner" is found as "inner".
  auto sub = fx.m->GlobalDirectoryTree("f", "dir", 0, false).value();
  EXPECT_TRUE(leaf((*sub)["inner"]));
  EXPECT_TRUE((*sub)["sub"].is_object() && (*sub)["sub"].empty());

  auto dirs = fx.m->GlobalDirectoryTree("f", "", -1, true).value();
  // No record says that x is a directory. It appears because "x/y" lies under it, while the files
  // top and x are left out.
  EXPECT_EQ(*dirs, events::Data::parse(R"({"dir":{"sub":{}},"x":{}})"));
  // The query succeeds, so value() does not throw; the optional inside is what is empty.
  EXPECT_FALSE(fx.m->GlobalDirectoryTree("nope", "", -1, false).value());
}

TEST_F(QueryTest, DirectoryTreeHoldsPeerTimesBeyondTheClockAtItsEnds) {
  FileInfo late = record("late", 1), early = record("early", 1);
  // 2^62 seconds is far more than the clock's time points can hold. The conversion has to stop at
  // the ends, since a wrapped value would show some unrelated date.
  late.ModifiedS = int64_t{1} << 62;
  late.ModifiedNs = 999999999;
  early.ModifiedS = -(int64_t{1} << 62);
  put("f", kPeer, {late, early});
  auto tree = fx.m->GlobalDirectoryTree("f", "", -1, false).value();
  ASSERT_TRUE(tree);
  using clock = std::chrono::system_clock;
  EXPECT_EQ((*tree)["late"][0], FormatRFC3339Nano(clock::time_point::max()));
  EXPECT_EQ((*tree)["early"][0], FormatRFC3339Nano(clock::time_point::min()));
}

TEST_F(QueryTest, ConnectionStatsOnePerConfiguredDevice) {
  ModelTestPeer peer(*fx.m);
  peer.setHello(kPeer, {"peer", "quillmere", "v1.2.3"});
  // The space after the version must be gone from the result.
  peer.setHello(kOther, {"other", "otherclient", "0.9 "});
  auto res = fx.m->ConnectionStats();
  EXPECT_EQ(res.connections.size(), 3u);  // the two peers and this device
  EXPECT_EQ(res.connections[kPeer.String()].ClientVersion, "v1.2.3");
  EXPECT_EQ(res.connections[kOther.String()].ClientVersion, "otherclient 0.9");
  // This device never gets a hello from itself, so its client version stays empty.
  EXPECT_EQ(res.connections[ModelFixture::own.String()].ClientVersion, "");
  EXPECT_FALSE(res.connections[kPeer.String()].Connected);
  // With no connection the statistics hold no time, which must not come out as 1970.
  EXPECT_EQ(res.connections[kPeer.String()].json()["at"], "0001-01-01T00:00:00Z");

  events::Data j = res.total.json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compared as a list, so the order of the keys is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "inBytesTotal", "outBytesTotal", "connected",
                                            "paused", "address", "clientVersion", "type"}));
  // Statistics exist for each configured device and folder, even though nothing has connected or
  // been synced.
  EXPECT_EQ(fx.m->DeviceStatistics().size(), 3u);
  EXPECT_EQ(fx.m->FolderStatistics().size(), 3u);
}

}  // namespace
}  // namespace qm::model
