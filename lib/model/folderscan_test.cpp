/*
 * Checks how a folder scan turns what is on disk into index records. The first tests feed plain
 * path lists to the sub-path reduction; the fixture tests change a real folder, scan it in the
 * calling thread and then compare records, sequence numbers, published events and the folder's
 * state. Tests that count events take a mark first, so that earlier events do not enter the count.
 * The last test builds its own fixture because it needs a healthy folder beside a failing one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/testing.h"

namespace qm::model {
namespace {

using testing::MakeFile;
using testing::ModelFixture;

// --- sub-path reduction ---

TEST(UnifySubs, ReducesTheSubPaths) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> known;  // names the index holds
    std::vector<std::string> want;
  };
  // An empty result means the whole folder, which is why one "" or "a/.." swallows every other
  // entry. For d/e/f the climb ends at the first name whose parent is known: with d known that is
  // d/e, with nothing known it is d. Sync/b sorts before Sync2/a because '/' is less than '2'.
  const std::vector<Case> cases = {
      {{"d", "d/e"}, {}, {"d"}},        // d/e lies under d
      {{"d", "de"}, {}, {"d", "de"}},   // a plain prefix is not a parent
      {{"de", "d"}, {}, {"d", "de"}},   // sorted
      {{"d/e/f"}, {}, {"d"}},           // unknown parents: climb
      {{"d/e/f"}, {"d/e"}, {"d/e/f"}},  // known parent: as asked
      {{"d/e/f"}, {"d"}, {"d/e"}},
      {{"Sync2/a", "Sync/b"}, {"Sync", "Sync2"}, {"Sync/b", "Sync2/a"}},
      {{"a/.."}, {}, {}},  // climbs to the root: everything
      {{""}, {}, {}},
      {{"x", ""}, {}, {}},
      {{".qmignore", ".qmfolder"}, {}, {".qmfolder", ".qmignore"}},
      {{"a//b/", "a"}, {"a"}, {"a"}},
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::string& name) {
      return std::find(c.known.begin(), c.known.end(), name) != c.known.end();
    };
    // All rows share this line, so the printed input is what tells which one failed.
    EXPECT_EQ(unifySubs(c.in, exists), c.want) << ::testing::PrintToString(c.in);
  }
}

// The input has to be sorted, so that a path follows the one that covers it. Here "a" covers its
// duplicate, a/b and a/b/c, while "ab" only shares its first letter and stays.
TEST(SimplifySortedPaths, DropsCoveredPaths) {
  EXPECT_EQ(simplifySortedPaths({"a", "a", "a/b", "a/b/c", "ab", "b"}),
            (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(simplifySortedPaths({}), std::vector<std::string>{});
}

// --- scans of a real folder through a send-only runner ---

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = fx.Folder("f1", config::FolderTypeReadOnly);
    fx.Make({f});
    fx.StartAll();
  }
  std::string path(const std::string& name) const { return f.Path() + "/" + name; }
  // Empty means that the index has no record at all. A deleted file still has a record, with
  // Deleted set, so the tests check the two cases apart.
  std::optional<FileInfo> local(const std::string& name) {
    return fx.m->CurrentFolderFile("f1", name);
  }

  ModelFixture fx;
  config::FolderConfiguration f;
};

TEST_F(ScanTest, NewFilesAreCommittedInBatchesOfAHundred) {
  // The zero-padded numbers make name order equal to creation order, which the checks on file000
  // and file007 rely on.
  for (int i = 0; i < 250; i++) MakeFile(path(fmt::format("file{:03}", i)), "x");
  const size_t mark = fx.events.Mark();

  // An Error is true when it holds a failure, so ASSERT_FALSE demands a scan that succeeded, here
  // and in the tests below.
  ASSERT_FALSE(fx.m->ScanFolder("f1"));

  auto updates = fx.events.Of(events::LocalIndexUpdated, mark);
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0]["items"], 100);
  EXPECT_EQ(updates[1]["items"], 100);
  EXPECT_EQ(updates[2]["items"], 50);
  // Each new record takes one sequence number, so 250 files end at 250. The folder's own marker
  // file takes none.
  EXPECT_EQ(updates[2]["version"], 250);
  EXPECT_EQ(updates[0]["folder"], "f1");
  EXPECT_EQ(updates[0]["filenames"][0], "file000");
  auto changes = fx.events.Of(events::LocalChangeDetected, mark);
  ASSERT_EQ(changes.size(), 250u);
  for (const auto& c : changes) {
    EXPECT_EQ(c["action"], "added");
    EXPECT_EQ(c["type"], "file");
    EXPECT_EQ(c["folderID"], "f1");
    EXPECT_EQ(c["label"], "Label f1");
  }
  EXPECT_EQ(changes[7]["path"], path("file007"));
  EXPECT_EQ(fx.m->CurrentSequence("f1"), (std::pair<int64_t, bool>(250, true)));
  EXPECT_EQ(fx.m->State("f1").state, "idle");
}

TEST_F(ScanTest, ABatchIsCommittedOnceItHoldsMoreThan2048Blocks) {
  // Four sparse files of 1000 blocks each.
  for (int i = 0; i < 4; i++) {
    const std::string p = path(fmt::format("big{}", i));
    MakeFile(p, "");
    ASSERT_EQ(::truncate(p.c_str(), 1000LL * protocol::kBlockSize), 0);
  }
  const size_t mark = fx.events.Mark();
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  auto updates = fx.events.Of(events::LocalIndexUpdated, mark);
  // The running total is 1000, 2000, 3000 blocks. 2000 is not yet above 2048, so the commit comes
  // with the third file and the fourth is left for the final batch.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["items"], 3);
  EXPECT_EQ(updates[1]["items"], 1);
}

TEST_F(ScanTest, ARemovedFileBecomesADeletionWithTheLocalCounterBumped) {
  MakeFile(path("gone"), "bye");
  MakeFile(path("stays"), "hi");
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  auto before = local("gone");
  ASSERT_TRUE(before);
  ASSERT_EQ(::unlink(path("gone").c_str()), 0);

  // Marked after the first scan, so that the two "added" events do not count and the single change
  // below must be the deletion.
  const size_t mark = fx.events.Mark();
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  auto after = local("gone");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Deleted);
  EXPECT_EQ(after->Size, 0);
  // A deletion is a local change like an edit: this device's counter rises by one, which makes the
  // record newer than the one before.
  EXPECT_EQ(after->Version.Counter(fx.own.Short()), before->Version.Counter(fx.own.Short()) + 1);
  auto changes = fx.events.Of(events::LocalChangeDetected, mark);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["action"], "deleted");
  EXPECT_FALSE(local("stays")->Deleted);
}

TEST_F(ScanTest, AFileThatVanishesAfterTheWalkSawItIsDeletedByThatScan) {
  MakeFile(path("a"), "unchanged");
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  ASSERT_TRUE(local("a"));
  // Enough new files for a commit during the walk, which has asked about "a" by then.
  for (int i = 0; i < 150; i++) MakeFile(path(fmt::format("n{:03}", i)), "x");
  std::atomic<bool> removed{false};
  fx.events.OnPublish([&](events::EventType t) {
    // "a" sorts before n000, so it has been visited when the commit of the first hundred files
    // publishes this event. The exchange keeps the later commit of the remaining fifty from
    // unlinking again.
    if (t == events::LocalIndexUpdated && !removed.exchange(true)) ::unlink(path("a").c_str());
  });

  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  // The hook refers to a local variable of this test, while the fixture outlives the test body, so
  // it is taken out first.
  fx.events.OnPublish({});
  ASSERT_TRUE(removed);
  auto rec = local("a");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->Deleted);
  // n149 belongs to the batch after the unlink, so its record shows that the scan went on to its
  // end.
  auto added = local("n149");
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->Deleted);
}

TEST_F(ScanTest, AnUnreadableDirectoryKeepsItsRecords) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ASSERT_EQ(::mkdir(path("locked").c_str(), 0755), 0);
  MakeFile(path("locked/a"), "a");
  MakeFile(path("locked/b"), "b");
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  const int64_t seq = fx.m->CurrentSequence("f1").first;

  // Without any permission the directory can be neither listed nor entered, so its files fail with
  // a denial and not as missing. The mode is put back before an assertion can end the test with
  // the directory locked.
  ASSERT_EQ(::chmod(path("locked").c_str(), 0), 0);
  (void)fx.m->ScanFolder("f1");
  ::chmod(path("locked").c_str(), 0755);

  for (const char* name : {"locked/a", "locked/b"}) {
    auto rec = local(name);
    ASSERT_TRUE(rec) << name;
    EXPECT_FALSE(rec->Deleted) << name;
  }
  // An unchanged sequence shows that the records were not even rewritten.
  EXPECT_EQ(fx.m->CurrentSequence("f1").first, seq);
}

TEST_F(ScanTest, OnlyAMissingEntryBecomesADeletion) {
  // An entry that cannot be examined for another reason than its absence (here a name the
  // filesystem refuses as too long) keeps its record, whoever runs the test.
  const std::string longName = "d/" + std::string(300, 'n');
  std::vector<FileInfo> recs(1);
  recs[0].Name = longName;
  recs[0].Version = recs[0].Version.Update(fx.own.Short());
  // No such file can be created, so the record goes straight into the index.
  ASSERT_FALSE(ModelTestPeer(*fx.m).fileSet("f1")->Update(protocol::LocalDeviceID, recs));
  // The parent must exist: without it the lookup would already fail at "d" with "no such file",
  // and the entry would rightly count as missing.
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);

  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  auto rec = local(longName);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Deleted);
  EXPECT_TRUE(rec->Version.Equal(recs[0].Version));
}

TEST_F(ScanTest, TheModificationTimeOverlayIsHonoured) {
  MakeFile(path("a"), "a");
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  const int64_t seq = fx.m->CurrentSequence("f1").first;

  // A filesystem that keeps only whole minutes: the overlay records the time that was wanted.
  auto root = fs::OpenRoot(f.Path());
  ASSERT_TRUE(root);
  fs::MtimeFS overlay = ModelTestPeer(*fx.m).fileSet("f1")->MtimeFS(*root);
  // 1'700'000'042 is two seconds past a whole minute, so the disk gets 1'700'000'040 while the
  // overlay remembers the 42.
  overlay.SetChtimes([](const fs::Root& r, std::string_view name, fs::Time at, fs::Time mt) {
    return r.Chtimes(name, at, std::chrono::floor<std::chrono::minutes>(mt));
  });
  const fs::Time wanted = fs::Time(std::chrono::seconds(1'700'000'042));
  ASSERT_FALSE(overlay.Chtimes("a", wanted, wanted));
  auto rec = *fx.m->CurrentFolderFile("f1", "a");
  rec.ModifiedS = 1'700'000'042;
  rec.ModifiedNs = 0;
  rec.Version = rec.Version.Update(fx.own.Short());
  ASSERT_FALSE(fx.m->updateLocalsFromPulling("f1", {rec}));

  // The file has the coarse time on disk, the wanted one through the overlay: unchanged.
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  // The one step comes from updateLocalsFromPulling above. A scan that compared the coarse disk
  // time would have added a second.
  EXPECT_EQ(fx.m->CurrentSequence("f1").first, seq + 1);
  EXPECT_EQ(fx.m->CurrentFolderFile("f1", "a")->ModifiedS, 1'700'000'042);
}

TEST_F(ScanTest, SubPathsOutsideTheFolderOrThroughLinksAreRefused) {
  ASSERT_EQ(::mkdir((f.Path() + "2").c_str(), 0755), 0);  // a sibling "f12"
  MakeFile(f.Path() + "2/secret", "s");
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((f.Path() + "2").c_str(), path("link").c_str()), 0);
  // f12 begins with the string "f1", so a plain prefix comparison would take ../f12 for a path
  // inside. The link is refused both as the target itself and as a parent.
  for (const std::string sub : {"../x", "../f12", "../f12/secret", "link", "link/secret"}) {
    EXPECT_TRUE(fx.m->ScanFolderSubdirs("f1", {sub}).Is(errInvalidSubpath)) << sub;
  }
  EXPECT_EQ(fx.m->State("f1").err.message(), "invalid subpath");
  EXPECT_FALSE(local("link/secret"));
  // A sub-path that stays inside is scanned; a passing health check clears the error.
  MakeFile(path("real/a"), "a");
  // Dots are fine as long as the cleaned path, here real/a, stays within the folder.
  EXPECT_FALSE(fx.m->ScanFolderSubdirs("f1", {"real/../real/a"}));
  EXPECT_TRUE(local("real/a"));
  EXPECT_FALSE(fx.m->CheckFolderHealth("f1"));
  EXPECT_EQ(fx.m->State("f1").state, "idle");
}

TEST_F(ScanTest, ABadIgnoreFileFailsTheScanAndKeepsTheOldPatterns) {
  MakeFile(path(".qmignore"), "secret\n");
  MakeFile(path("secret"), "s");
  MakeFile(path("open"), "o");
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  EXPECT_FALSE(local("secret"));

  // Replaces the good file by a pattern that does not compile; the matcher still holds "secret"
  // from the scan before.
  MakeFile(path(".qmignore"), "[\n");
  Error err = fx.m->ScanFolder("f1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(HasPrefix(err.message(), "loading ignores: ")) << err.message();
  EXPECT_NE(err.message().find("invalid pattern"), std::string::npos) << err.message();
  EXPECT_EQ(fx.m->State("f1").state, "error");
  EXPECT_EQ(fx.m->State("f1").err.message(), err.message());

  auto ignores = fx.m->GetIgnores("f1");
  ASSERT_TRUE(ignores);
  // The lines are read from the file and the patterns from the loaded matcher, so after a failed
  // load the two differ.
  EXPECT_EQ(*ignores->lines, std::vector<std::string>{"["});
  EXPECT_NE(std::find(ignores->patterns->begin(), ignores->patterns->end(), "secret"),
            ignores->patterns->end());
  EXPECT_TRUE(fx.m->ignoresLoaded("f1"));
  EXPECT_FALSE(local("secret"));
}

TEST_F(ScanTest, ANewlyIgnoredFileBecomesInvalidWithItsVersionKept) {
  MakeFile(path("later-ignored"), "x");
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  auto before = local("later-ignored");
  ASSERT_TRUE(before);
  // SetIgnores runs a scan itself, so the record can be checked right away.
  ASSERT_FALSE(fx.m->SetIgnores("f1", {"later-ignored"}));
  auto after = local("later-ignored");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Invalid);
  EXPECT_FALSE(after->Deleted);
  EXPECT_TRUE(after->Version.Equal(before->Version));
}

TEST_F(ScanTest, ScanRequestsOfUnknownFoldersFail) {
  EXPECT_TRUE(fx.m->ScanFolderSubdirs("nope", {}).Is(errNoSuchFolder));
  fx.m->DelayScan("nope", std::chrono::seconds(1));  // nothing to delay
  EXPECT_TRUE(fx.m->ScanFolders().empty());
}

TEST(ScanFolders, ReportsOnlyTheFoldersThatFailed) {
  ModelFixture fx;
  auto good = fx.Folder("good", config::FolderTypeReadOnly);
  auto bad = fx.Folder("bad", config::FolderTypeReadOnly);
  fx.Make({good, bad});
  fx.StartAll();
  // The marker goes after the start, so it is the scan that has to notice its absence.
  ASSERT_EQ(::unlink((bad.Path() + "/.qmfolder").c_str()), 0);
  MakeFile(good.Path() + "/x", "x");
  auto failed = fx.m->ScanFolders();
  ASSERT_EQ(failed.size(), 1u);
  // Indexing a map adds an empty entry for an absent key, so the size is asserted before this
  // line.
  EXPECT_TRUE(failed["bad"].Is(errFolderMarkerMissing));
  EXPECT_EQ(fx.m->State("bad").state, "error");
  EXPECT_EQ(fx.m->State("good").state, "idle");
  // The failing folder does not keep the other one from being scanned.
  EXPECT_TRUE(fx.m->CurrentFolderFile("good", "x"));
}

}  // namespace
}  // namespace qm::model
