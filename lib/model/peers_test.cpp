// Device connections, cluster configurations and index exchange between real models.
#include <gtest/gtest.h>

#include "model/indexsender.h"
#include "model/peers_testing.h"
#include "model/rofolder.h"

namespace qm::model {
namespace {

using testing::Connect;
using testing::Eventually;
using testing::ID;
using testing::IndexMessage;
using testing::LogLines;
using testing::Node;
using testing::RecordingConnection;
using testing::RecordingRecord;

// The cluster configuration check below expects kA at index 0 and kB at index 1 of an ascending
// list, so kA has to stay the lower ID.
const DeviceID kA = ID(1), kB = ID(2);

// The last sequence carries over from one message to the next, so the whole stream must rise
// strictly: {1,2},{3} passes and {1,3},{3} fails. Starting from 0 also rejects a sequence below 1,
// while empty messages pass.
bool ascending(const std::vector<IndexMessage>& msgs) {
  int64_t last = 0;
  for (const auto& m : msgs) {
    for (int64_t s : m.sequences) {
      if (s <= last) return false;
      last = s;
    }
  }
  return true;
}

// Events pile up for the life of the node, so callers compare with a running total or with a count
// taken beforehand.
size_t count(Node& n, events::EventType t) { return n.events.Of(t).size(); }

TEST(Peers, TwoModelsExchangeIndexesAndFollowChanges) {
  Node a(kA, kB, "alpha"), b(kB, kA, "beta");
  for (int i = 0; i < 3; i++) a.Write("f" + std::to_string(i), "data" + std::to_string(i));
  a.Scan();
  // Taken before connecting, with no write in between, so both values can be compared with what B
  // is told and what it stores.
  const int64_t aSeq = a.Files()->Sequence(protocol::LocalDeviceID);
  const protocol::IndexID aIndex = a.Files()->IndexID(protocol::LocalDeviceID);

  auto link = Connect(a, b);
  for (Node* n : {&a, &b}) {
    auto connected = n->events.Of(events::DeviceConnected);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0]["id"], n->peer.String());
    EXPECT_EQ(connected[0]["deviceName"], n == &a ? "beta" : "alpha");
    EXPECT_EQ(connected[0]["clientName"], "quillmere");
    EXPECT_EQ(connected[0]["clientVersion"], "v1.0");
    EXPECT_EQ(connected[0]["type"], "TCP (Client)");
    EXPECT_EQ(connected[0]["addr"], "192.0.2.1:22000");
    EXPECT_TRUE(n->m->ConnectedTo(n->peer));
  }

  // B hears A's configuration: both devices in ascending order, A's own entry with its
  // sequence and index ID.
  ASSERT_TRUE(Eventually([&] { return !b.receiver->Configs().empty(); }));
  const auto cc = b.receiver->Configs()[0];
  ASSERT_EQ(cc.Folders.size(), 1u);
  EXPECT_EQ(cc.Folders[0].ID, "default");
  EXPECT_EQ(cc.Folders[0].Label, "Default");
  EXPECT_TRUE(cc.Folders[0].ReadOnly);
  ASSERT_EQ(cc.Folders[0].Devices.size(), 2u);
  EXPECT_EQ(cc.Folders[0].Devices[0].ID, kA);
  EXPECT_EQ(cc.Folders[0].Devices[0].MaxSequence, aSeq);
  EXPECT_EQ(cc.Folders[0].Devices[0].IndexID, aIndex);
  EXPECT_EQ(cc.Folders[0].Devices[1].ID, kB);
  // A has received nothing from B yet, so the sequence it reports for B is still 0.
  EXPECT_EQ(cc.Folders[0].Devices[1].MaxSequence, 0);

