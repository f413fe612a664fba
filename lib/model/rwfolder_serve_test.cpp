// The send-receive runner's loop on a fake clock: a pull that never gets anywhere runs its
// passes, pauses and is tried again; and the database updater's syncing to disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <new>
#include <thread>

#include "model/rwfolder.h"
#include "model/rwfolder_fixture.h"
#include "model/testing.h"
#include "scanner/blocks.h"
#include "testing/tempdir.h"
#include "testing/wait.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::model {
namespace {

using namespace std::chrono_literals;
using ::qm::testing::Eventually;
using testing::LogLines;
using testing::ModelFixture;

const protocol::DeviceID kPeer = testing::ID(2);

// Hands the runner's database updater a job for name (a directory for a directory job).
void sendJob(rwFolder& rw, const std::string& name, int type) {
  FileInfo file;
  file.Name = name;
  if (type == dbJobDir) file.Type = protocol::FileInfoTypeDirectory;
  rw.dbUpdates().Send({file, type});
}

// A connection to a peer that serves the contents it holds, or with failing set fails every
// block request, counting requests; the request number throwAt (counted from 1) throws
// instead, as an allocation failure would.
class PeerConnection final : public protocol::Connection {
 public:
  bool Closed() const override { return false; }
  void ClusterConfig(protocol::ClusterConfig) override {}
  void DownloadProgress(std::string, std::vector<protocol::FileDownloadProgressUpdate>) override {}
  protocol::DeviceID ID() const override { return kPeer; }
  Error Index(std::string, std::vector<FileInfo>) override { return {}; }
  Error IndexUpdate(std::string, std::vector<FileInfo>) override { return {}; }
  std::string Name() const override { return "peer"; }
  protocol::RequestResult Request(std::string, std::string name, int64_t offset, int size,
                                  std::vector<uint8_t>, bool) override {
    if (++requests == throwAt) throw std::bad_alloc();
    if (failing) return {{}, protocol::ErrGeneric};
    auto it = contents.find(name);
    if (it == contents.end() || offset < 0 || size < 0 ||
        static_cast<size_t>(offset) + static_cast<size_t>(size) > it->second.size()) {
      return {{}, protocol::ErrNoSuchFile};
    }
    const auto* p = reinterpret_cast<const uint8_t*>(it->second.data()) + offset;
    return {std::vector<uint8_t>(p, p + size), {}};
  }
  void Start() override {}
  protocol::Statistics Statistics() const override { return {}; }
  void Wait() override {}

  // Set before the model runs.
  bool failing = false;
  std::map<std::string, std::string> contents;
  int throwAt = 0;
  std::atomic<int> requests{0};
};

std::shared_ptr<PeerConnection> FailingPeer() {
  auto c = std::make_shared<PeerConnection>();
  c->failing = true;
  return c;
}

class PeerRecord final : public ConnectionRecord {
 public:
  explicit PeerRecord(std::shared_ptr<PeerConnection> c) : c_(std::move(c)) {}
  Error SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }
  Error Close() override { return {}; }
  std::shared_ptr<protocol::Connection> Protocol() const override { return c_; }

 private:
  std::shared_ptr<PeerConnection> c_;
};

// The fixture's model made with folder "f", shared with kPeer and rescanned only on request.
config::FolderConfiguration MakeWithPeer(ModelFixture& fx) {
  auto f = fx.Folder("f", config::FolderTypeReadWrite);
  f.Devices.push_back({kPeer, {}});
  f.RescanIntervalS = 0;
  fx.Make({f}, [](config::Configuration& cfg) {
    config::DeviceConfiguration d;
    d.DeviceID = kPeer;
    cfg.Devices.push_back(d);
  });
  return f;
}

// The same, connected through conn, with the peer's records in the index; started and served.
void StartWithPeer(ModelFixture& fx, std::shared_ptr<PeerConnection> conn,
                   std::vector<FileInfo> remote) {
  MakeWithPeer(fx);
  ModelTestPeer(*fx.m).addConnection(kPeer, std::make_shared<PeerRecord>(std::move(conn)));
  fx.StartAll();
  ASSERT_FALSE(ModelTestPeer(*fx.m).fileSet("f")->Update(kPeer, remote));
}

