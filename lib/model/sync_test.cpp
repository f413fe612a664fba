// Two devices, each a whole model with its own store and folder, joined by a real protocol
// connection over loopback TCP: what one side changes on disk and scans, the other pulls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "model/sync_testing.h"
#include "scanner/tempname.h"
#include "testing/files.h"
#include "testing/wait.h"

namespace qm::model {
namespace {

using namespace synctest;
using ::qm::testing::Eventually;
using ::qm::testing::ReadFile;
using ::qm::testing::WriteFile;

const DeviceID kA = DeviceOf(0x11), kB = DeviceOf(0x22);
constexpr auto kConverge = std::chrono::seconds(60);

// Both trees equal and neither device needing anything: the pulls are recorded, not only done.
::testing::AssertionResult Converged(SyncNode& a, SyncNode& b) {
  const bool ok = Eventually(
      [&] {
        return Snapshot(a.Path("")) == Snapshot(b.Path("")) &&
               a.m->NeedSize("default") == db::Counts{} &&
               b.m->NeedSize("default") == db::Counts{};
      },
      kConverge);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << TreeDiff(Snapshot(a.Path("")), Snapshot(b.Path(""))) << "need of " << a.name << ": "
         << a.m->NeedSize("default").String() << ", need of " << b.name << ": "
         << b.m->NeedSize("default").String();
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<std::string> ConflictCopies(const std::string& dir, const std::string& stem) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(stem + ".sync-conflict-")) out.push_back(n);
  }
  return out;
}

// The files in the versions directory with their contents.
std::map<std::string, std::string> Versions(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder + "/.qmversions", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().filename().string()] = ReadFile(it->path());
  }
  return out;
}

// Ends the connection, runs what happens while the devices are apart, and joins them again: the
// changes then arrive together, in the index exchange of the new connection.
void Apart(SyncLink& link, SyncNode& a, SyncNode& b, const std::function<void()>& meanwhile) {
  link.Close();
  ASSERT_TRUE(Eventually([&] { return !a.m->ConnectedTo(b.own) && !b.m->ConnectedTo(a.own); }));
  a.m->awaitConnections();
  b.m->awaitConnections();
  meanwhile();
  link = Join(a, b);
}

// Waits for the conflict copy of stem (with extension ext) that one side makes, lets that side
// find it by a scan, and waits until both hold it: the winning and the losing bytes.
std::pair<std::string, std::string> ResolveConflict(SyncNode& a, SyncNode& b,
                                                    const std::string& stem,
                                                    const std::string& ext) {
  SyncNode* loser = nullptr;
  EXPECT_TRUE(Eventually(
      [&] {
        for (SyncNode* n : {&a, &b}) {
          if (!ConflictCopies(n->Path(""), stem).empty()) loser = n;
        }
        return loser != nullptr;
      },
      kConverge));
  if (loser == nullptr) return {};
  EXPECT_FALSE(loser->Scan());
  EXPECT_TRUE(Converged(a, b));
  const auto copies = ConflictCopies(a.Path(""), stem);
  EXPECT_EQ(copies.size(), 1u);
  if (copies.size() != 1) return {};
  EXPECT_TRUE(copies[0].ends_with(ext)) << copies[0];
  return {ReadFile(a.Path(stem + ext)), ReadFile(a.Path(copies[0]))};
}

