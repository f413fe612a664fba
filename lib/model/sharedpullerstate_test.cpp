/*
 * Drives a shared pull state through the calls its stages make, and checks the counters, the
 * settle and close rules and the temporary file on disk. Make builds a state over the fixture's
 * directory; a test then opens the writer with tempFile, moves blocks with copyDone, pullStarted
 * and pullDone, and ends with settle or finalClose. States of one test share a temporary name
 * unless it is edited, so a new file cannot be created until the old one is unlinked. An Error
 * tests true when it is set, so EXPECT_FALSE around a write means that the write worked.
 */
#include "model/sharedpullerstate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "model/rwfolder_testing.h"
#include "testing/tempdir.h"

namespace qm::model {
namespace {

using testing::LogLines;
using testing::ModeOf;
using testing::MakeFile;
using testing::ReadFileText;

using testing::kBlock;

// The mask can be read only by replacing it, so it is put back at once. It belongs to the whole
// process: call this while no other thread creates files.
uint32_t TestUmask() {
  const mode_t u = ::umask(0);
  ::umask(u);
  return u;
}

// Only the offset matters to copyDone and pullDone, which divide it by 131072 to get the block
// index.
protocol::BlockInfo At(int64_t offset) { return {offset, static_cast<int32_t>(kBlock), {}}; }

class SharedPullerStateTest : public ::testing::Test {
 protected:
  // The edit runs last and can override any default. The blocks argument sets the counters only:
  // the file's Size stays three blocks and its block list empty unless the edit changes them.
  std::shared_ptr<sharedPullerState> Make(
      int blocks, const std::function<void(sharedPullerStateInit&)>& edit = {}) {
    auto root = fs::OpenRoot(dir.path());
    EXPECT_TRUE(root.has_value());
    sharedPullerStateInit init;
    init.file.Name = "f";
    init.file.Size = 3 * kBlock;
    init.file.Permissions = 0644;
    init.folder = "default";
    init.tempRel = "~quillmere~f.tmp";
    init.tempName = dir.Join(init.tempRel);
    init.realName = dir.Join("f");
    init.blocksToFetch = blocks;
    if (edit) edit(init);
    return std::make_shared<sharedPullerState>(*root, std::move(init));
  }
  ::qm::testing::TempDir dir{"qmsps"};
};

TEST_F(SharedPullerStateTest, Progress) {
  pullerProgress empty;
  empty.BytesDone = 65536;
  empty.BytesTotal = 65536;
  // Zero blocks still count as 65536 bytes, because pullerProgressSize gives that for anything
  // below two blocks.
  EXPECT_EQ(Make(0)->Progress(), empty);

  auto s = Make(10);
  for (int i = 0; i < 5; i++) s->copyDone(At(i * kBlock));
  s->copiedFromOrigin();
  // Each start moves a block from the copy counters to the pull counters. After five copies and
  // three starts, copyTotal_ is 7 and copyNeeded_ is 2, so 7 - 2 - 1 from the origin leaves 4
  // copied from elsewhere.
  for (int i = 0; i < 3; i++) s->pullStarted();
  s->pullDone(At(9 * kBlock));
  const pullerProgress p = s->Progress();
  EXPECT_EQ(p.Total, 10);
  EXPECT_EQ(p.CopiedFromOrigin, 1);
  EXPECT_EQ(p.CopiedFromElsewhere, 4);
  EXPECT_EQ(p.Pulled, 1);
  EXPECT_EQ(p.Pulling, 2);
  // 4 blocks still needed of 10.
  EXPECT_EQ(p.BytesTotal, 1245184);
  // Two copies and two pulls are open, so 6 blocks are done: 5 * 131072 + 65536.
  EXPECT_EQ(p.BytesDone, 720896);

  // Reused blocks come on top of those to fetch: 2 + 2 gives a total of 4.
  auto r = Make(2, [](auto& i) { i.reused = {0, 2}; });
  EXPECT_EQ(r->Progress().Total, 4);
  EXPECT_EQ(r->Progress().Reused, 2);
}

TEST_F(SharedPullerStateTest, AvailableListsReusedThenWrittenInOrder) {
  auto s = Make(3, [](auto& i) { i.reused = {7}; });
  const auto before = s->AvailableUpdated();
  s->copyDone(At(0));
  s->pullStarted();
  s->pullDone(At(2 * kBlock));
  s->copyDone(At(kBlock));
  // Reused indexes lead, then blocks follow in the order they were finished, not sorted by offset.
  EXPECT_EQ(s->Available(), (std::vector<int32_t>{7, 0, 2, 1}));
  EXPECT_GE(s->AvailableUpdated(), before);
}

TEST_F(SharedPullerStateTest, FinalClose) {
  auto s = Make(1);
  auto w = s->tempFile();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(s->closeDue());
  // One block is still needed and nothing failed, so the call is refused and changes nothing; the
  // writer handed out earlier keeps working.
  EXPECT_EQ(s->finalClose(), std::make_pair(false, Error()));
  EXPECT_FALSE(w->WriteAt(std::vector<uint8_t>{1, 2}, 0)) << "still open while blocks are out";

  // The stages hand a state over only when closeDue says so: it must agree with finalClose.
  const Error boom("boom");
  // A failure makes the close due although the block was never fetched.
  s->fail("pull", boom);
  EXPECT_TRUE(s->closeDue());
  auto [closed, err] = s->finalClose();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(err.SameAs(boom));
  EXPECT_FALSE(s->closeDue());
  // The failure is reported to the first closer alone; a second call gets neither true nor the
  // error, so a file is not finished twice.
  EXPECT_EQ(s->finalClose(), std::make_pair(false, Error()));

  auto done = Make(2);
  // The start leaves one copy and one pull open. The copy brings the sum to 1, still not due, and
  // the finished pull brings it to 0.
  done->pullStarted();
  done->copyDone(At(0));
  EXPECT_FALSE(done->closeDue());
  done->pullDone(At(kBlock));
  EXPECT_TRUE(done->closeDue());

  // Nothing to fetch: closed at the first hand-over.
  auto none = Make(0, [](auto& i) { i.reused = {0}; });
  EXPECT_TRUE(none->closeDue());
  // No temporary file was opened here, so finalClose has no descriptor to close and just marks the
  // state closed.
  EXPECT_EQ(none->finalClose(), std::make_pair(true, Error()));
}

// The stage that completes a file gives it its time and closes it; the mode counts as final
// only when the temporary file was made with it.
TEST_F(SharedPullerStateTest, SettleTimesAndClosesACompleteFileOnly) {
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(1500000000)) +
                     std::chrono::nanoseconds(123456789);
  struct Row {
    uint32_t perms;
    bool ignorePerms;
    bool modeFinal;
    uint32_t tempMode;  // what the temporary file has after settle
  };
  // 0644 already has the owner's read and write bits, so it is final from the start. 0444 is
  // created as 0444 | 0600 = 0644 and differs from the record. With ignorePerms the file is
  // created with 0666 less the umask, and the mode is not reported as final.
  for (const Row& row : {Row{0644, false, true, 0644}, Row{0444, false, false, 0644},
                         Row{0755, true, false, 0666 & ~TestUmask()}}) {
    SCOPED_TRACE(row.perms);
    auto s = Make(1, [&](auto& i) {
      i.file.Permissions = row.perms;
      i.file.ModifiedS = 1500000000;
      i.file.ModifiedNs = 123456789;
      i.ignorePerms = row.ignorePerms;
    });
    auto w = s->tempFile();
    ASSERT_TRUE(w.has_value());
    s->pullStarted();
    // The early call must not use up the one settle a state gets: it returns before settledDone_
    // is set, so the later call still works.
    s->settle();  // a block is still out: nothing happens
    EXPECT_FALSE(s->settled().mtime.has_value());
    // This write changes the modification time, so settle has to set the recorded time after the
    // writes have ended.
    ASSERT_FALSE(w->WriteAt(std::vector<uint8_t>{1, 2}, 0));
    s->pullDone(At(0));
    s->settle();
    const auto st = s->settled();
    EXPECT_EQ(st.mode, row.modeFinal);
    ASSERT_TRUE(st.mtime.has_value());
    EXPECT_EQ(*st.mtime, fs::Time(mtime));
    struct stat sb {};
    ASSERT_EQ(::stat(dir.Join("~quillmere~f.tmp").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(sb.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(sb.st_mode & 07777, row.tempMode);
    EXPECT_FALSE(s->tempFile().has_value()) << "no write after the file is settled";
    // settle closed the descriptor but left closed_ unset, so the finisher still gets its one true
    // result.
    EXPECT_EQ(s->finalClose(), std::make_pair(true, Error()));
    // The next row creates the same name exclusively and would fail on a leftover.
    ASSERT_EQ(::unlink(dir.Join("~quillmere~f.tmp").c_str()), 0);
  }

  // A file of more than 1 MiB is closed but keeps its time for the finisher: a leftover of a
  // crash must not look old enough to be cleaned away before it is reused.
  auto large = Make(1, [](auto& i) {
    i.file.ModifiedS = 1500000000;
    // Nine blocks is one more than kEarlyTimeMaxBlocks. The counters still follow the single block
    // passed to Make, so one pull completes the state.
    i.file.Blocks.resize(9);
  });
  ASSERT_TRUE(large->tempFile().has_value());
  large->pullStarted();
  large->pullDone(At(0));
  large->settle();
  EXPECT_FALSE(large->settled().mtime.has_value());
  struct stat lb {};
  ASSERT_EQ(::stat(dir.Join("~quillmere~f.tmp").c_str(), &lb), 0);
  // The file keeps the time of its creation, which is later than the recorded one.
  EXPECT_GT(lb.st_mtim.tv_sec, 1500000000);
  EXPECT_FALSE(large->tempFile().has_value());
  EXPECT_TRUE(large->finalClose().first);
  ASSERT_EQ(::unlink(dir.Join("~quillmere~f.tmp").c_str()), 0);

  // A failed file is left to the finisher's close, untouched.
  auto failed = Make(1);
  ASSERT_TRUE(failed->tempFile().has_value());
  failed->fail("pull", Error("boom"));
  // The recorded failure makes settle return early with the descriptor still open, so finalClose
  // below is what closes it.
  failed->settle();
  EXPECT_FALSE(failed->settled().mtime.has_value());
  EXPECT_TRUE(failed->finalClose().first);
}

TEST_F(SharedPullerStateTest, WritesFromManyPullersLandWhereTheyBelong) {
  constexpr int kBlocks = 48, kThreads = 8;
  auto s = Make(kBlocks, [](auto& i) { i.file.Size = kBlocks * kBlock; });
  auto w = s->tempFile();
  ASSERT_TRUE(w.has_value());
  // All blocks are moved to the pull counters before the threads run, so the sum can reach zero
  // only when the last pullDone is in.
  for (int b = 0; b < kBlocks; b++) s->pullStarted();
  {
    // Leaving this scope joins the threads, so finalClose afterwards sees every block finished.
    std::vector<std::jthread> pullers;
    for (int t = 0; t < kThreads; t++) {
      pullers.emplace_back([&, t] {
        // Thread t takes blocks t, t + 8, t + 16 and so on, six each, so neighbouring blocks are
        // written by different threads.
        for (int b = t; b < kBlocks; b += kThreads) {
          // The fill byte is the index plus one, so that block 0 differs from the zeros of a range
          // nobody wrote.
          const std::vector<uint8_t> data(kBlock, static_cast<uint8_t>(b + 1));
          EXPECT_FALSE(w->WriteAt(data, b * kBlock));
          s->pullDone(At(b * kBlock));
        }
      });
    }
  }
  EXPECT_EQ(s->finalClose(), std::make_pair(true, Error()));
  const std::string got = ReadFileText(dir.Join("~quillmere~f.tmp"));
  ASSERT_EQ(got.size(), static_cast<size_t>(kBlocks * kBlock));
  for (int b = 0; b < kBlocks; b++) {
    EXPECT_EQ(got.compare(static_cast<size_t>(b * kBlock), kBlock,
                          std::string(kBlock, static_cast<char>(b + 1))),
              0)
        << "block " << b;
  }
  auto avail = s->Available();
  // The threads finish in no fixed order, so the indexes are sorted before they are compared.
  std::sort(avail.begin(), avail.end());
  for (int b = 0; b < kBlocks; b++) EXPECT_EQ(avail[static_cast<size_t>(b)], b);
}

TEST_F(SharedPullerStateTest, CloseOfAFailedStateWaitsForRunningWritesAndStopsLaterOnes) {
  // Pullers keep writing into a file that another puller fails; the finisher closes it while
  // they run. No write may reach the descriptor after the close: the number is handed to the
  // next file opened.
  constexpr int kThreads = 6;
  auto s = Make(kThreads);
  auto w = s->tempFile();
  ASSERT_TRUE(w.has_value());
  std::atomic<int> started{0};
  // Sized up front with one slot per thread, so the threads need no lock; the slots are read after
  // the join.
  std::vector<Error> lastErr(kThreads);
  std::vector<int> decoys;
  {
    std::vector<std::jthread> pullers;
    for (int t = 0; t < kThreads; t++) {
      pullers.emplace_back([&, t] {
        const std::vector<uint8_t> data(4096, 'p');
        bool counted = false;
        for (int n = 0;; n++) {
          // The offset cycles through 32 * 4096 = 131072 bytes, so each thread stays inside its
          // own block. The loop has no other end than a refused write.
          if (Error err = w->WriteAt(data, t * kBlock + (n % 32) * 4096)) {
            lastErr[static_cast<size_t>(t)] = err;
            return;
          }
          // Counted once per thread after its first good write, so when the count reaches kThreads
          // all of them are in the loop as the failure comes.
          if (!counted) started++;
          counted = true;
        }
      });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    s->fail("pull", Error("device went away"));
    // Takes the lock for writing, which keeps new writes from starting, then waits for the running
    // ones before it closes the descriptor.
    auto [closed, err] = s->finalClose();
    EXPECT_TRUE(closed);
    EXPECT_EQ(err.message(), "device went away");
    for (int i = 0; i < 4; i++) {
      const std::string name = dir.Join("decoy" + std::to_string(i));
      // The system hands out the lowest free descriptor number, so a decoy can get the one just
      // closed while the pullers are still trying to write. A late write would then show up in a
      // decoy's content.
      decoys.push_back(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_GE(decoys.back(), 0);
    }
  }
  for (int fd : decoys) ::close(fd);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(ReadFileText(dir.Join("decoy" + std::to_string(i))), "") << "decoy " << i;
  }
  for (int t = 0; t < kThreads; t++) {
    EXPECT_TRUE(lastErr[static_cast<size_t>(t)]) << "puller " << t << " stopped by a failed write";
  }
}

TEST_F(SharedPullerStateTest, OnlyTheFirstFailureIsKeptAndLogged) {
  auto s = Make(1);
  const size_t mark = LogLines::Get().Mark();
  const Error first("first"), second("second");
  s->fail("pull", first);
  s->fail("save", second);
  EXPECT_TRUE(s->failed().SameAs(first));
  const auto lines = LogLines::Get().Since(mark, "Puller (folder");
  // The second fail returns before it logs, so the log names the same failure that failed()
  // returns.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(Puller (folder "default", file "f"): pull: first)"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(s->tempFile().has_value()) << "a failed state hands out no writer";
}

TEST_F(SharedPullerStateTest, WriteAfterFinalCloseTouchesNoDescriptor) {
  auto s = Make(0);
  auto w = s->tempFile();
  ASSERT_TRUE(w.has_value());
  // With no blocks to fetch the close is due at once, while the writer w still points at the
  // state.
  ASSERT_TRUE(s->finalClose().first);
  // Whatever now holds the old descriptor number must stay untouched.
  MakeFile(dir.Join("other"), "untouched");
  const int other = ::open(dir.Join("other").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  // The writer checks closed_ under the lock and returns an error before it reaches any
  // descriptor.
  EXPECT_TRUE(w->WriteAt(std::vector<uint8_t>{'X'}, 0));
  ::close(other);
  EXPECT_EQ(ReadFileText(dir.Join("other")), "untouched");
}

TEST_F(SharedPullerStateTest, TempFileCreation) {
  struct Case {
    const char* what;
    uint32_t perms;
    bool ignorePerms;
    uint32_t wantMode;
  };
  // Without ignorePerms the mode is (perms & 0777) | 0600: 0440 becomes 0640, and 04755 loses its
  // setuid bit. With it the recorded bits play no part.
  const Case cases[] = {
      {"owner bits added", 0440, false, 0640},
      {"bits kept", 0750, false, 0750},
      {"no higher bits", 04755, false, 0755},
      {"ignored perms", 0400, true, 0666 & ~0022u},
  };
  // A fixed mask makes the last case predictable: 0666 without 0022 is 0644.
  const mode_t old = ::umask(0022);
  for (const auto& c : cases) {
    ::unlink(dir.Join("~quillmere~f.tmp").c_str());
    auto s = Make(3, [&](auto& i) {
      i.file.Permissions = c.perms;
      i.ignorePerms = c.ignorePerms;
      i.sparse = true;
    });
    ASSERT_TRUE(s->tempFile().has_value()) << c.what;
    EXPECT_EQ(ModeOf(dir.Join("~quillmere~f.tmp")), c.wantMode) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join("~quillmere~f.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3 * kBlock) << "sparse files are pre-sized: " << c.what;
    // Truncating to the length leaves a hole, so no disk blocks are allocated.
    EXPECT_EQ(st.st_blocks, 0) << "pre-sized without writing: " << c.what;
  }
  ::umask(old);
}

TEST_F(SharedPullerStateTest, ExistingTempFileWithAndWithoutReuse) {
  MakeFile(dir.Join("~quillmere~f.tmp"), "leftover");
  ::chmod(dir.Join("~quillmere~f.tmp").c_str(), 0400);
  const size_t mark = LogLines::Get().Mark();
  auto fresh = Make(3);
  // With nothing to reuse the file must be created exclusively, so the leftover blocks it. The
  // first attempt fails silently and the second reports, hence a single log line.
  EXPECT_FALSE(fresh->tempFile().has_value());
  EXPECT_EQ(LogLines::Get().Since(mark, ": dst create: ").size(), 1u);
  EXPECT_EQ(ReadFileText(dir.Join("~quillmere~f.tmp")), "leftover");

  auto reusing = Make(2, [](auto& i) { i.reused = {0}; });
  // The mode is changed by name before the open, because a leftover of mode 0400 could not be
  // opened for writing by an ordinary owner. The 8 bytes are then extended with zeros to three
  // blocks.
  ASSERT_TRUE(reusing->tempFile().has_value());
  EXPECT_EQ(ModeOf(dir.Join("~quillmere~f.tmp")), 0644u);
  // Its content kept, its length set to the file's: a longer leftover leaves no tail.
  const std::string reused = ReadFileText(dir.Join("~quillmere~f.tmp"));
  EXPECT_EQ(reused.size(), static_cast<size_t>(3 * kBlock));
  EXPECT_TRUE(reused.starts_with("leftover")) << "opened, not emptied";
}

TEST_F(SharedPullerStateTest, SymlinkEntriesAreNeverPresized) {
  auto s = Make(1, [](auto& i) {
    i.file.Type = protocol::FileInfoTypeSymlinkFile;
    i.sparse = true;
  });
  ASSERT_TRUE(s->tempFile().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("~quillmere~f.tmp").c_str(), &st), 0);
  // The Size of three blocks that Make sets must not be applied to a link, even with sparse on.
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(SharedPullerStateTest, MissingDirectoryIsResurrected) {
  const size_t mark = LogLines::Get().Mark();
  auto s = Make(1, [](auto& i) { i.tempRel = "a/b/~quillmere~f.tmp"; });
  ASSERT_TRUE(s->tempFile().has_value());
  // The directories are made with 0755 less the umask, so only the owner's bits are certain.
  EXPECT_EQ(ModeOf(dir.Join("a/b")) & 0700, 0700u);
  EXPECT_EQ(LogLines::Get().Since(mark, "Resurrecting directory").size(), 1u);
}

TEST_F(SharedPullerStateTest, ReadOnlyDirectoryGetsItsExactModeBack) {
  // The directory's mode is handled the same way with and without ignorePerms, which concerns the
  // file alone.
  for (bool ignore : {false, true}) {
    ::mkdir(dir.Join("ro").c_str(), 0755);
    ::chmod(dir.Join("ro").c_str(), 0551);
    auto s = Make(1, [&](auto& i) {
      i.tempRel = "ro/~quillmere~f.tmp";
      i.ignorePerms = ignore;
    });
    ASSERT_TRUE(s->tempFile().has_value()) << ignore;
    // For an ordinary user the create needs 0551 | 0200 = 0751 for a moment, and the old mode
    // returns when openLocked leaves. A privileged user's first create succeeds without touching
    // the mode.
    EXPECT_EQ(ModeOf(dir.Join("ro")), 0551u) << ignore;
    ::chmod(dir.Join("ro").c_str(), 0755);
    ::unlink(dir.Join("ro/~quillmere~f.tmp").c_str());
  }
}

TEST_F(SharedPullerStateTest, LinkInTheDirectoryIsNotFollowed) {
  ::qm::testing::TempDir outside{"qmoutside"};
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.Join("d").c_str()), 0);
  auto s = Make(1, [](auto& i) { i.tempRel = "d/~quillmere~f.tmp"; });
  EXPECT_FALSE(s->tempFile().has_value());
  // A refused open is not enough: nothing may have been created behind the link either.
  EXPECT_NE(::access(outside.Join("~quillmere~f.tmp").c_str(), F_OK), 0);
}


// The emitter compares what it announced with the state between looks: one pull must stay one
// pull (only new block indexes sent), however much time passes between the looks.
TEST_F(SharedPullerStateTest, TheEmitterSeesOnePullAcrossLooks) {
  auto s = Make(3, [](sharedPullerStateInit& i) { i.file.Blocks.resize(3); });
  // Kept across the looks, since it remembers what was already announced.
  sentFolderDownloadState sent;
  std::vector<std::shared_ptr<pullerStateReader>> registered{s};
  auto look = [&] {
    // Lets the clock move between looks, so a creation time taken anew on each read would differ
    // and show up here.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::vector<std::string> out;
    for (const auto& u : sent.update(registered)) {
      std::string line = u.UpdateType == protocol::UpdateTypeAppend ? "A" : "F";
      for (int32_t i : u.BlockIndexes) line += " " + std::to_string(i);
      out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(s->created(), s->created());
  // No block is available yet, so there is nothing to announce.
  EXPECT_TRUE(look().empty());
  s->copyDone(At(0));
  EXPECT_EQ(look(), std::vector<std::string>{"A 0"});
  EXPECT_TRUE(look().empty());
  s->pullStarted();
  s->pullDone(At(2 * kBlock));
  // Block 0 was announced before and must not be repeated; offset 2 * kBlock gives the new index
  // 2.
  EXPECT_EQ(look(), std::vector<std::string>{"A 2"});
  EXPECT_TRUE(look().empty());
}

}  // namespace
}  // namespace qm::model