  // The whole index arrives as one Index; A gets B's empty one.
  ASSERT_TRUE(Eventually([&] { return b.receiver->received.Records() == 3; }));
  auto got = b.receiver->received.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].update);
  EXPECT_TRUE(ascending(got));
  ASSERT_TRUE(Eventually([&] { return a.receiver->received.Get().size() == 1; }));
  EXPECT_TRUE(a.receiver->received.Get()[0].sequences.empty());
  // The receiver's record and the model's event are separate signals. Waiting for the event as
  // well comes before looking into B's file set.
  ASSERT_TRUE(Eventually([&] { return count(b, events::RemoteIndexUpdated) == 1; }));
  auto upd = b.events.Of(events::RemoteIndexUpdated)[0];
  EXPECT_EQ(upd["device"], kA.String());
  EXPECT_EQ(upd["folder"], "default");
  EXPECT_EQ(upd["items"], 3);
  EXPECT_EQ(upd["version"], aSeq);
  EXPECT_TRUE(b.Files()->Get(kA, "f1").has_value());

  // A later change arrives as one IndexUpdate.
  a.Write("later", "x");
  a.Scan();
  // The recorder has not been cleared, so this is 3 + 1 records, and the new message is the second
  // in the list.
  ASSERT_TRUE(Eventually([&] { return b.receiver->received.Records() == 4; }));
  got = b.receiver->received.Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].update);
  EXPECT_EQ(got[1].names, std::vector<std::string>{"later"});

  // Reconnecting with the same index IDs sends only what is newer.
  (void)closeRawConn(*link.a);
  // Only A's end is closed, yet both sides must report it. Waiting for both keeps the old
  // connection from overlapping with the next one.
  ASSERT_TRUE(Eventually([&] {
    return count(a, events::DeviceDisconnected) == 1 && count(b, events::DeviceDisconnected) == 1;
  }));
  EXPECT_FALSE(a.m->ConnectedTo(kB));
  a.Write("offline", "y");
  a.Scan();
  // Cleared while disconnected: clearing after Connect could throw away the very message the test
  // waits for.
  b.receiver->received.Clear();
  link = Connect(a, b, 1);
  ASSERT_TRUE(Eventually([&] { return b.receiver->received.Records() == 1; }));
  // Gives a surplus message time to arrive; without the pause the size check could pass merely
  // because it ran too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  got = b.receiver->received.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].update);
  EXPECT_EQ(got[0].names, std::vector<std::string>{"offline"});

  // After the folder is dropped and added again, the peer gets the whole index anew.
  (void)closeRawConn(*link.a);
  ASSERT_TRUE(Eventually([&] { return count(b, events::DeviceDisconnected) == 2; }));
  // Copied out before the removal, because the same configuration is needed to add the folder
  // back.
  const auto fcfg = a.cfg()->Folders()->at("default");
  a.m->RemoveFolder("default");
  a.m->AddFolder(fcfg);
  a.m->StartFolder("default");
  a.Scan();
  b.receiver->received.Clear();
  link = Connect(a, b, 2);
  // Five records are f0 to f2, "later" and "offline"; a mere continuation from the last exchange
  // would bring fewer.
  ASSERT_TRUE(Eventually([&] { return b.receiver->received.Records() == 5; }));
  got = b.receiver->received.Get();
  EXPECT_FALSE(got[0].update);
  EXPECT_TRUE(ascending(got));
  ASSERT_TRUE(Eventually([&] { return b.Files()->Get(kA, "offline").has_value(); }));
}

TEST(Peers, ReplacementClosesTheOldConnectionFirst) {
  Node a(kA, kB, "alpha"), b(kB, kA, "beta");
  // The mark limits the later search to log lines written from here on, leaving out those of
  // earlier tests.
  const size_t mark = LogLines::Get().Mark();
  auto first = Connect(a, b, 1);
  auto second = Connect(a, b, 2);
  (void)first;
  // On each side: connected, then the old one's disconnection, then the new connection.
  const auto mask = events::DeviceConnected | events::DeviceDisconnected;
  const std::vector<events::EventType> want = {events::DeviceConnected, events::DeviceDisconnected,
                                               events::DeviceConnected};
  // A's events are compared at once, so this relies on A having recorded all three when Connect
  // returns; only B's side is waited for.
  EXPECT_EQ(a.Order(mask), want);
  ASSERT_TRUE(Eventually([&] { return b.Order(mask).size() == 3; }));
  EXPECT_EQ(b.Order(mask), want);
  // The side that adds its new connection while the old one is still registered replaces it.
  EXPECT_GE(LogLines::Get().Since(mark, "Replacing old connection pair-1 with pair-2 for").size(),
            1u);
  EXPECT_TRUE(a.m->ConnectedTo(kB));
  EXPECT_TRUE(b.m->ConnectedTo(kA));
}

TEST(Peers, ManyConnectionCyclesWhileIndexesFlow) {
  Node a(kA, kB, "alpha"), b(kB, kA, "beta");
  for (int i = 0; i < 50; i++) a.Write("f" + std::to_string(i), std::to_string(i));
  a.Scan();
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    // Names wrap at w19, so the folder stops growing at 70 files while the rewrites keep giving
    // the index something new to send.
    for (int i = 0; !stop; i++) {
      a.Write("w" + std::to_string(i % 20), std::to_string(i));
      (void)a.m->ScanFolder("default");
    }
  });
  constexpr int kCycles = 100;
  for (int i = 0; i < kCycles; i++) {
    auto link = Connect(a, b, i);
    // Even cycles are closed at once and odd ones after 2 ms, so the close hits different stages
    // of the exchange.
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A connection that lives 2 ms may carry no index at all on a busy or instrumented
    // machine: the last one lives until B holds A's index.
    if (i == kCycles - 1) {
      ASSERT_TRUE(Eventually([&] { return b.Files()->Sequence(kA) >= 50; }));
    }
    (void)closeRawConn(i % 3 ? *link.a : *link.b);
    // B's end is closed when i is a multiple of 3, A's otherwise. The totals must match exactly:
    // after cycle i = 4 each side has 5 disconnections, so a lost or doubled event fails here.
    ASSERT_TRUE(Eventually([&] {
      return count(a, events::DeviceDisconnected) == size_t(i + 1) &&
             count(b, events::DeviceDisconnected) == size_t(i + 1);
    }));
  }
  // Must precede the join, since the writer loops until it sees the flag.
  stop = true;
  writer.join();
  a.m->awaitConnections();
  b.m->awaitConnections();
  EXPECT_FALSE(a.m->ConnectedTo(kB));
  // The index B holds is still A's, whatever connection carried it.
  EXPECT_GE(b.Files()->Sequence(kA), 50);
}

