/*
 * Drives files through the folder's copy and pull stages and checks what is left in the temporary
 * file, which offsets were requested, and which events, errors and database jobs came out. A
 * typical test puts a leftover, another folder's file or a local version on disk, tells svc what
 * it can serve and which devices are candidates, and then calls Pull, which gives back the file's
 * shared state and its closing error. A null state here goes with a file that was skipped, refused
 * or settled without a temporary file. Results are read from the temporary name, as these tests
 * end before the rename into place. One test starts the stages on its own threads, to have many
 * files in flight at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "db/set.h"
#include "model/rwfolder.h"
#include "model/rwfolder_testing.h"
#include "scanner/blocks.h"

namespace qm::model {
namespace {

using namespace testing;

TEST_F(PipelineTest, LeftoverTempFileSuppliesItsGoodBlocks) {
  const std::string content = Content(5);
  const FileInfo f = Global("x", content);
  // Blocks 0 and 2 in place, the others wrong.
  std::string leftover = content;
  // One flipped bit in a block's first byte is enough to change its hash. The leftover keeps its
  // full length, so the hashes alone tell good blocks from bad.
  for (int i : {1, 3, 4}) leftover[i * kBlock] ^= 1;
  MakeFile(dir("~quillmere~x.tmp"), leftover);
  svc->serve = {{"x", content}};
  svc->candidates = {{ID(10), false}};

  auto [state, err] = Pull(f);
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(state->reused, 2);
  const auto avail = state->Available();
  // Bounded from below only, so the check holds whether or not fetched blocks have been added. The
  // reused blocks are expected in front, in block order.
  ASSERT_GE(avail.size(), 2u);
  EXPECT_EQ(avail[0], 0);
  EXPECT_EQ(avail[1], 2);
  // A multiset leaves the order of the requests open but still shows a block that was asked for
  // twice.
  EXPECT_EQ(svc->RequestedOffsets(), (std::multiset<int64_t>{kBlock, 3 * kBlock, 4 * kBlock}));
  // Compared inside EXPECT_TRUE so that a mismatch does not print whole blocks of content.
  EXPECT_TRUE(ReadFileText(dir("~quillmere~x.tmp")) == content);
  ASSERT_EQ(svc->Events(events::ItemStarted).size(), 1u);
  EXPECT_EQ(svc->Events(events::ItemStarted)[0]["action"], "update");
}

TEST_F(PipelineTest, ReusedLeftoverLongerThanTheFileIsCutToItsLength) {
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse files" : "no sparse files");
    // Run both ways, since the file's length may be set by a different path when sparse files are
    // off.
    Reset([&](auto& c) { c.DisableSparseFiles = !sparse; });
    // Both blocks of the new version in place, then the tail of a longer earlier one.
    const std::string content = Content(2);
    // The leftover is 4 * kBlock + 99 bytes long and the new version 2 * kBlock. As both blocks
    // are reused, no later block write can be relied on to settle the length.
    MakeFile(dir("~quillmere~x.tmp"), content + Content(3).substr(0, 2 * kBlock + 99));
    auto [state, err] = Pull(Global("x", content));
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(state->reused, 2);
    EXPECT_EQ(ReadFileText(dir("~quillmere~x.tmp")).size(), content.size());
    EXPECT_TRUE(ReadFileText(dir("~quillmere~x.tmp")) == content);
    EXPECT_TRUE(svc->RequestedOffsets().empty());
  }
}

// mayExist may answer false only when a listing proves the temporary file absent: a wrong false
// would throw away reusable blocks, while a wrong true costs no more than an open that fails.
TEST_F(PipelineTest, ListedDirectoriesAnswerForTheirLeftovers) {
  ASSERT_EQ(::mkdir(dir("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir("one").c_str(), 0755), 0);
  MakeFile(dir("d/~quillmere~a.tmp"), "x");
  MakeFile(dir("d/b"), "x");
  MakeFile(dir("~quillmere~r.tmp"), "x");
  leftoverTemps temps;
  // Two names are planned in d, in the root and in gone, and one in one. The number per directory
  // decides whether a listing is made, and gone does not exist on disk.
  for (const char* name : {"d/a", "d/c", "r", "s", "one/x", "gone/a", "gone/b"}) {
    // Planning takes the final name of the file, while mayExist is asked with the path of its
    // temporary file.
    temps.plan(name);
  }
  auto root = fs::OpenRoot(cfg.Path());
  ASSERT_TRUE(root.has_value());
  struct Case {
    const char* tempRel;
    bool want;
  };
  const Case cases[] = {
      {"d/~quillmere~a.tmp", true},    // listed and there
      {"d/~quillmere~c.tmp", false},   // listed and not there
      {"d/b", false},                  // there, but no temporary file
      {"~quillmere~r.tmp", true},      // the root is listed like any directory
      {"~quillmere~s.tmp", false},
      {"one/~quillmere~x.tmp", true},  // one file planned: not worth a listing
      {"gone/~quillmere~a.tmp", true}, // no listing to be had: the open decides
      {"other/~quillmere~a.tmp", true},  // nothing planned there
  };
  for (const auto& c : cases) EXPECT_EQ(temps.mayExist(*root, c.tempRel), c.want) << c.tempRel;
}

TEST_F(PipelineTest, LeftoverInAListedDirectoryIsStillReused) {
  const std::string content = Content(3);
  ASSERT_EQ(::mkdir(dir("d").c_str(), 0755), 0);
  std::string leftover = content;
  leftover[2 * kBlock] ^= 1;
  MakeFile(dir("d/~quillmere~x.tmp"), leftover);
  svc->serve = {{"d/x", content}, {"d/y", content}};
  svc->candidates = {{ID(10), false}};
  leftoverTemps temps;
  temps.plan("d/x");
  // The second name planned in d is what makes the directory worth a listing. With d/x alone the
  // leftover would simply be opened and the listing would go untested.
  temps.plan("d/y");

  // d/y has no leftover and starts from nothing. Pulling it first shows that a miss in the
  // directory does not spoil the later answer for d/x.
  auto [fresh, freshErr] = Pull(Global("d/y", content), &temps);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(freshErr) << freshErr.message();
  EXPECT_EQ(fresh->reused, 0);

  auto [state, err] = Pull(Global("d/x", content), &temps);
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(state->reused, 2);
  // The requests of both files together: d/y needs offsets 0, kBlock and 2 * kBlock, and d/x just
  // its damaged third block, so 2 * kBlock appears twice.
  EXPECT_EQ(svc->RequestedOffsets(), (std::multiset<int64_t>{0, kBlock, 2 * kBlock, 2 * kBlock}));
  EXPECT_TRUE(ReadFileText(dir("d/~quillmere~x.tmp")) == content);
}

// With no block to fetch, nothing reaches a puller, so a temporary file made only on the first
// fetched block would never appear and the finisher would have nothing to rename.
TEST_F(PipelineTest, FilesNoPullerWritesGetTheirTemporaryFromTheCopier) {
  struct Case {
    const char* what;
    std::string content;
    bool noBlocks;  // an entry without any block (an empty file has one of size 0)
  };
  const Case cases[] = {
      {"no blocks", "", true},
      {"one hole", std::string(kBlock, '\0'), false},
      {"two holes", std::string(2 * kBlock, '\0'), false},
  };
  for (const auto& c : cases) {
    // The element's index gives the names z0, z1 and z2. The subtraction needs c to be a reference
    // into the array; a copy would have an unrelated address.
    const std::string name = std::string("z") + std::to_string(&c - cases);
    FileInfo f = Global(name, c.content);
    // Global gives an empty file one block of size 0, so the list has to be emptied by hand to get
    // an entry without blocks.
    if (c.noBlocks) f.Blocks.clear();
    auto [state, err] = Pull(f);
    ASSERT_NE(state, nullptr) << c.what;
    EXPECT_FALSE(err) << c.what << ": " << err.message();
    // Holes read back as zeros, so equality also proves that the file was brought to its full
    // length.
    EXPECT_TRUE(ReadFileText(dir("~quillmere~" + name + ".tmp")) == c.content) << c.what;
  }
  EXPECT_TRUE(svc->RequestedOffsets().empty());
}

TEST_F(PipelineTest, TemporaryThatCannotBeMadeFailsTheFileBeforeAnyRequest) {
  // The file's directory is a regular file: whoever first needs the temporary file fails.
  MakeFile(dir("d"), "not a directory");
  const std::string content = Content(3);
  svc->serve = {{"d/x", content}};
  svc->candidates = {{ID(10), false}};
  // Marked before the pull, so that lines logged by earlier tests are not counted.
  const size_t mark = LogLines::Get().Mark();
  auto [state, err] = Pull(Global("d/x", content));
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(err);
  // Three blocks need the temporary file, yet its failure is reported once for the file and not
  // once per block.
  EXPECT_EQ(LogLines::Get().Since(mark, ": dst create: ").size(), 1u);
  EXPECT_TRUE(svc->RequestedOffsets().empty());
  EXPECT_EQ(ReadFileText(dir("d")), "not a directory");
}

TEST_F(PipelineTest, LeftoverWithNothingUsefulIsReplaced) {
  const std::string content = Content(2);
  // Ten bytes cannot hold a whole block of the new version, so nothing matches, and none of them
  // may survive in the result.
  MakeFile(dir("~quillmere~x.tmp"), std::string(10, 'z'));
  svc->serve = {{"x", content}};
  svc->candidates = {{ID(10), false}};
  auto [state, err] = Pull(Global("x", content));
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(state->reused, 0);
  EXPECT_TRUE(ReadFileText(dir("~quillmere~x.tmp")) == content);
}

TEST_F(PipelineTest, AllZeroBlockIsNeitherCopiedNorRequested) {
  const std::string content = std::string(kBlock, '\0') + Content(1);
  svc->serve = {{"x", content}};
  svc->candidates = {{ID(10), false}};
  auto [state, err] = Pull(Global("x", content));
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(err) << err.message();
  // The zero block at offset 0 is left as a hole; the request for the second block shows that the
  // shortcut is taken per block and not for the whole file.
  EXPECT_EQ(svc->RequestedOffsets(), std::multiset<int64_t>{kBlock});
  EXPECT_TRUE(ReadFileText(dir("~quillmere~x.tmp")) == content);
}

TEST_F(PipelineTest, BlockFoundInAnotherFolderIsCopiedAndCountsAsOrigin) {
  const std::string content = Content(2);
  // The same name in another folder holds the content.
  const std::string other = OtherFolder("g");
  MakeFile(other + "/x", content);
  Index("g", {Global("x", content)});
  // No device is offered as a candidate, so a block missed in the other folder would fail the pull
  // instead of being fetched quietly.
  auto [state, err] = Pull(Global("x", content));
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(svc->RequestedOffsets().empty());
  // Blocks from a file of the same name count as origin.
  // ManyFilesThroughManyPullersAreEachClosedOnce copies from files with other names, which count
  // as elsewhere.
  EXPECT_EQ(state->Progress().CopiedFromOrigin, 2);
  EXPECT_TRUE(ReadFileText(dir("~quillmere~x.tmp")) == content);
}

TEST_F(PipelineTest, StaleBlockMapEntryIsRepointedAndTheBlockFetched) {
  const std::string content = Content(1);
  const std::string other = OtherFolder("g");
  // Indexed with the wanted content, changed on disk since.
  Index("g", {Global("y", content)});
  std::string changed = content;
  // The length stays the same, so the change shows only when the block read from disk is hashed.
  // Without that check the wrong bytes would be copied.
  changed[7] ^= 1;
  MakeFile(other + "/y", changed);
  svc->serve = {{"x", content}};
  svc->candidates = {{ID(10), false}};

  auto [state, err] = Pull(Global("x", content));
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(svc->RequestedOffsets(), std::multiset<int64_t>{0});
  auto changedBlocks = scanner::Blocks(changed, kBlock, nullptr);
  ASSERT_TRUE(changedBlocks.has_value());
  bool found = false;
  // Looks in g alone and by the hash of the changed content, so the hit can come only from a
  // corrected entry for y.
  finder->Iterate({"g"}, (*changedBlocks)[0].Hash,
                  [&](std::string_view, std::string_view file, int32_t) {
                    // Each entry overwrites found, so the match is also returned, to end the walk
                    // on it.
                    found = file == "y";
                    return found;
                  });
  EXPECT_TRUE(found) << "the entry now carries the hash of what is on disk";
}

TEST_F(PipelineTest, DeviceChoice) {
  const DeviceID good = ID(10), bad = ID(11);
  struct Case {
    const char* what;
    std::vector<Availability> candidates;
    std::string wantErr;                 // empty: success
    std::map<DeviceID, int> wantAsked;   // requests per device
  };
  // In the second case bad is listed under both flags. Once its answer fails the hash check both
  // entries are out, so good is asked next and the counts are one and one, not two and one.
  const Case cases[] = {
      {"corrupt answer retried elsewhere", {{bad, false}, {good, false}}, "", {{bad, 1}, {good, 1}}},
      {"a failed device is not asked again under its other flag",
       {{bad, false}, {good, false}, {bad, true}}, "", {{bad, 1}, {good, 1}}},
      {"nobody else has it", {{bad, false}}, "hash mismatch", {{bad, 1}}},
      {"nobody at all", {}, errNoDevice.message(), {}},
  };
  // With a single block, the requests counted per device are exactly the tries made for that
  // block.
  const std::string content = Content(1);
  for (const auto& c : cases) {
    Reset();
    svc->serve = {{"x", content}};
    svc->corrupting = {bad};
    svc->candidates = c.candidates;
    auto [state, err] = Pull(Global("x", content));
    ASSERT_NE(state, nullptr) << c.what;
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.message();
      EXPECT_TRUE(ReadFileText(dir("~quillmere~x.tmp")) == content) << c.what;
    } else {
      // Searched for as a part of the message, so text added around the cause does not matter.
      EXPECT_NE(err.message().find(c.wantErr), std::string::npos) << c.what << ": " << err.message();
    }
    // The maps must be equal, so a device that is asked without being expected fails the case too.
    EXPECT_EQ(svc->AskedPerDevice(), c.wantAsked) << c.what;
    EXPECT_EQ(svc->Busy(), 0) << "every using_ has its done: " << c.what;
  }
}

// The holders read along with the record are asked for the first block handed to the
// pullers, whose request follows at once; the file's other blocks look availability up again.
TEST_F(PipelineTest, HoldersReadWithTheRecordServeTheFirstRequestOnly) {
  const std::string content = Content(3);
  for (bool handed : {true, false}) {
    SCOPED_TRACE(handed ? "holders handed along" : "no holders");
    // The second round expects three requests for the same file, which holds only if the first
    // round's finished temporary file and its request counts are gone.
    Reset();
    svc->serve = {{"x", content}};
    // ID(20) is not among the candidates, so it can be asked only by way of the holders handed
    // along.
    svc->candidates = {{ID(10), false}};
    std::optional<std::vector<DeviceID>> holders;
    if (handed) holders = std::vector<DeviceID>{ID(20)};
    auto [state, err] = Pull(Global("x", content), nullptr, holders);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(ReadFileText(dir("~quillmere~x.tmp")) == content);
    if (handed) {
      // Of the three blocks, the first one handed to the pullers goes to ID(20) and the other two
      // to ID(10). Holders kept for the whole file would give ID(20) more than one request.
      EXPECT_EQ(svc->AskedPerDevice(), (std::map<DeviceID, int>{{ID(10), 2}, {ID(20), 1}}));
      EXPECT_EQ(svc->Handed(), (std::vector<std::vector<DeviceID>>{{ID(20)}}));
    } else {
      EXPECT_EQ(svc->AskedPerDevice(), (std::map<DeviceID, int>{{ID(10), 3}}));
      EXPECT_TRUE(svc->Handed().empty());
    }
  }
}

TEST_F(PipelineTest, NotEnoughFreeSpaceSkipsTheFile) {
  Reset([](auto& cfg) { cfg.MinDiskFreePct = 1; });
  svc->freeBytes = kBlock;  // two blocks needed
  // Push and then Pop put x among the jobs in progress, as the pop loop of a pass does. Without
  // this the later check that it was marked done would pass on an empty queue.
  rw->queue().Push("x", 0, {});
  rw->queue().Pop();
  auto [state, err] = Pull(Global("x", Content(2)));
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(rw->currentErrors(), (std::vector<fileError>{{"x", "insufficient space"}}));
  EXPECT_TRUE(svc->Events(events::ItemStarted).empty());
  EXPECT_TRUE(rw->Jobs().first.empty()) << "marked done";
  EXPECT_NE(::access(dir("~quillmere~x.tmp").c_str(), F_OK), 0);
}

TEST_F(PipelineTest, LocalEditAfterTheScanIsLeftAndScannedOnceLater) {
  const std::string old = Content(1);
  MakeFile(dir("x"), old);
  FileInfo local = Global("x", old);
  // The mismatch in time is what marks the file as edited since the scan. Overwriting it would
  // lose a change that no other device has seen.
  local.ModifiedS = 1000;  // the index says another time than the disk
  svc->local["x"] = local;
  FileInfo want = Global("x", Content(2));
  // A pull is tried again in several passes, so the same name comes up repeatedly. Two tries must
  // leave a single entry, and taking the list empties it, so Serve scans the file once after its
  // passes.
  for (int i = 0; i < 2; i++) {
    auto [state, err] = Pull(want);
    EXPECT_EQ(state, nullptr);
  }
  EXPECT_TRUE(ReadFileText(dir("x")) == old);
  EXPECT_EQ(rw->takeChangedOnDisk(), std::vector<std::string>{"x"});
  EXPECT_TRUE(rw->takeChangedOnDisk().empty());
  EXPECT_TRUE(svc->Events(events::ItemStarted).empty());
}

TEST_F(PipelineTest, MetadataOnlyChangeTakesTheShortcut) {
  const std::string content = Content(1);
  MakeFile(dir("x"), content);
  ::chmod(dir("x").c_str(), 0644);
  FileInfo local = Global("x", content);
  // Disk and index must agree on the time, or the file would count as edited locally and be left
  // alone, as in the test above.
  SetMtime(dir("x"), local.ModifiedS);  // as the last scan saw it
  local.Version.Counters = {{1, 4}};
  svc->local["x"] = local;
  // Copied from the local record so that the blocks are equal; just permissions, time and version
  // differ, which is the condition for the shortcut.
  FileInfo want = local;
  want.Permissions = 0600;
  want.ModifiedS = 2000;
  want.Version.Counters = {{2, 2}};

  auto [state, err] = Pull(want);
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(ModeOf(dir("x")), 0600u);
  struct stat st {};
  ::stat(dir("x").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  const auto started = svc->Events(events::ItemStarted);
  const auto finished = svc->Events(events::ItemFinished);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(started[0]["action"], "metadata");
  EXPECT_TRUE(finished[0]["error"].is_null());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].jobType, dbJobMetadata);
  // Neither version contains the other, so the record written merges them: counter 4 of device 1
  // is kept beside counter 2 of device 2.
  EXPECT_EQ(jobs[0].file.Version.Counters,
            (std::vector<protocol::Counter>{{1, 4}, {2, 2}}));
  EXPECT_NE(::access(dir("~quillmere~x.tmp").c_str(), F_OK), 0);
}

TEST_F(PipelineTest, ManyFilesThroughManyPullersAreEachClosedOnce) {
  // Files settled wholly by the copier, partly by the copier and partly by pullers, wholly by
  // pullers, and one that fails: whichever stage settles a file's last block (or fails it)
  // must hand it to the finisher, and no file may be closed twice.
  constexpr int kFiles = 12, kBlocks = 5;
  // Which stage settles a file's last block depends on thread timing, so the whole run is repeated
  // to meet more orders of events.
  for (int round = 0; round < 3; round++) {
    Reset();
    const std::string other = OtherFolder("g");
    std::vector<FileInfo> wanted, local;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < kFiles; i++) {
      const std::string name = "f" + std::to_string(i);
      const std::string content = Content(kBlocks);
      contents[name] = content;
      wanted.push_back(Global(name, content));
      // Files cycle through three kinds: f0 finds all five blocks locally, f1 finds two and
      // fetches three, f2 fetches all five. f5 is of the third kind, so its failure comes from the
      // pullers.
      const int localBlocks = i % 3 == 0 ? kBlocks : (i % 3 == 1 ? 2 : 0);
      if (localBlocks > 0) {
        const std::string part = content.substr(0, static_cast<size_t>(localBlocks * kBlock));
        MakeFile(other + "/src" + std::to_string(i), part);
        local.push_back(Global("src" + std::to_string(i), part));
      }
      if (name != "f5") svc->serve[name] = content;  // f5: nobody can serve it
    }
    Index("g", local);
    svc->candidates = {{ID(10), false}};

    Chan<copyBlocksState> copyChan;
    Chan<pullBlockState> pullChan;
    Chan<std::shared_ptr<sharedPullerState>> finChan;
    // Both maps are written by the single finisher thread and read after the block below has
    // joined it, so they need no lock.
    std::map<std::string, int> closes;
    std::map<std::string, std::pair<std::shared_ptr<sharedPullerState>, Error>> closed;
    {
      std::vector<std::jthread> copiers, pullers;
      for (int i = 0; i < 2; i++) {
        copiers.emplace_back([&] { rw->copierRoutine(copyChan, pullChan, finChan); });
      }
      for (int i = 0; i < 8; i++) {
        pullers.emplace_back([&] { rw->pullerRoutine(pullChan, finChan); });
      }
      std::jthread finisher([&] {
        while (auto s = finChan.Recv()) {
          // The same state may come in again, and only a call that really closes the file reports
          // done. Counting those alone makes a second closing visible.
          auto [done, err] = (*s)->finalClose();
          if (!done) continue;
          closes[(*s)->file().Name]++;
          closed[(*s)->file().Name] = {*s, err};
        }
      });
      for (const auto& f : wanted) rw->handleFile(f, copyChan);
      // Each channel is closed once the threads that send on it are joined: copiers send on
      // pullChan and finChan, pullers on finChan. clear joins them through the jthread
      // destructors. Closing earlier would hit a stage still sending; leaving finChan open would
      // keep the finisher's join at the end of the block waiting for ever. pullerIteration stops
      // its stages in the same order.
      copyChan.Close();
      copiers.clear();
      pullChan.Close();
      pullers.clear();
      finChan.Close();
    }

    for (int i = 0; i < kFiles; i++) {
      const std::string name = "f" + std::to_string(i);
      SCOPED_TRACE(name + ", round " + std::to_string(round));
      // Must stop the test here: for a file that was never closed, the lookup in closed below
      // would insert a null state, which is then dereferenced.
      ASSERT_EQ(closes[name], 1);
      const auto& [state, err] = closed[name];
      if (name == "f5") {
        EXPECT_NE(err.message().find("no such file"), std::string::npos) << err.message();
        continue;
      }
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(state->Progress().CopiedFromElsewhere,
                i % 3 == 0 ? kBlocks : (i % 3 == 1 ? 2 : 0));
      EXPECT_TRUE(ReadFileText(dir("~quillmere~" + name + ".tmp")) == contents[name]);
    }
  }
}

TEST_F(PipelineTest, HostileEntriesTouchNothingOutside) {
  ::qm::testing::TempDir outside{"qmoutside"};
  MakeFile(outside.Join("f"), "keep");
  // d is a link that leads out of the folder, so d/f looks harmless by name and is caught only
  // when the path is walked on disk.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir("d").c_str()), 0);
  const std::string content = Content(1);
  // Content is on offer for each of the names, so the absence of requests at the end cannot be put
  // down to a missing source.
  svc->serve = {{"d/f", content}, {"../x", content}, {"a/../../x", content}, {"big", content},
                {"neg", content}};
  svc->candidates = {{ID(10), false}};

  struct Case {
    std::string name;
    std::function<void(FileInfo&)> edit;
  };
  // Three names that lead out of the folder, by parent steps or through the link, then two entries
  // whose block claims a size of kBlock + 1 or -1. An empty edit leaves the entry as built.
  const Case cases[] = {
      {"../x", {}},
      {"a/../../x", {}},
      {"d/f", {}},
      {"big", [](FileInfo& f) { f.Blocks[0].Size = kBlock + 1; }},
      {"neg", [](FileInfo& f) { f.Blocks[0].Size = -1; }},
  };
  for (const auto& c : cases) {
    FileInfo f = Global(c.name, content);
    if (c.edit) c.edit(f);
    auto [state, err] = Pull(f);
    const auto errs = rw->currentErrors();
    // A refusal may show in two ways: as an error recorded for the path, or as a state that closes
    // with an error. The path is matched because errors of earlier cases may still be in the list.
    const bool recorded = std::any_of(errs.begin(), errs.end(),
                                      [&](const fileError& e) { return e.Path == c.name; });
    EXPECT_TRUE(recorded || (state && err)) << c.name << " must fail";
  }
  EXPECT_EQ(ReadFileText(outside.Join("f")), "keep");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(outside.path())) {
    names.push_back(e.path().filename());
  }
  // f being alone also rules out a temporary file left beside it through the link.
  EXPECT_EQ(names, std::vector<std::string>{"f"});
  // Both ../x and a/../../x name an x one level above the folder, so that place must stay empty.
  EXPECT_NE(::access((std::filesystem::path(dir("")).parent_path().parent_path() / "x").c_str(),
                     F_OK),
            0);
  EXPECT_TRUE(svc->RequestedOffsets().empty()) << "nothing was fetched for a refused entry";
}

TEST_F(PipelineTest, LinkWithATargetLongerThanALinkMayHoldIsNeverFetched) {
  // Announced with the blocks of a 1 GiB target (the size a link record leaves at 0), or
  // with just one byte too many.
  FileInfo huge = Global("huge", "");
  huge.Type = protocol::FileInfoTypeSymlinkFile;
  huge.Blocks.clear();
  // 8192 blocks of 128 KiB make 1 GiB. The length has to be judged from the blocks, since a limit
  // on the size field alone would let this record pass.
  for (int64_t i = 0; i < 8192; i++) {
    huge.Blocks.push_back({i * kBlock, static_cast<int32_t>(kBlock), std::vector<uint8_t>(32, 7)});
  }
  FileInfo over = Global("over", std::string(kMaxSymlinkTarget + 1, 't'));
  over.Type = protocol::FileInfoTypeSymlinkFile;
  svc->candidates = {{ID(10), false}};
  // The target is on offer, so a fetch would succeed if one were made.
  svc->serve = {{"over", std::string(kMaxSymlinkTarget + 1, 't')}};
  for (const FileInfo& f : {huge, over}) {
    EXPECT_EQ(symlinkTargetValid(f), errSymlinkTargetTooLong) << f.Name;
    EXPECT_EQ(rw->fileValid(db::FileIntf(f)), errSymlinkTargetTooLong) << f.Name;
    // The pop loop of pullerIteration reads the record again after the walk has validated it, so
    // the handling of the file itself must refuse such a target as well.
    auto [state, err] = Pull(f);
    EXPECT_EQ(state, nullptr) << f.Name;
  }
  EXPECT_EQ(rw->currentErrors(), (std::vector<fileError>{{"huge", "symlink target too long"},
                                                         {"over", "symlink target too long"}}));
  EXPECT_TRUE(svc->RequestedOffsets().empty());
  // A target of the longest length is fine.
  FileInfo longest = Global("longest", std::string(kMaxSymlinkTarget, 't'));
  longest.Type = protocol::FileInfoTypeSymlinkFile;
  // The limit is inclusive: kMaxSymlinkTarget bytes pass, and one more is refused above.
  EXPECT_FALSE(symlinkTargetValid(longest));
}

}  // namespace
}  // namespace qm::model
