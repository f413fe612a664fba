// Batches of the index sender, where it starts after a cluster configuration, and what
// introducers may change.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "db/testing.h"
#include "model/indexsender.h"
#include "model/peers_testing.h"
#include "util/format.h"

namespace qm::model {
namespace {

using testing::Eventually;
using testing::ID;
using testing::IndexMessage;
using testing::LogLines;
using testing::Node;
using testing::RecordingConnection;
using testing::RecordingRecord;

const DeviceID kA = ID(1), kB = ID(2);

protocol::FileInfo localFile(const std::string& name, int blocks) {
  protocol::FileInfo f;
  f.Name = name;
  f.Size = int64_t{blocks} * protocol::kBlockSize;
  f.Version = protocol::Vector{}.Update(protocol::ShortID(1));
  for (int i = 0; i < blocks; i++) {
    f.Blocks.push_back({.Offset = int64_t{i} * protocol::kBlockSize,
                        .Size = protocol::kBlockSize,
                        .Hash = std::vector<uint8_t>(32, static_cast<uint8_t>(i))});
  }
  return f;
}

TEST(IndexSender, Batches) {
  // A record with 4500 blocks encodes to a little over 200000 bytes.
  ASSERT_GT(localFile("big", 4500).ProtoSize(), 200000u);
  ASSERT_LT(localFile("big", 4500).ProtoSize() * 2, 512000u);
  struct Case {
    const char* what;
    int files;
    int blocks;
    int64_t start;
    std::vector<std::pair<bool, size_t>> want;  // (IndexUpdate, records) per message
    int failAt = -1;
  } cases[] = {
      {"empty folder", 0, 0, 0, {{false, 0}}},
      {"2500 small", 2500, 1, 0, {{false, 1000}, {true, 1000}, {true, 500}}},
      {"three of 200000 bytes", 3, 4500, 0, {{false, 2}, {true, 1}}},
      {"start at 7", 10, 1, 7, {{true, 3}}},
      {"nothing newer", 10, 1, 10, {}},
      {"second send fails", 2500, 1, 0, {{false, 1000}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qm::testing::TempDir home("qmsender");
    auto db = db::Open(home.Join("index"));
    ASSERT_TRUE(db);
    auto fs = db::NewFileSet("default", *db);
    std::vector<protocol::FileInfo> files;
    for (int i = 0; i < c.files; i++) {
      files.push_back(localFile(Sprintf("f%05d", (i * 7919) % 10007), c.blocks));
    }
    if (!files.empty()) {
      ASSERT_FALSE(fs->Update(protocol::LocalDeviceID, files));
    }
    RecordingConnection conn(kB);
    conn.failAt = c.failAt;
    indexPass pass = sendIndexTo(c.start, conn, "default", *fs, home.path());
    EXPECT_EQ(!!pass.err, c.failAt >= 0);
    auto sent = conn.sent.Get();
    ASSERT_EQ(sent.size(), c.want.size());
    int64_t last = c.start;
    for (size_t i = 0; i < sent.size(); i++) {
      EXPECT_EQ(sent[i].update, c.want[i].first) << i;
      EXPECT_EQ(sent[i].sequences.size(), c.want[i].second) << i;
      for (int64_t s : sent[i].sequences) {
        EXPECT_GT(s, last);
        last = s;
      }
    }
    if (!pass.err) {
      EXPECT_EQ(pass.maxSequence, std::max<int64_t>(c.start, c.files));
    }
  }
}

TEST(IndexSender, SorterFailureEndsOnlyThatSender) {
  qm::testing::TempDir home("qmsender");
  auto db = db::Open(home.Join("index"));
  ASSERT_TRUE(db);
  auto fs = db::NewFileSet("default", *db);
  std::vector<protocol::FileInfo> files;
  for (int i = 0; i < 4; i++) files.push_back(localFile("f" + std::to_string(i), 4500));
  ASSERT_FALSE(fs->Update(protocol::LocalDeviceID, files));
  RecordingConnection conn(kB);
  // The spill goes to a location where no directory can be made.
  const std::string file = home.Join("plain");
  { std::ofstream(file) << "x"; }
  indexPass pass = sendIndexes(conn, "default", *fs, 0, file,
                               [](uint64_t seen, std::chrono::milliseconds) { return seen; });
  ASSERT_TRUE(pass.err);
  EXPECT_TRUE(pass.sorterFailed);
  EXPECT_TRUE(pass.err.message().starts_with("creating temporary directory: "));
  EXPECT_TRUE(conn.sent.Get().empty());
}

// A node with a connection to B that records what is sent, and B's offered configuration.
struct ccFixture {
  Node n{kA, kB, "alpha", [](config::Configuration& cfg) {
           auto other = config::NewFolderConfiguration("other", cfg.Folders[0].RawPath + "-other");
           other.Type = config::FolderTypeReadOnly;
           other.Devices = {{kA, {}}};  // not shared with B
           cfg.Folders.push_back(other);
         }};
  std::shared_ptr<RecordingConnection> conn;
  std::shared_ptr<RecordingRecord> rec;

  void connect() {
    conn = std::make_shared<RecordingConnection>(kB);
    rec = std::make_shared<RecordingRecord>(conn);
    n.m->AddConnection(rec, {.DeviceName = "beta"});
  }
  void disconnect() {
    (void)rec->Close();
    n.m->Closed(*conn, protocol::ErrClosed);
    n.m->awaitConnections();
  }
  protocol::ClusterConfig offer(protocol::IndexID forUs, int64_t maxForUs,
                                protocol::IndexID theirs = 0) {
    protocol::Folder f{.ID = "default", .Label = "Default"};
    f.Devices.push_back({.ID = kA, .MaxSequence = maxForUs, .IndexID = forUs});
    f.Devices.push_back({.ID = kB, .MaxSequence = 0, .IndexID = theirs});
    return {.Folders = {f}};
  }
};

TEST(ClusterConfig, DeltaIndexes) {
  ccFixture fx;
  for (int i = 0; i < 3; i++) fx.n.Write("f" + std::to_string(i), "x");
  fx.n.Scan();
  auto fs = fx.n.Files();
  const int64_t seq = fs->Sequence(protocol::LocalDeviceID);
  const protocol::IndexID ours = fs->IndexID(protocol::LocalDeviceID);
  ASSERT_GT(seq, 0);
  ASSERT_NE(ours, 0u);
  struct Case {
    const char* what;
    protocol::IndexID id;
    int64_t max;
    const char* logged;  // nullptr: no info line
    bool full;           // the whole index is sent
  } cases[] = {
      {"same ID, same sequence", ours, seq, nullptr, false},
      {"same ID, sequence above ours", ours, seq + 1000, "seems out of sync with reality", true},
      {"other ID", protocol::IndexID(ours + 1), 2, "has mismatching index ID for us", true},
      {"never seen", 0, 0, nullptr, true},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t mark = LogLines::Get().Mark();
    fx.connect();
    fx.n.m->ClusterConfig(kB, fx.offer(c.id, c.max));
    if (c.full) {
      ASSERT_TRUE(Eventually([&] { return fx.conn->sent.Records() >= 3; }));
      auto sent = fx.conn->sent.Get();
      EXPECT_FALSE(sent[0].update);
    } else {
      // Nothing is sent until something changes; then only the change, as an update.
      fx.n.Write("new" + std::to_string(serial++), "y");
      fx.n.Scan();
      ASSERT_TRUE(Eventually([&] { return fx.conn->sent.Records() >= 1; }));
      auto sent = fx.conn->sent.Get();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(sent[0].update);
      EXPECT_EQ(sent[0].sequences.size(), 1u);
    }
    auto lines = LogLines::Get().Since(mark, "Device ");
    if (c.logged) {
      ASSERT_EQ(lines.size(), 2u);  // the client line and this one
      EXPECT_NE(lines[1].find(c.logged), std::string::npos) << lines[1];
    } else {
      EXPECT_EQ(lines.size(), 1u);
    }
    fx.disconnect();
  }
}

// A sender that cannot finish its pass for a reason of ours (a store that fails a read, an
// exception on its thread) closes the connection, so the next one starts the exchange over;
// left open, the peer would never hear of a later change of the folder.
TEST(IndexSender, LocalFailureClosesTheConnection) {
  struct Case {
    const char* what;
    bool damage;
    int throwAt;
    const char* logged;
  } cases[] = {
      {"store read error", true, -1, "Sending index of folder \"default\" to "},
      {"exception while sending", false, 0, "index sender: std::bad_alloc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ccFixture fx;
    for (int i = 0; i < 3; i++) fx.n.Write("f" + std::to_string(i), "x");
    fx.n.Scan();
    if (c.damage) db::testing::DamageRecord(*fx.n.db(), "default", protocol::LocalDeviceID, "f1");
    const size_t mark = LogLines::Get().Mark();
    fx.connect();
    fx.conn->throwAt = c.throwAt;
    fx.n.m->ClusterConfig(kB, fx.offer(0, 0));
    ASSERT_TRUE(Eventually([&] { return fx.rec->closes > 0; }));
    EXPECT_TRUE(fx.conn->sent.Get().empty());
    auto lines = LogLines::Get().Since(mark, "Sending index of folder");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    fx.disconnect();
  }
}

TEST(ClusterConfig, PeerIndexIDsAndRefusedFolders) {
  ccFixture fx;
  fx.connect();
  protocol::FileInfo theirs = localFile("theirs", 1);
  theirs.Version = protocol::Vector{}.Update(protocol::ShortID(2));
  theirs.Sequence = 1;
  fx.n.m->ClusterConfig(kB, fx.offer(0, 0, protocol::IndexID(0x1234)));
  fx.n.m->Index(kB, "default", {theirs});
  auto fs = fx.n.Files();
  ASSERT_TRUE(fs->Get(kB, "theirs").has_value());
  EXPECT_EQ(fs->IndexID(kB), protocol::IndexID(0x1234));
  fx.disconnect();

  // The same ID keeps what we hold; an announced 0 changes nothing either.
  for (protocol::IndexID id : {protocol::IndexID(0x1234), protocol::IndexID(0)}) {
    fx.connect();
    fx.n.m->ClusterConfig(kB, fx.offer(0, 0, id));
    EXPECT_TRUE(fs->Get(kB, "theirs").has_value());
    EXPECT_EQ(fs->IndexID(kB), protocol::IndexID(0x1234));
    fx.disconnect();
  }

  // A new ID drops the peer's records and stores the ID; an unshared folder is refused and
  // the rest of the message is handled.
  fx.connect();
  const size_t mark = LogLines::Get().Mark();
  auto cc = fx.offer(0, 0, protocol::IndexID(0x5678));
  cc.Folders.insert(cc.Folders.begin(), protocol::Folder{.ID = "other", .Label = "Oth\"er"});
  fx.n.m->ClusterConfig(kB, cc);
  EXPECT_FALSE(fs->Get(kB, "theirs").has_value());
  EXPECT_EQ(fs->IndexID(kB), protocol::IndexID(0x5678));
  auto rejected = fx.n.events.Of(events::FolderRejected);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0], (events::Data{{"folder", "other"},
                                       {"folderLabel", "Oth\"er"},
                                       {"device", kB.String()}}));
  auto lines = LogLines::Get().Since(mark, "Unexpected folder \"Oth\\\"er\" (\"other\")");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogLines::Get().Since(mark, "has a new index ID (0x0000000000005678)").size(), 1u);

  // Messages for the unshared folder are dropped without a trace.
  const size_t before = fx.n.events.Of(events::RemoteIndexUpdated).size();
  fx.n.m->Index(kB, "other", {theirs});
  fx.n.m->IndexUpdate(kB, "other", {theirs});
  EXPECT_FALSE(ModelTestPeer(*fx.n.m).fileSet("other")->Get(kB, "theirs").has_value());
  EXPECT_EQ(fx.n.events.Of(events::RemoteIndexUpdated).size(), before);
  fx.disconnect();

  // Without a registered connection the message is dropped.
  fx.n.m->ClusterConfig(kB, fx.offer(0, 0, protocol::IndexID(0x9999)));
  EXPECT_EQ(fs->IndexID(kB), protocol::IndexID(0x5678));
}

// The reader of a replaced connection may deliver its cluster configuration after the new
// connection is registered: it starts nothing on the new one, whose own configuration then
// starts exactly one index sender.
TEST(ClusterConfig, LateConfigurationOfAReplacedConnectionIsIgnored) {
  ccFixture fx;
  for (int i = 0; i < 3; i++) fx.n.Write("f" + std::to_string(i), "x");
  fx.n.Scan();
  fx.connect();
  const std::shared_ptr<RecordingConnection> old = fx.conn;
  fx.disconnect();
  fx.connect();
  ASSERT_NE(fx.conn, old);

  fx.n.m->ClusterConfig(*old, fx.offer(0, 0));
  fx.n.m->ClusterConfig(*fx.conn, fx.offer(0, 0));
  ASSERT_TRUE(Eventually([&] { return fx.conn->sent.Records() >= 3; }));
  // A second sender would send the whole index again, at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto sent = fx.conn->sent.Get();
  size_t full = 0;
  for (const auto& m : sent) full += m.update ? 0 : 1;
  EXPECT_EQ(full, 1u);
  EXPECT_EQ(fx.conn->sent.Records(), 3u);
  EXPECT_EQ(old->sent.Records(), 0u);
  fx.disconnect();
}

TEST(ClusterConfig, DownloadProgressAndAvailability) {
  ccFixture fx;
  fx.connect();
  fx.n.m->ClusterConfig(kB, fx.offer(0, 0));
  protocol::FileInfo theirs = localFile("t", 4);
  theirs.Version = protocol::Vector{}.Update(protocol::ShortID(2));
  fx.n.m->Index(kB, "default", {theirs});
  protocol::BlockInfo block3{.Offset = 3 * protocol::kBlockSize};
  auto avail = fx.n.m->Availability("default", "t", theirs.Version, block3);
  EXPECT_EQ(avail, (std::vector<Availability>{{kB, false}}));
  EXPECT_TRUE(fx.n.m->Availability("nope", "t", theirs.Version, block3).empty());
  // Holders handed in are offered like the stored ones: only the connected ones.
  EXPECT_EQ(fx.n.m->AvailabilityAmong("default", "t", theirs.Version, block3, {ID(9), kB}), avail);
  EXPECT_TRUE(fx.n.m->AvailabilityAmong("default", "t", theirs.Version, block3, {}).empty());
  EXPECT_TRUE(fx.n.m->AvailabilityAmong("nope", "t", theirs.Version, block3, {kB}).empty());

  // A send-only folder takes no download progress; a peer's progress elsewhere is unshared.
  protocol::Vector next = theirs.Version.Update(protocol::ShortID(2));
  fx.n.m->DownloadProgress(kB, "default", {{.Name = "u", .Version = next, .BlockIndexes = {3}}});
  fx.n.m->DownloadProgress(kB, "other", {{.Name = "u", .Version = next, .BlockIndexes = {3}}});
  EXPECT_TRUE(fx.n.events.Of(events::RemoteDownloadProgress).empty());
  fx.disconnect();
  EXPECT_TRUE(fx.n.m->AvailabilityAmong("default", "t", theirs.Version, block3, {kB}).empty())
      << "a device that dropped is not offered";
}

TEST(Introductions, AddAndRemoveWithinSharedFolders) {
  const DeviceID kC = ID(3), kD = ID(4);
  struct Case {
    const char* what;
    bool skipRemovals;
    bool otherSharer;  // C is also in a folder B did not introduce it to
    bool removed;
  } cases[] = {
      {"removed", false, false, true},
      {"kept by another sharer", false, true, false},
      {"removals skipped", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ccFixture fx;
    auto intro = *fx.n.cfg()->Device(kB);
    intro.Introducer = true;
    intro.SkipIntroductionRemovals = c.skipRemovals;
    intro.Compression = protocol::CompressAlways;
    ASSERT_FALSE(fx.n.cfg()->SetDevice(intro));
    fx.connect();
    const size_t mark = LogLines::Get().Mark();

    auto cc = fx.offer(0, 0);
    cc.Folders[0].Devices.push_back(
        {.ID = kC, .Name = "gamma", .Addresses = {"tcp://192.0.2.3:22000", "dynamic"}});
    // A folder this device has but does not share with B: B may not reach it.
    cc.Folders.push_back(protocol::Folder{
        .ID = "other", .Devices = {{.ID = kA}, {.ID = kB}, {.ID = kD, .Name = "delta"}}});
    fx.n.m->ClusterConfig(kB, cc);

    auto dc = fx.n.cfg()->Device(kC);
    ASSERT_TRUE(dc);
    EXPECT_EQ(dc->Name, "gamma");
    EXPECT_EQ(dc->Addresses, (std::vector<std::string>{"dynamic", "tcp://192.0.2.3:22000"}));
    EXPECT_EQ(dc->Compression, protocol::CompressAlways);
    EXPECT_EQ(dc->IntroducedBy, kB);
    EXPECT_FALSE(dc->Introducer);
    auto devs = fx.n.cfg()->Folders()->at("default").Devices;
    EXPECT_TRUE(std::any_of(devs.begin(), devs.end(), [&](const auto& d) {
      return d.DeviceID == kC && d.IntroducedBy == kB;
    }));
    EXPECT_FALSE(fx.n.cfg()->Device(kD));
    EXPECT_EQ(fx.n.cfg()->Folders()->at("other").Devices.size(), 1u);
    EXPECT_EQ(LogLines::Get().Since(mark, "vouched for by introducer").size(), 2u);
    std::ifstream saved(fx.n.home() + "/config.xml");
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_NE(text.str().find(kC.String()), std::string::npos);  // saved once for the message
    fx.disconnect();

    if (c.otherSharer) {
      auto other = fx.n.cfg()->Folders()->at("other");
      other.Devices.push_back({kC, {}});
      ASSERT_FALSE(fx.n.cfg()->SetFolder(other));
    }
    // B no longer lists C.
    fx.connect();
    fx.n.m->ClusterConfig(kB, fx.offer(0, 0));
    devs = fx.n.cfg()->Folders()->at("default").Devices;
    const bool stillShared = std::any_of(devs.begin(), devs.end(),
                                         [&](const auto& d) { return d.DeviceID == kC; });
    EXPECT_EQ(stillShared, c.skipRemovals);
    EXPECT_EQ(!fx.n.cfg()->Device(kC), c.removed);
    if (c.otherSharer) {
      EXPECT_EQ(LogLines::Get().Since(mark, "Would have removed").size(), 1u);
    }
    fx.disconnect();
  }
}

TEST(Introductions, NonIntroducerChangesNothing) {
  ccFixture fx;
  fx.connect();
  auto cc = fx.offer(0, 0);
  cc.Folders[0].Devices.push_back({.ID = ID(3), .Name = "gamma"});
  fx.n.m->ClusterConfig(kB, cc);
  EXPECT_FALSE(fx.n.cfg()->Device(ID(3)));
  fx.disconnect();
}

}  // namespace
}  // namespace qm::model