TEST(Sync, TwoDevicesConvergeThroughEveryKindOfChange) {
  // b syncs what it writes to disk before recording it.
  SyncNode a(kA, kB, "alpha");
  SyncNode b(kB, kA, "beta", [](config::FolderConfiguration& f) { f.Fsync = true; });

  // --- initial sync of a tree ---
  a.Write("empty", "");
  for (size_t n : {131071u, 131072u, 131073u}) {
    a.Write("sizes/" + std::to_string(n), Pattern(n, n));
  }
  const std::string big = Pattern(5 * 131072, 7);
  a.Write("d1/d2/nested.bin", big);
  a.Write("d1/top.txt", "top");
  a.Write("exec.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(a.Path("exec.sh").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sizes/131072", a.Path("link").c_str()), 0);
  const std::string nfc = "caf\xc3\xa9.txt";
  a.Write(nfc, "composed");
  a.Write("gone.txt", "to be deleted");
  a.Write("edit.bin", Pattern(4 * 131072, 9));
  a.Write("meta.txt", "mode changes only");
  a.Write("src.txt", "moved onto a name beta holds");
  a.Write("conflict.txt", "original");
  ASSERT_FALSE(a.Scan());
  ASSERT_FALSE(b.Scan());

  const size_t mark = b.events.Mark();
  SyncLink link = Join(a, b);
  ASSERT_TRUE(Converged(a, b));
  EXPECT_EQ(::qm::testing::ModeOf(b.Path("exec.sh")), 0755u);
  EXPECT_EQ(ReadFile(b.Path(nfc)), "composed");

  // One file's road on the pulling side: started, then finished without error.
  auto road = b.events.ForItem("sizes/131073", mark);
  ASSERT_EQ(road.size(), 2u);
  EXPECT_EQ(road[0].first, events::ItemStarted);
  EXPECT_EQ(road[0].second["action"], "update");
  EXPECT_EQ(road[0].second["type"], "file");
  EXPECT_EQ(road[1].first, events::ItemFinished);
  EXPECT_TRUE(road[1].second["error"].is_null());
  // The database updater reported the last file it recorded to the folder statistics.
  ASSERT_TRUE(Eventually([&] {
    auto last = b.m->FolderStatistics()["default"].LastFile;
    return !last.Filename.empty() && !last.Deleted;
  }));

  // --- an edit of one block: only that block travels, the rest is copied from the old file ---
  {
    std::string edited = ReadFile(a.Path("edit.bin"));
    edited[2 * 131072 + 5] ^= 0x5a;
    a.Write("edit.bin", edited);
    const int64_t before = a.receiver->Requests();
    ASSERT_FALSE(a.Scan());
    ASSERT_TRUE(Converged(a, b));
    EXPECT_EQ(a.receiver->Requests() - before, 1);
  }

  // --- a metadata-only change and a rename: no block is requested, the file is moved ---
  {
    const ino_t moved = Inode(b.Path("d1/d2/nested.bin"));
    const int64_t before = a.receiver->Requests();
    Apart(link, a, b, [&] {
      ASSERT_EQ(::chmod(a.Path("meta.txt").c_str(), 0600), 0);
      ASSERT_EQ(::rename(a.Path("d1/d2/nested.bin").c_str(), a.Path("renamed.bin").c_str()), 0);
      ASSERT_FALSE(a.Scan());
    });
    ASSERT_TRUE(Converged(a, b));
    EXPECT_EQ(a.receiver->Requests() - before, 0);
    EXPECT_EQ(::qm::testing::ModeOf(b.Path("meta.txt")), 0600u);
    EXPECT_EQ(Inode(b.Path("renamed.bin")), moved);
    EXPECT_EQ(ReadFile(b.Path("renamed.bin")), big);
  }

  // --- a rename onto a name beta holds but never scanned: no shortcut over beta's file; its
  // bytes survive as one side of a conflict ---
  {
    Apart(link, a, b, [&] {
      b.Write("taken.txt", "beta's own, unscanned");
      ASSERT_EQ(::rename(a.Path("src.txt").c_str(), a.Path("taken.txt").c_str()), 0);
      ASSERT_FALSE(a.Scan());
    });
    auto [winner, loser] = ResolveConflict(a, b, "taken", ".txt");
    EXPECT_EQ(std::set<std::string>({winner, loser}),
              std::set<std::string>({"moved onto a name beta holds", "beta's own, unscanned"}));
    EXPECT_FALSE(::qm::testing::Exists(b.Path("src.txt")));
  }

  // --- a deletion, reported as the last file received, and a directory with its contents ---
  {
    ASSERT_EQ(::unlink(a.Path("gone.txt").c_str()), 0);
    ASSERT_FALSE(a.Scan());
    ASSERT_TRUE(Converged(a, b));
    EXPECT_FALSE(::qm::testing::Exists(b.Path("gone.txt")));
    ASSERT_TRUE(Eventually([&] {
      auto last = b.m->FolderStatistics()["default"].LastFile;
      return last.Filename == "gone.txt" && last.Deleted;
    }));

    std::filesystem::remove_all(a.Path("d1"));
    ASSERT_FALSE(a.Scan());
    ASSERT_TRUE(Converged(a, b));
    EXPECT_FALSE(::qm::testing::Exists(b.Path("d1")));
  }

  // --- concurrent edits while apart: one conflict copy holding the losing edit, on both ---
  {
    Apart(link, a, b, [&] {
      a.Write("conflict.txt", "edit on alpha");
      b.Write("conflict.txt", "edit on beta, longer");
      ASSERT_FALSE(a.Scan());
      ASSERT_FALSE(b.Scan());
    });
    auto [winner, loser] = ResolveConflict(a, b, "conflict", ".txt");
    EXPECT_EQ(std::set<std::string>({winner, loser}),
              std::set<std::string>({"edit on alpha", "edit on beta, longer"}));
  }
}