FileInfo RemoteFile(const std::string& name, const std::string& content) {
  FileInfo x;
  x.Name = name;
  x.Size = static_cast<int64_t>(content.size());
  x.ModifiedS = 1700000000;
  x.Permissions = 0644;
  x.Version = x.Version.Update(7);
  x.Sequence = 1;
  auto blocks = scanner::Blocks(content, protocol::kBlockSize, nullptr);
  EXPECT_TRUE(blocks.has_value());
  x.Blocks = *blocks;
  return x;
}

TEST(RWFolderServe, AStageThatThrowsEndsThePassAndTheRestartedRunnerPulls) {
  ModelFixture fx;
  const std::string content(3 * protocol::kBlockSize + 17, 'q');
  auto conn = std::make_shared<PeerConnection>();
  conn->contents = {{"x", content}};
  conn->throwAt = 1;  // the first block request, on a puller's thread
  const size_t logMark = LogLines::Get().Mark();
  StartWithPeer(fx, conn, {RemoteFile("x", content)});
  const std::string path = fx.cfg()->Folders()->at("f").Path() + "/x";

  // The runner's first run scans, pulls and fails; the supervisor runs it again, and that run
  // scans and pulls once more.
  for (int i = 0; i < 3000 && testing::ReadFileText(path) != content; i++) {
    fx.clock.Advance(10ms);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(testing::ReadFileText(path) == content) << conn->requests << " requests";
  EXPECT_GT(conn->requests, 1);
  EXPECT_EQ(LogLines::Get().Since(logMark, "pull pass failed: std::bad_alloc").size(), 1u);
  EXPECT_TRUE(ModelTestPeer(*fx.m).runner("f")->Jobs().first.empty());
}

// A pass's files are put into place by more than one finisher. New files and files that
// replace an older local version (the way that looks at what stands at the name first) finish
// side by side: each arrives with its content, once, with one event and no error.
TEST(RWFolderServe, FilesFinishedSideBySideEachArriveOnce) {
  ModelFixture fx;
  auto conn = std::make_shared<PeerConnection>();
  std::map<std::string, std::string> want;
  const auto folder = MakeWithPeer(fx);
  for (int d = 0; d < 2; d++) std::filesystem::create_directory(folder.Path() + Sprintf("/d%d", d));
  for (int i = 0; i < 60; i++) {
    const std::string old = Sprintf("d0/f%d", i), fresh = Sprintf("d1/f%d", i);
    testing::MakeFile(folder.Path() + "/" + old, "the local version of " + old);
    want[old] = Sprintf("the peer's version of %s, longer than the local one", old);
    want[fresh] = "new " + fresh;
  }
  for (const auto& [name, content] : want) conn->contents[name] = content;
  ModelTestPeer(*fx.m).addConnection(kPeer, std::make_shared<PeerRecord>(conn));
  const size_t eventMark = fx.events.Mark();
  fx.StartAll();
  fx.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return fx.m->CurrentFolderFile("f", "d0/f59").has_value(); }));
  std::vector<FileInfo> remote;
  for (const auto& [name, content] : want) {
    remote.push_back(RemoteFile(name, content));
    // A version that follows the scanned one: the local file is replaced, not kept as a
    // conflict copy.
    if (auto cur = fx.m->CurrentFolderFile("f", name)) remote.back().Version = cur->Version.Update(7);
  }
  ASSERT_FALSE(ModelTestPeer(*fx.m).fileSet("f")->Update(kPeer, remote));

  auto arrived = [&] {
    for (const auto& [name, content] : want) {
      if (testing::ReadFileText(folder.Path() + "/" + name) != content) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] {
    fx.clock.Advance(100ms);
    return arrived() && fx.events.Of(events::ItemFinished, eventMark).size() == want.size();
  })) << conn->requests << " requests";
  std::map<std::string, int> finished;
  for (const auto& e : fx.events.Of(events::ItemFinished, eventMark)) {
    EXPECT_TRUE(e["error"].is_null()) << e.dump();
    finished[e["item"].get<std::string>()]++;
  }
  std::map<std::string, int> once;
  for (const auto& [name, content] : want) once[name] = 1;
  EXPECT_EQ(finished, once);
  size_t entries = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder.Path())) {
    if (e.is_regular_file() && e.path().string().find(std::string("/") + config::kMarkerName) == std::string::npos) entries++;
  }
  EXPECT_EQ(entries, want.size()) << "no temporary file or copy left beside the files";
  EXPECT_TRUE(Eventually([&] {
    for (const auto& [name, content] : want) {
      auto cur = fx.m->CurrentFolderFile("f", name);
      if (!cur || cur->Size != static_cast<int64_t>(content.size())) return false;
    }
    return true;
  })) << "every file recorded at its new version";
}

