// The send-receive runner's loop on a fake clock: a pull that never gets anywhere runs its
// passes, pauses and is tried again; and the database updater's syncing to disk.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/rwfolder.h"
#include "model/rwfolder_fixture.h"
#include "model/testing.h"
#include "testing/wait.h"

namespace qm::model {
namespace {

using namespace std::chrono_literals;
using ::qm::testing::Eventually;
using testing::LogLines;
using testing::ModelFixture;

const protocol::DeviceID kPeer = testing::ID(2);

// A connection to a peer that fails every block request, counting them.
class FailingConnection final : public protocol::Connection {
 public:
  bool Closed() const override { return false; }
  void ClusterConfig(protocol::ClusterConfig) override {}
  void DownloadProgress(std::string, std::vector<protocol::FileDownloadProgressUpdate>) override {}
  protocol::DeviceID ID() const override { return kPeer; }
  Error Index(std::string, std::vector<FileInfo>) override { return {}; }
  Error IndexUpdate(std::string, std::vector<FileInfo>) override { return {}; }
  std::string Name() const override { return "failing"; }
  protocol::RequestResult Request(std::string, std::string, int64_t, int, std::vector<uint8_t>,
                                  bool) override {
    requests++;
    return {{}, protocol::ErrGeneric};
  }
  void Start() override {}
  protocol::Statistics Statistics() const override { return {}; }
  void Wait() override {}
  std::atomic<int> requests{0};
};

class FailingRecord final : public ConnectionRecord {
 public:
  explicit FailingRecord(std::shared_ptr<FailingConnection> c) : c_(std::move(c)) {}
  Error SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }
  Error Close() override { return {}; }
  std::shared_ptr<protocol::Connection> Protocol() const override { return c_; }

 private:
  std::shared_ptr<FailingConnection> c_;
};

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
  auto conn = std::make_shared<FailingConnection>();
  ModelTestPeer(*fx.m).addConnection(kPeer, std::make_shared<FailingRecord>(conn));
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
  auto job = [&](const std::string& name, int type) {
    FileInfo file;
    file.Name = name;
    if (type == dbJobDir) file.Type = protocol::FileInfoTypeDirectory;
    f.rw->dbUpdates().Send({file, type});
  };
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

}  // namespace
}  // namespace qm::model
