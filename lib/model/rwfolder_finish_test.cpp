/*
 * Checks how a pulled file gets from its temporary file to its real name, how the finisher loop
 * reports the outcome, and how index updates are batched. The Finish tests skip the copier and
 * puller stages: pulled() or settledPull() builds a state over a real temporary file, and
 * performFinish then runs on it directly. What it did is read back from the folder on disk, the
 * versioner's store and the job channel, whose buffer lets the finish send without an updater
 * running. The DBUpdater tests swap that channel for their own and run the updater on a thread,
 * closing the channel to end it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "model/rwfolder_fixture.h"
#include "scanner/blocks.h"
#include "testing/files.h"
#include "versioner/versioner.h"

namespace qm::model {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::rwFolderFixture;
using testing::Vec;

// The two times differ so that a test can tell from the modification time whether the pulled
// metadata reached the file.
constexpr int64_t kLocalMtime = 1'500'000'000;
constexpr int64_t kPulledMtime = 1'600'000'000;
// Counter owners in the version vectors. {kA 5} and {kB 3} are concurrent, as neither covers the
// other, while {kA 2, kB 1} succeeds {kA 1}.
constexpr uint64_t kA = 11, kB = 12;

// Sets whole seconds with zero nanoseconds, because the records built here fill in only ModifiedS.
// A failed assertion leaves just this helper, not the calling test.
void setMtime(const std::string& path, int64_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Uses lstat, so a symbolic link is described itself and not its target. On failure the test is
// marked failed and a zeroed struct comes back.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Looks at the entries of dir itself, not at subdirectories. Directory order is unspecified, so
// callers check the count before they index the result.
std::vector<std::string> conflictCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".sync-conflict-") != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// Archives by renaming into one flat store directory under the base name, so the store must be on
// the folder's file system, and a second file of the same base name replaces the first.
class storeVersioner final : public versioner::Versioner {
 public:
  explicit storeVersioner(std::string store) : store_(std::move(store)) {}
  Error Archive(const std::string& path) override {
    // Noted before the rename is tried, so an empty list proves that Archive was not even called.
    archived.push_back(path);
    std::string to = store_ + "/" + stdfs::path(path).filename().string();
    if (::rename(path.c_str(), to.c_str()) != 0) return Error::PathError("rename", path, errno);
    // The old file has already left its name here and the finish has not yet resumed, which is the
    // moment a test needs to change the tree under it.
    if (afterArchive) afterArchive();
    return {};
  }
  std::vector<std::string> archived;
  std::function<void()> afterArchive;  // runs in the middle of a finish

 private:
  std::string store_;
};

// Every finish runs in a folder with a versioner, so a test also shows when nothing was
// archived.
class Finish : public ::testing::Test {
 protected:
  Finish() : f([](auto& c) { c.MaxConflicts = -1; }, ver) {}

  // A local file with its index record, as the pull planned against it.
  void localFile(const std::string& name, const std::string& content, protocol::Vector v) {
    ::qm::testing::WriteFile(f.path(name), content);
    // The disk and the record get the same size and time. Without this the finish would take the
    // file for a local edit and refuse to replace it.
    setMtime(f.path(name), kLocalMtime);
    FileInfo rec;
    rec.Name = name;
    rec.Size = static_cast<int64_t>(content.size());
    rec.ModifiedS = kLocalMtime;
    rec.Version = std::move(v);
    f.svc->local[name] = rec;
  }
  // A state whose temporary file holds content and whose blocks are all in.
  std::shared_ptr<sharedPullerState> pulled(const std::string& name, const std::string& content,
                                            protocol::Vector version, protocol::Vector local,
                                            protocol::FileInfoType type = protocol::FileInfoTypeFile) {
    const size_t slash = name.rfind('/');
    // The temporary sits in the same directory as its target: "d/b.txt" gives
    // "d/~quillmere~b.txt.tmp". Several tests spell this name out, so they depend on this form.
    const std::string temp = slash == std::string::npos
                                 ? "~quillmere~" + name + ".tmp"
                                 : name.substr(0, slash + 1) + "~quillmere~" +
                                       name.substr(slash + 1) + ".tmp";
    ::qm::testing::WriteFile(f.path(temp), content);
    sharedPullerStateInit init;
    init.file.Name = name;
    init.file.Type = type;
    init.file.Size = static_cast<int64_t>(content.size());
    // Carries the set-user-ID bit on purpose; tests that expect 0755 thereby show that it was
    // dropped.
    init.file.Permissions = 04755;
    init.file.ModifiedS = kPulledMtime;
    init.file.Version = std::move(version);
    auto blocks = scanner::Blocks(content, protocol::kBlockSize, nullptr);
    EXPECT_TRUE(blocks.has_value());
    init.file.Blocks = *blocks;
    init.folder = "f";
    init.tempRel = temp;
    init.tempName = f.path(temp);
    init.realName = f.path(name);
    // The version of the local record at planning time, as handleFile fills it in; empty when
    // there was no record.
    init.version = std::move(local);
    auto root = fs::OpenRoot(f.cfg.Path());
    EXPECT_TRUE(root);
    return std::make_shared<sharedPullerState>(*root, std::move(init));
  }

  // The same as the pipeline leaves it: the state made the temporary file, its one block went
  // in and the stage that put it there settled it (length, bits and time on the descriptor).
  std::shared_ptr<sharedPullerState> settledPull(const std::string& name,
                                                 const std::string& content,
                                                 protocol::Vector version) {
    // Built only for its file record and names; the state that is returned is a second one.
    auto state = pulled(name, content, std::move(version), {});
    // The second state creates its temporary file itself, and exclusively, so the one pulled()
    // wrote has to go first.
    EXPECT_EQ(::unlink(f.path(state->tempRel).c_str()), 0);
    sharedPullerStateInit init;
    init.file = state->file();
    init.folder = "f";
    init.tempRel = state->tempRel;
    init.tempName = state->tempName;
    init.realName = state->realName;
    // One outstanding block makes the single copyDone below complete the file, so content must be
    // non-empty and fit in one block.
    init.blocksToFetch = 1;
    auto settled = std::make_shared<sharedPullerState>(state->root, std::move(init));
    auto w = settled->tempFile();
    EXPECT_TRUE(w);
    if (!w) return settled;
    EXPECT_FALSE(w->WriteAt(std::span(reinterpret_cast<const uint8_t*>(content.data()),
                                      content.size()),
                            0));
    // The block is written, then counted in, then the state is settled. This is the pipeline's
    // order, where handOver settles a state only once it is due to close.
    settled->copyDone(settled->file().Blocks.at(0));
    settled->settle();
    EXPECT_EQ(settled->settled().size, static_cast<int64_t>(content.size()));
    return settled;
  }

  ::qm::testing::TempDir store;
  // Members are initialised in the order of declaration: ver reads the path of store, and the
  // constructor passes ver to f. Reordering them would use a member before it exists.
  std::shared_ptr<storeVersioner> ver = std::make_shared<storeVersioner>(store.path());
  rwFolderFixture f;
};

TEST_F(Finish, ConcurrentLocalFileBecomesTheConflictCopy) {
  localFile("a.txt", "mine", Vec({{kA, 5}}));
  auto state = pulled("a.txt", "theirs", Vec({{kB, 3}}), Vec({{kA, 5}}));
  ASSERT_FALSE(f.rw->performFinish(state));

  EXPECT_EQ(::qm::testing::ReadFile(f.path("a.txt")), "theirs");
  auto st = statOf(f.path("a.txt"));
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits never reach a pulled file";
  EXPECT_EQ(st.st_mtim.tv_sec, kPulledMtime);
  auto copies = conflictCopies(f.cfg.Path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(::qm::testing::ReadFile(copies[0]), "mine");
  EXPECT_FALSE(stdfs::exists(f.path("~quillmere~a.txt.tmp")));
  EXPECT_TRUE(ver->archived.empty()) << "the conflict copy is the only copy kept";
  // jobs() empties the channel, so its result is kept for the checks that follow.
  auto jobs = f.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].jobType, dbJobFile);
  // The recorded version merges both sides, {kA 5} with {kB 3}, so it covers the local and the
  // remote change alike.
  EXPECT_TRUE(jobs[0].file.Version.Equal(Vec({{kA, 5}, {kB, 3}})));
}

TEST_F(Finish, PlainSuccessorArchivesTheOldFile) {
  localFile("b.txt", "old", Vec({{kA, 1}}));
  // {kA 2, kB 1} covers {kA 1} in every counter, so there is no conflict and the old file goes to
  // the versioner.
  ASSERT_FALSE(f.rw->performFinish(pulled("b.txt", "new", Vec({{kA, 2}, {kB, 1}}), Vec({{kA, 1}}))));
  EXPECT_EQ(::qm::testing::ReadFile(f.path("b.txt")), "new");
  EXPECT_EQ(::qm::testing::ReadFile(store / "b.txt"), "old");
  EXPECT_TRUE(conflictCopies(f.cfg.Path()).empty());
}

TEST_F(Finish, LocalChangeSincePlanningIsNeverOverwritten) {
  localFile("c.txt", "planned", Vec({{kA, 1}}));
  ::qm::testing::WriteFile(f.path("c.txt"), "edited meanwhile");
  // The record says 7 bytes at kLocalMtime, while the disk now holds 16 bytes with a fresh time,
  // so the file no longer matches what was planned against.
  auto err = f.rw->performFinish(pulled("c.txt", "theirs", Vec({{kA, 2}}), Vec({{kA, 1}})));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "file modified during pull");
  EXPECT_EQ(::qm::testing::ReadFile(f.path("c.txt")), "edited meanwhile");
  EXPECT_TRUE(stdfs::exists(f.path("~quillmere~c.txt.tmp"))) << "kept for a later pass";
  // The name is noted so that the runner can rescan it; the error alone would not bring the edit
  // into the index.
  EXPECT_EQ(f.rw->takeChangedOnDisk(), std::vector<std::string>{"c.txt"});
  EXPECT_TRUE(f.jobs().empty());

  // A file nobody has indexed yet is a local change too.
  ::qm::testing::WriteFile(f.path("new.txt"), "unscanned");
  EXPECT_TRUE(f.rw->performFinish(pulled("new.txt", "theirs", Vec({{kA, 1}}), {})));
  EXPECT_EQ(::qm::testing::ReadFile(f.path("new.txt")), "unscanned");
}

TEST_F(Finish, DirectoryInTheWayGoesOnlyWhenEmptyAndIndexed) {
  for (const char* d : {"empty", "full", "unindexed"}) {
    ::mkdir(f.path(d).c_str(), 0755);
    // The record is taken from the directory on disk so that it matches. "unindexed" gets none and
    // so counts as a local change.
    if (std::string_view(d) != "unindexed") f.svc->local[d] = testing::ScannedRecord(d, f.path(d));
  }
  ::qm::testing::WriteFile(f.path("full/inner"), "i");
  EXPECT_FALSE(f.rw->performFinish(pulled("empty", "data", Vec({{kA, 1}}), {})));
  EXPECT_EQ(::qm::testing::ReadFile(f.path("empty")), "data");
  EXPECT_TRUE(f.rw->performFinish(pulled("full", "data", Vec({{kA, 1}}), {})));
  EXPECT_EQ(::qm::testing::ReadFile(f.path("full/inner")), "i");
  // Made since the last scan: the user's, not ours to remove.
  EXPECT_EQ(f.rw->performFinish(pulled("unindexed", "data", Vec({{kA, 1}}), {})).message(),
            "file modified during pull");
  EXPECT_TRUE(stdfs::is_directory(f.path("unindexed")));
  // Only "empty" was replaced; the two refused finishes must not reach the index.
  EXPECT_EQ(f.jobs().size(), 1u);
}

// A settled file with nothing at its name is put in place by a rename that replaces nothing;
// whatever stands at the name by then takes the checks of the full way.
TEST_F(Finish, SettledFileTakesTheNameOnlyWhenNothingStandsThere) {
  ::qm::testing::TempDir outside;
  ASSERT_EQ(::mkdir(f.path("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(f.path("d/empty").c_str(), 0755), 0);
  f.svc->local["d/empty"] = testing::ScannedRecord("d/empty", f.path("d/empty"));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> put;  // what appears at the name before the finish
    const char* err;                              // "" when the file is put in place
  };
  const std::vector<Case> cases = {
      {"d/free", [](const std::string&) {}, ""},
      {"d/empty", [](const std::string&) {}, ""},  // indexed and empty: removed, then replaced
      {"d/edited", [](const std::string& p) { ::qm::testing::WriteFile(p, "unscanned"); },
       "file modified during pull"},
      {"d/link",
       [&](const std::string& p) { ASSERT_EQ(::symlink(outside.path().c_str(), p.c_str()), 0); },
       "file modified during pull"},
  };
  size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = settledPull(c.name, "pulled", Vec({{kA, 1}}));
    // Runs after the state is settled, so the obstacle appears when the file is already complete
    // and waiting to be finished.
    c.put(f.path(c.name));
    Error err = f.rw->performFinish(state);
    EXPECT_EQ(err ? err.message() : std::string(), c.err);
    if (*c.err != '\0') {
      EXPECT_TRUE(stdfs::exists(f.path(state->tempRel))) << "kept for a later pass";
      continue;
    }
    recorded++;
    EXPECT_EQ(::qm::testing::ReadFile(f.path(c.name)), "pulled");
    auto st = statOf(f.path(c.name));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtim.tv_sec, kPulledMtime);
    EXPECT_FALSE(stdfs::exists(f.path(state->tempRel)));
  }
  EXPECT_EQ(::qm::testing::ReadFile(f.path("d/edited")), "unscanned");
  EXPECT_TRUE(stdfs::is_symlink(f.path("d/link")));
  // Nothing was written through the link "d/link" into the directory it points to.
  EXPECT_TRUE(stdfs::is_empty(outside.path()));
  // Removing the empty directory does not go through the versioner either.
  EXPECT_TRUE(ver->archived.empty());
  EXPECT_EQ(f.jobs().size(), recorded);
}

TEST_F(Finish, TemporaryOfAnotherLengthThanItsRecordIsNotPutInPlace) {
  // A leftover's tail behind the new content, or a file cut short.
  for (const char* temp : {"new content and an old tail", "new"}) {
    SCOPED_TRACE(temp);
    // The record and the first temporary hold 11 bytes. The write below then leaves 27 or 3 bytes
    // in the file while the record still says 11.
    auto state = pulled("t.txt", "new content", Vec({{kA, 1}}), {});
    ::qm::testing::WriteFile(f.path("~quillmere~t.txt.tmp"), temp);
    Error err = f.rw->performFinish(state);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("temporary file holds"), std::string::npos) << err.message();
    EXPECT_FALSE(stdfs::exists(f.path("t.txt")));
    EXPECT_TRUE(f.jobs().empty());
  }
}

TEST_F(Finish, LinkTargetLongerThanALinkMayHoldIsRefused) {
  // A link's target text is the content of its temporary file. 5000 bytes exceeds the 4096 that
  // Linux allows for a path.
  const std::string target(5000, 'a');
  Error err = f.rw->performFinish(
      pulled("l", target, Vec({{kA, 1}}), {}, protocol::FileInfoTypeSymlinkFile));
  EXPECT_EQ(err, errSymlinkTargetTooLong) << err.message();
  // symlink_status does not follow links. A plain exists() would report a dangling link as absent
  // and hide one that was created.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.path("l"))));
  EXPECT_TRUE(f.jobs().empty());
}

TEST_F(Finish, SymbolicLinkIsCreatedFromTheTargetText) {
  for (auto type : {protocol::FileInfoTypeSymlinkFile, protocol::FileInfoTypeSymlinkDirectory}) {
    // The type number keeps the names apart, so the second round does not meet the first round's
    // link.
    const std::string name = "link" + std::to_string(type);
    ASSERT_FALSE(f.rw->performFinish(pulled(name, "some/target", Vec({{kA, 1}}), {}, type)));
    std::error_code ec;
    EXPECT_TRUE(stdfs::is_symlink(f.path(name), ec)) << name;
    EXPECT_EQ(stdfs::read_symlink(f.path(name), ec), "some/target");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.path("~quillmere~" + name + ".tmp"))));
  }
}

TEST_F(Finish, NewFileGoesIntoAReadOnlyDirectoryThatStaysReadOnly) {
  ASSERT_EQ(::mkdir(f.path("ro").c_str(), 0755), 0);
  auto state = pulled("ro/n.txt", "new", Vec({{kA, 1}}), {});
  // Comes after pulled(), which still has to write the temporary file into the directory. From
  // here an ordinary user can neither add nor rename entries in it.
  ASSERT_EQ(::chmod(f.path("ro").c_str(), 0555), 0);
  ASSERT_FALSE(f.rw->performFinish(state));
  EXPECT_EQ(::qm::testing::ReadFile(f.path("ro/n.txt")), "new");
  auto st = statOf(f.path("ro/n.txt"));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, kPulledMtime);
  // Whatever the finish did to get write access has to be undone by the time it returns.
  EXPECT_EQ(statOf(f.path("ro")).st_mode & 07777, 0555u);
  EXPECT_FALSE(stdfs::exists(f.path("ro/~quillmere~n.txt.tmp")));
  EXPECT_EQ(f.jobs().size(), 1u);
}

// The directory is swapped for a link to the outside while the old file is being archived:
// the new file is not put through the link, nor into the directory moved away, whose file
// the finish no longer knows anything about.
TEST_F(Finish, DirectorySwappedForALinkMidFinishIsNotFollowed) {
  ::qm::testing::TempDir outside;
  ASSERT_EQ(::mkdir(f.path("d").c_str(), 0755), 0);
  localFile("d/b.txt", "old", Vec({{kA, 1}}));
  auto state = pulled("d/b.txt", "new", Vec({{kA, 2}}), Vec({{kA, 1}}));
  ver->afterArchive = [&] {
    // The rename has to come first, since symlink fails while "d" still exists. The temporary file
    // moves away with the directory.
    ASSERT_EQ(::rename(f.path("d").c_str(), f.path("d-moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), f.path("d").c_str()), 0);
  };
  Error err = f.rw->performFinish(state);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(fs::ErrSymlinkInPath)) << err.message();
  EXPECT_TRUE(stdfs::is_empty(outside.path()));
  // The old file was archived before the swap, so only the temporary, still complete, is left in
  // the moved directory.
  EXPECT_FALSE(stdfs::exists(f.path("d-moved/b.txt")));
  EXPECT_EQ(::qm::testing::ReadFile(f.path("d-moved/~quillmere~b.txt.tmp")), "new");
  EXPECT_TRUE(f.jobs().empty());
}

TEST_F(Finish, RoutineFinishesOnceAndReportsFailures) {
  auto good = pulled("g.txt", "g", Vec({{kA, 1}}), {});
  auto bad = pulled("b.txt", "b", Vec({{kA, 1}}), {});
  bad->fail("pull", Error("no peer had the block"));
  // Pushing and then popping puts both names on the in-progress list, which the finisher must
  // clear for the Jobs() check to hold.
  f.rw->queue().Push("g.txt", 1, {});
  f.rw->queue().Push("b.txt", 1, {});
  (void)f.rw->queue().Pop();
  (void)f.rw->queue().Pop();

  Chan<std::shared_ptr<sharedPullerState>> in(8);
  // The second hand-over of the same state does nothing.
  in.Send(good);
  in.Send(good);
  in.Send(bad);
  // The routine runs on this thread, so the channel must be closed beforehand or it would wait for
  // more work after the third state.
  in.Close();
  f.rw->finisherRoutine(in);

  auto finished = f.svc->Of(events::ItemFinished);
  // Three hand-overs give two events, one for each file.
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]["item"], "g.txt");
  EXPECT_TRUE(finished[0]["error"].is_null());
  EXPECT_EQ(finished[1]["item"], "b.txt");
  EXPECT_TRUE(finished[1]["error"].is_string());
  EXPECT_EQ(f.jobs().size(), 1u);
  EXPECT_EQ(f.svc->deregistered, 2);
  EXPECT_TRUE(f.rw->Jobs().first.empty()) << "both names left the in-progress list";
  ASSERT_EQ(f.rw->currentErrors().size(), 1u);
  EXPECT_EQ(f.rw->currentErrors()[0].Path, "b.txt");
}

TEST(DBUpdater, BatchesOfAThousandThenTheRestAtTheClose) {
  rwFolderFixture f;
  // Set before the thread starts, so the updater receives from this channel and not from the
  // fixture's.
  f.rw->setDBUpdates(Chan<dbUpdateJob>());
  std::jthread updater([&] { f.rw->dbUpdaterRoutine(); });
  for (int i = 0; i < 2500; i++) {
    FileInfo file;
    file.Name = "f" + std::to_string(i);
    // A non-zero value, so that the check for 0 below shows the updater cleared it.
    file.Sequence = 77;
    f.rw->dbUpdates().Send({file, dbJobFile});
  }
  f.rw->dbUpdates().Close();
  // After the join the updater no longer runs, so the batches can be read without the lock.
  updater.join();
  std::vector<size_t> sizes;
  for (const auto& b : f.svc->batches) sizes.push_back(b.size());
  // 2500 jobs fill two batches of 1000, and closing the channel flushes the remaining 500.
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(f.svc->batches[2].back().Name, "f2499") << "order kept";
  EXPECT_EQ(f.svc->batches[0][0].Sequence, 0) << "the index assigns the sequence";
}

TEST(DBUpdater, TickFlushesAPartialBatch) {
  rwFolderFixture f;
  f.rw->setDBUpdates(Chan<dbUpdateJob>());
  std::jthread updater([&] { f.rw->dbUpdaterRoutine(); });
  FileInfo dir;
  dir.Name = "d";
  dir.Type = protocol::FileInfoTypeDirectory;
  f.rw->dbUpdates().Send({dir, dbJobDir});
  // Moves the fixture's clock, not real time. The loop below waits in real time, about two seconds
  // at least if nothing comes, for the updater thread to react.
  f.fx.clock.Advance(2s);
  for (int i = 0; i < 2000; i++) {
    {
      // The updater thread appends to batches under the same mutex while this loop polls.
      std::lock_guard lock(f.svc->mu);
      if (!f.svc->batches.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard lock(f.svc->mu);
    ASSERT_EQ(f.svc->batches.size(), 1u) << "flushed by the tick, before the close";
  }
  f.rw->dbUpdates().Close();
  updater.join();
  // Closing with nothing pending adds no empty batch.
  EXPECT_EQ(f.svc->batches.size(), 1u);
}

}  // namespace
}  // namespace qm::model