TEST(Sync, VersionedFolderKeepsWhatItReplacesAndDeletes) {
  SyncNode a(kA, kB, "alpha");
  SyncNode b(kB, kA, "beta", [](config::FolderConfiguration& f) {
    f.Versioning.Type = "simple";
    f.Versioning.Params = {{"keep", "5"}};
  });
  a.Write("doc.txt", "first draft");
  a.Write("old.txt", "soon deleted");
  a.Write("move.bin", Pattern(3 * 131072, 3));
  ASSERT_FALSE(a.Scan());
  SyncLink link = Join(a, b);
  ASSERT_TRUE(Converged(a, b));

  a.Write("doc.txt", "second draft, longer");
  ASSERT_EQ(::unlink(a.Path("old.txt").c_str()), 0);
  const int64_t before = a.receiver->Requests();
  Apart(link, a, b, [&] {
    ASSERT_EQ(::rename(a.Path("move.bin").c_str(), a.Path("moved.bin").c_str()), 0);
    ASSERT_FALSE(a.Scan());
  });
  ASSERT_TRUE(Converged(a, b));
  // doc.txt's one block travelled; the rename is a local copy with the source archived.
  EXPECT_EQ(a.receiver->Requests() - before, 1);

  std::multiset<std::string> kept;
  for (const auto& [name, content] : Versions(b.Path(""))) kept.insert(content);
  EXPECT_EQ(kept, (std::multiset<std::string>{"first draft", "soon deleted", Pattern(3 * 131072, 3)}));
}

// A device that stopped reading after its hello: every message handed to its connection waits,
// as a write into its full socket would, until the connection is closed. Its reader's end is
// told to the model from a thread of its own, once, as a real connection tells it.
class StalledPeer final : public protocol::Connection {
 public:
  explicit StalledPeer(DeviceID id) : id_(id) {}
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void ClusterConfig(protocol::ClusterConfig) override { stall(configEntered_); }
  void DownloadProgress(std::string, std::vector<protocol::FileDownloadProgressUpdate>) override {
    stall(progressEntered_);
  }
  DeviceID ID() const override { return id_; }
  Error Index(std::string, std::vector<FileInfo>) override {
    stall(indexEntered_);
    return protocol::ErrClosed;
  }
  Error IndexUpdate(std::string, std::vector<FileInfo>) override {
    stall(indexEntered_);
    return protocol::ErrClosed;
  }
  std::string Name() const override { return "stalled"; }
  protocol::RequestResult Request(std::string, std::string, int64_t, int, std::vector<uint8_t>,
                                  bool) override {
    return {{}, protocol::ErrClosed};
  }
  void Start() override {}
  protocol::Statistics Statistics() const override { return {}; }
  void Wait() override {}

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until a download progress message is stuck in the "write".
  bool WaitProgressStuck(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return progressEntered_ > 0; });
  }

 private:
  void stall(int& entered) {
    std::unique_lock lock(mu_);
    entered++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_; });
  }
  const DeviceID id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int configEntered_ = 0, progressEntered_ = 0, indexEntered_ = 0;
};

class StalledRecord final : public ConnectionRecord {
 public:
  StalledRecord(std::shared_ptr<StalledPeer> p, Model& m) : p_(std::move(p)), m_(m) {}
  ~StalledRecord() override {
    if (reporter_.joinable()) reporter_.join();
  }
  Error SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }
  Error Close() override {
    p_->Close();
    ReaderEnded(protocol::ErrClosed);
    return {};
  }
  std::shared_ptr<protocol::Connection> Protocol() const override { return p_; }
  void ReaderEnded(Error err) {
    std::lock_guard lock(mu_);
    if (reported_) return;
    reported_ = true;
    reporter_ = std::jthread([this, err] { m_.Closed(*p_, err); });
  }

 private:
  const std::shared_ptr<StalledPeer> p_;
  Model& m_;
  std::mutex mu_;
  bool reported_ = false;
  std::jthread reporter_;
};