TEST(RWFolderServe, ALinkWithAHugeTargetIsRefusedUnfetched) {
  ModelFixture fx;
  auto conn = std::make_shared<PeerConnection>();
  // A link whose target would be 1 GiB: 8192 blocks of 128 KiB.
  FileInfo link;
  link.Name = "l";
  link.Type = protocol::FileInfoTypeSymlinkFile;
  link.NoPermissions = true;
  link.Version = link.Version.Update(7);
  link.Sequence = 1;
  for (int64_t i = 0; i < 8192; i++) {
    link.Blocks.push_back({i * protocol::kBlockSize, protocol::kBlockSize,
                           std::vector<uint8_t>(32, static_cast<uint8_t>(i))});
  }
  const size_t eventMark = fx.events.Mark();
  StartWithPeer(fx, conn, {link});
  ASSERT_TRUE(Eventually([&] {
    fx.clock.Advance(100ms);
    return !fx.events.Of(events::FolderErrors, eventMark).empty();
  }));
  const auto errs = fx.events.Of(events::FolderErrors, eventMark);
  ASSERT_EQ(errs[0]["errors"].size(), 1u);
  EXPECT_EQ(errs[0]["errors"][0]["path"], "l");
  EXPECT_EQ(errs[0]["errors"][0]["error"], "symlink target too long");
  EXPECT_EQ(conn->requests, 0);
  struct stat st {};
  EXPECT_NE(::lstat((fx.cfg()->Folders()->at("f").Path() + "/l").c_str(), &st), 0);
}

TEST(RWFolderServe, AStuckPullRunsElevenPassesThenPausesAndTriesAgain) {
  ModelFixture fx;
  auto f = fx.Folder("f", config::FolderTypeReadWrite);
  f.Devices.push_back({kPeer, {}});
  f.PullerSleepS = 10;
  f.PullerPauseS = 60;
  fx.Make({f}, [](config::Configuration& cfg) {
    config::DeviceConfiguration d;
    d.DeviceID = kPeer;
    cfg.Devices.push_back(d);
  });
  auto conn = FailingPeer();
  ModelTestPeer(*fx.m).addConnection(kPeer, std::make_shared<PeerRecord>(conn));
  // One needed file of one block that the only holder never delivers.
  FileInfo x;
  x.Name = "x";
  x.Size = 10;
  x.ModifiedS = 1700000000;
  x.Permissions = 0644;
  x.Version = x.Version.Update(7);
  x.Sequence = 1;
  x.Blocks = {{0, 10, std::vector<uint8_t>(32, 0xab)}};
  const size_t logMark = LogLines::Get().Mark();
  fx.StartAll();
  std::vector<FileInfo> remote{x};
  ASSERT_FALSE(ModelTestPeer(*fx.m).fileSet("f")->Update(kPeer, remote));

  auto state = [&] { return fx.m->State("f").state; };
  // The first scan (1 ms after the start) opens the pull gate; the first check is due at 1 s.
  fx.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] {
    return !LogLines::Get().Since(logMark, "Completed initial scan (rw) of folder").empty();
  }));
  const size_t eventMark = fx.events.Mark();
  fx.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] {
    return conn->requests == 11 && !fx.events.Of(events::FolderErrors, eventMark).empty() &&
           state() == "idle";
  })) << conn->requests << " requests, state " << state() << ", need "
      << fx.m->NeedSize("f").String();
  const auto pausing = LogLines::Get().Since(logMark, "isn't making progress");
  ASSERT_EQ(pausing.size(), 1u);
  EXPECT_EQ(pausing[0], "Folder \"f\" isn't making progress. Pausing puller for 1m0s.");
  const auto errs = fx.events.Of(events::FolderErrors, eventMark);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["folder"], "f");
  ASSERT_EQ(errs[0]["errors"].size(), 1u);
  EXPECT_EQ(errs[0]["errors"][0]["path"], "x");
  EXPECT_FALSE(errs[0]["errors"][0]["error"].get<std::string>().empty());

  // Paused for a minute, not for the ten seconds of a pull in sync; then the whole round again,
  // since the remembered sequence was left as it was.
  fx.clock.Advance(59s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(conn->requests, 11);
  fx.clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return conn->requests == 22 && state() == "idle"; }));
  EXPECT_EQ(LogLines::Get().Since(logMark, "isn't making progress").size(), 2u);
}