// The pause check wins over the unknown one: ID(7) is not configured, yet it is refused as paused.
// Only the unknown ID(9) raises DeviceRejected; paused and ignored devices are refused without
// that event.
TEST(Peers, HelloAdmission) {
  Node n(kA, kB, "alpha", [](config::Configuration& cfg) {
    cfg.IgnoredDevices.push_back(ID(8));
  });
  n.m->PauseDevice(ID(7));  // paused and unknown
  struct Case {
    DeviceID device;
    const char* err;  // nullptr: admitted
    bool rejectedEvent;
  } cases[] = {
      {kB, nullptr, false},
      {ID(7), "device is paused", false},
      {ID(8), "device is ignored", false},
      {ID(9), "unknown device", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.String());
    const size_t before = count(n, events::DeviceRejected);
    Error err = n.m->OnHello(c.device, "192.0.2.9:1234", {.DeviceName = "x\"y"});
    if (c.err) {
      EXPECT_EQ(err.message(), c.err);
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_EQ(count(n, events::DeviceRejected), before + (c.rejectedEvent ? 1 : 0));
  }
  auto rejected = n.events.Of(events::DeviceRejected);
  ASSERT_EQ(rejected.size(), 1u);
  // The quote in the name must reach the event unchanged.
  EXPECT_EQ(rejected[0], (events::Data{{"name", "x\"y"},
                                       {"device", ID(9).String()},
                                       {"address", "192.0.2.9:1234"}}));

  EXPECT_TRUE(n.m->IsPaused(ID(7)));
  n.m->ResumeDevice(ID(7));
  n.m->ResumeDevice(ID(6));  // never paused: still announced
  EXPECT_FALSE(n.m->IsPaused(ID(7)));
  EXPECT_EQ(count(n, events::DevicePaused), 1u);
  // One event each for ID(7) and ID(6).
  EXPECT_EQ(count(n, events::DeviceResumed), 2u);

  // Even a device that OnHello refuses as unknown gets this node's own name and client details.
  auto hello = n.m->GetHello(ID(9));
  auto* current = dynamic_cast<protocol::CurrentHello*>(hello.get());
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->hello().DeviceName, "alpha");
  EXPECT_EQ(current->hello().ClientName, "quillmere");
  EXPECT_EQ(current->hello().ClientVersion, "v1.0");
}

TEST(Peers, PausingAConnectedDeviceEndsItsConnection) {
  Node a(kA, kB, "alpha"), b(kB, kA, "beta");
  auto link = Connect(a, b);
  a.m->PauseDevice(kB);
  ASSERT_TRUE(Eventually([&] { return count(a, events::DeviceDisconnected) == 1; }));
  // The address and hello are empty because the pause alone decides the refusal.
  EXPECT_EQ(a.m->OnHello(kB, "", {}).message(), "device is paused");
  EXPECT_FALSE(a.m->ConnectedTo(kB));
}

// The announced name is taken when none is configured or when overwriting is on. The last row
// shows that overwriting also applies to an empty name, which clears "mine".
TEST(Peers, NameAdoption) {
  struct Case {
    std::string configured;
    bool overwrite;
    std::string announced;
    std::string want;
  } cases[] = {
      {"", false, "beta", "beta"},
      {"mine", false, "beta", "mine"},
      {"mine", true, "beta", "beta"},
      {"mine", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + "/" + c.announced);
    // A fresh node for each row keeps a name adopted in one case out of the next.
    Node a(kA, kB, "alpha", [&](config::Configuration& cfg) {
      for (auto& d : cfg.Devices) {
        if (d.DeviceID == kB) d.Name = c.configured;
      }
      cfg.Options.OverwriteRemoteDevNames = c.overwrite;
    });
    auto conn = std::make_shared<RecordingConnection>(kB);
    auto rec = std::make_shared<RecordingRecord>(conn);
    a.m->AddConnection(rec, {.DeviceName = c.announced});
    // Read without waiting: the name has to be settled by the time AddConnection returns.
    EXPECT_EQ(a.cfg()->Device(kB)->Name, c.want);
    ASSERT_EQ(conn->configs.size(), 1u);  // our configuration went out first
    // No second model is behind this connection, so the test reports the close itself before the
    // node is destroyed.
    a.m->Closed(*conn, protocol::ErrClosed);
  }
}

}  // namespace
}  // namespace qm::model