// C stops reading right after its hello; A pulls a large file from B meanwhile, and C's
// connection ends while A's progress is stuck on its way to C. A's cluster configuration, its
// index and its progress all wait on C without holding up anything else: the pull from B
// finishes, the queries answer, and A's connections close and its model stops at once.
TEST(SlowPeer, APeerThatStopsReadingStallsNeitherPullsNorQueriesNorStop) {
  const DeviceID kC = DeviceOf(0x33);
  SyncNode b(kB, kA, "beta");
  SyncNode a(kA, kB, "alpha", {}, {}, {kC},
             [](config::Configuration& cfg) { cfg.Options.ProgressUpdateIntervalS = 1; });
  const std::string big = Pattern(24 * 131072, 5);  // enough blocks to be announced
  b.Write("big", big);
  ASSERT_FALSE(b.Scan());
  b.receiver->HoldAfter(4, /*failHeld=*/false);

  auto peer = std::make_shared<StalledPeer>(kC);
  auto rec = std::make_shared<StalledRecord>(peer, *a.m);
  std::jthread addC([&] {
    a.m->AddConnection(rec,
                       {.DeviceName = "gamma", .ClientName = "quillmere", .ClientVersion = "v1.0"});
  });
  ASSERT_TRUE(Eventually([&] { return a.m->ConnectedTo(kC); }));
  // C's cluster configuration, as its reader delivered it before it stopped reading: A sends
  // it its index and its temporary-file progress from now on.
  protocol::Folder f{.ID = "default", .Label = "Default"};
  f.Devices = {{.ID = kA}, {.ID = kC}};
  a.m->ClusterConfig(kC, protocol::ClusterConfig{.Folders = {f}});

  SyncLink link = Join(a, b);
  ASSERT_TRUE(b.receiver->WaitHeld(1, std::chrono::seconds(30)));
  ASSERT_TRUE(peer->WaitProgressStuck(std::chrono::seconds(30)));
  rec->ReaderEnded(Error("peer stopped reading"));
  ASSERT_TRUE(Eventually([&] { return !a.m->ConnectedTo(kC); }));

  b.receiver->Open();
  ASSERT_TRUE(Eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(a.Path("big"), ec) && ReadFile(a.Path("big")) == big &&
               a.m->NeedSize("default") == db::Counts{};
      },
      kConverge));
  const auto stats = a.m->ConnectionStats();
  EXPECT_TRUE(stats.connections.at(kB.String()).Connected);
  EXPECT_FALSE(stats.connections.at(kC.String()).Connected);

  const auto t0 = std::chrono::steady_clock::now();
  a.m->closeConnections();
  a.m->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  addC.join();
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A puller killed in the middle of a large file: nothing wrong is ever at the file's final
// name, and the device that takes over the same store and folder reuses the blocks already in
// the temporary file.
TEST(SyncCrash, KilledPullerLeavesNoWrongFileAndItsSuccessorReusesTheTemporary) {
  // The child goes on with only the forking thread; threads that existed at the fork could
  // hold locks it would then wait for forever.
  if (Threads() != 1) GTEST_SKIP() << "needs a process of its own (run it alone)";
  int64_t mib = 256;
  if (const char* s = std::getenv("QM_CRASH_TEST_MIB")) mib = std::atoll(s);
  const int64_t size = mib << 20, blocks = size / 131072;
  const int64_t passFree = blocks / 3;

  ::qm::testing::TempDir pullerHome("qmcrash");
  Listener listener;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      SyncNode b(kB, kA, "beta", {}, pullerHome.path());
      auto s = Listener::Dial(listener.port());
      Admit(b, s, "alpha");
      for (;;) ::pause();
    } catch (...) {
      ::_exit(3);
    }
  }
  struct reaper {
    pid_t pid;
    ~reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } child{pid};

  SyncNode a(kA, kB, "alpha");
  const std::string content = Pattern(static_cast<size_t>(size), 42);
  a.Write("big.bin", content);
  ASSERT_FALSE(a.Scan());
  a.receiver->HoldAfter(passFree);
  Admit(a, listener.Accept(), "beta");
  ASSERT_TRUE(a.receiver->WaitHeld(1, std::chrono::seconds(240)));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  child.pid = 0;
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
  a.receiver->Open();
  ASSERT_TRUE(Eventually([&] { return !a.m->ConnectedTo(kB); }));
  a.m->awaitConnections();

  const std::string final = pullerHome.Join("default/big.bin");
  const std::string temp = pullerHome.Join("default/" + scanner::defTempNamer.TempName("big.bin"));
  EXPECT_FALSE(::qm::testing::Exists(final));
  ASSERT_TRUE(::qm::testing::Exists(temp));

  SyncNode b(kB, kA, "beta", {}, pullerHome.path());
  const int64_t before = a.receiver->Requests();
  SyncLink link = Join(a, b);
  ASSERT_TRUE(Converged(a, b));
  EXPECT_EQ(ReadFile(final), content);
  EXPECT_FALSE(::qm::testing::Exists(temp));
  // Every block answered before the crash, but those still on their way to the disk, was
  // found in the temporary file.
  const int64_t fetched = a.receiver->Requests() - before;
  EXPECT_GT(fetched, 0);
  EXPECT_LE(fetched, blocks - (passFree - 16)) << "of " << blocks;
}

}  // namespace
}  // namespace qm::model