TEST(RWFolderServe, SyncedBatchesNameEveryPathOnceAndAFailureDoesNotStopTheRecord) {
  testing::rwFolderFixture f([](config::FolderConfiguration& c) { c.Fsync = true; });
  testing::MakeFile(f.path("kept"), "data");
  f.rw->setDBUpdates(Chan<dbUpdateJob>());
  const size_t mark = LogLines::Get().Mark();
  std::jthread updater([&] { f.rw->dbUpdaterRoutine(); });
  auto job = [&](const std::string& name, int type) { sendJob(*f.rw, name, type); };
  job("kept", dbJobFile);
  job("vanished", dbJobFile);  // gone from disk before the flush
  job("vanished", dbJobMetadata);
  job("kept", dbJobMetadata);
  f.rw->dbUpdates().Close();
  updater.join();

  const auto failed = LogLines::Get().Since(mark, "fsync ");
  ASSERT_EQ(failed.size(), 1u) << "each path is synced once per batch";
  EXPECT_NE(failed[0].find("fsync \"" + f.path("vanished") + "\" failed: "), std::string::npos)
      << failed[0];
  ASSERT_EQ(f.svc->batches.size(), 1u);
  EXPECT_EQ(f.svc->batches[0].size(), 4u) << "every entry is recorded all the same";
}


// A batch large enough to be synced on several threads: every path is still synced exactly
// once (each vanished one fails once), and the records wait for all of the syncs.
TEST(RWFolderServe, ALargeSyncedBatchNamesEveryPathOnce) {
  testing::rwFolderFixture f([](config::FolderConfiguration& c) { c.Fsync = true; });
  constexpr int kPresent = 150, kVanished = 250;
  std::filesystem::create_directories(f.path("d"));
  for (int i = 0; i < kPresent; i++) testing::MakeFile(f.path("d/p" + std::to_string(i)), "x");
  f.rw->setDBUpdates(Chan<dbUpdateJob>());
  const size_t mark = LogLines::Get().Mark();
  std::jthread updater([&] { f.rw->dbUpdaterRoutine(); });
  auto job = [&](const std::string& name) {
    FileInfo file;
    file.Name = name;
    f.rw->dbUpdates().Send({file, dbJobFile});
  };
  for (int i = 0; i < kVanished; i++) job("gone/v" + std::to_string(i));
  for (int i = 0; i < kPresent; i++) job("d/p" + std::to_string(i));
  for (int i = 0; i < kVanished; i++) job("gone/v" + std::to_string(i));  // named twice
  f.rw->dbUpdates().Close();
  updater.join();

  std::map<std::string, int> failures;
  for (const auto& line : LogLines::Get().Since(mark, "fsync ")) {
    const size_t open = line.find("fsync \"");
    ASSERT_NE(open, std::string::npos) << line;
    const size_t from = open + 7, to = line.find('"', from);
    failures[line.substr(from, to - from)]++;
  }
  // The vanished files and their missing directory; nothing that exists.
  EXPECT_EQ(failures.size(), static_cast<size_t>(kVanished) + 1);
  for (int i = 0; i < kVanished; i++) {
    EXPECT_EQ(failures[f.path("gone/v" + std::to_string(i))], 1) << i;
  }
  EXPECT_EQ(failures[f.path("gone")], 1);
  ASSERT_EQ(f.svc->batches.size(), 1u);
  EXPECT_EQ(f.svc->batches[0].size(), static_cast<size_t>(2 * kVanished + kPresent));
}

// The updater syncs what the pass made; whatever stands at those names by then is the user's
// (or a peer's) doing. A FIFO is never opened for waiting, and no link is followed out of the
// folder, neither as the final name nor on the way to it.
TEST(RWFolderServe, SyncsStayBeneathTheRootAndNeverWaitOnAFIFO) {
  testing::rwFolderFixture f([](config::FolderConfiguration& c) { c.Fsync = true; });
  ::qm::testing::TempDir outside("qmoutside");
  ASSERT_EQ(::mkfifo(outside.Join("p").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(f.path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(outside.Join("p").c_str(), f.path("link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), f.path("dl").c_str()), 0);
  testing::MakeFile(f.path("plain"), "data");
  f.rw->setDBUpdates(Chan<dbUpdateJob>());
  std::atomic<bool> done{false};
  std::jthread updater([&] {
    f.rw->dbUpdaterRoutine();
    done = true;
  });
  auto job = [&](const std::string& name, int type) { sendJob(*f.rw, name, type); };
  job("fifo", dbJobFile);
  job("link", dbJobMetadata);
  job("dl/p", dbJobFile);
  job("dl", dbJobDir);
  job("plain", dbJobFile);
  f.rw->dbUpdates().Close();

  // An updater stuck in the open of a FIFO is let go by opening its other end, so the test
  // ends either way; having to do so is the fault.
  bool released = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() < give_up) continue;
    for (const std::string& p : {f.path("fifo"), outside.Join("p")}) {
      int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        released = true;
        ::close(fd);
      }
    }
  }
  updater.join();
  EXPECT_FALSE(released);
  ASSERT_EQ(f.svc->batches.size(), 1u);
  EXPECT_EQ(f.svc->batches[0].size(), 5u);
}

TEST(RWFolderServe, ARestartedRunnerScansAndChecksForPullsAgain) {
  ModelFixture fx;
  const auto f = MakeWithPeer(fx);
  // The end of the first scan fails the runner, as an unexpected error would; the supervisor
  // then runs Serve again.
  std::atomic<int> scans{0};
  std::atomic<bool> failed{false};
  fx.m.reset();
  ModelOptions opts;
  opts.clock = &fx.clock;
  opts.publish = [&](events::EventType t, events::Data d) {
    if (t != events::StateChanged) return;
    if (d["to"] == "scanning") scans++;
    if (d["to"] == "idle" && d["from"] == "scanning" && !failed.exchange(true)) {
      throw PanicError("injected failure");
    }
  };
  opts.diskFreePct = [](std::string_view) -> Result<double> { return 50.0; };
  fx.m = NewModel(fx.cfg(), fx.own, "own", "quillmere", "v", fx.db(), {}, std::move(opts));
  auto conn = FailingPeer();
  ModelTestPeer(*fx.m).addConnection(kPeer, std::make_shared<PeerRecord>(conn));
  fx.m->AddFolder(f);
  fx.m->StartFolder("f");
  FileInfo x;
  x.Name = "x";
  x.Size = 10;
  x.Sequence = 1;
  x.Version = x.Version.Update(7);
  x.Blocks = {{0, 10, std::vector<uint8_t>(32, 0xab)}};
  std::vector<FileInfo> remote{x};
  ASSERT_FALSE(ModelTestPeer(*fx.m).fileSet("f")->Update(kPeer, remote));
  fx.Serve();

  // The run after the failure scans 1 ms after it starts, like the first.
  for (int want = 1; want <= 2; want++) {
    for (int i = 0; i < 2000 && scans < want; i++) {
      fx.clock.Advance(1ms);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(scans, want);
  }
  // And its pull timer runs: the check a second later pulls.
  for (int i = 0; i < 200 && conn->requests == 0; i++) {
    fx.clock.Advance(100ms);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(conn->requests, 0);
}

}  // namespace
}  // namespace qm::model
