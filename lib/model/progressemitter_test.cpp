/*
 * Checks what comes out of a set of changing pulls: the block announcements for each connection
 * and the progress events. The first tests drive sentFolderDownloadState alone, the next ones a
 * whole progressEmitter through direct look() calls, and the last two add other threads, with
 * Serve on a fake clock and a connection that blocks. Each test changes FakePull objects in place,
 * triggers an update or a look, and compares the result as short text lines. Results build on what
 * earlier looks announced, so the order of the calls inside a test matters.
 */
#include "model/progressemitter.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "model/fakeconn.h"
#include "util/format.h"

namespace qm::model {
namespace {

using protocol::FileDownloadProgressUpdate;
using testing::FakeProtocolConnection;
using namespace std::chrono_literals;

const protocol::DeviceID kDevA = [] {
  std::array<uint8_t, 32> b;
  b.fill(2);
  return protocol::DeviceID(b);
}();
const protocol::DeviceID kDevB = [] {
  std::array<uint8_t, 32> b;
  b.fill(3);
  return protocol::DeviceID(b);
}();

// A pull whose fields the test sets directly.
class FakePull final : public pullerStateReader {
 public:
  // The blocks are default-made and only their number counts here: it is what the emitter's size
  // threshold is tested with.
  FakePull(std::string folder, std::string name, int blocks) : folder_(std::move(folder)) {
    file_.Name = std::move(name);
    file_.Blocks.resize(static_cast<size_t>(blocks));
    file_.Version = protocol::Vector{}.Update(1);
  }
  const protocol::FileInfo& file() const override { return file_; }
  const std::string& folder() const override { return folder_; }
  Clock::TimePoint created() const override { return created_; }
  pullerProgress Progress() const override { return progress_; }
  Clock::TimePoint Updated() const override { return updated_; }
  std::vector<int32_t> Available() const override { return available_; }
  Clock::TimePoint AvailableUpdated() const override { return availableUpdated_; }

  // A block arrived at the temporary file at tick t.
  void add(int32_t index, int t) {
    available_.push_back(index);
    // created_ stays as it is, so the new block reads as progress of the same pull. repull moves
    // it, which marks a new pull.
    availableUpdated_ = updated_ = Clock::TimePoint(std::chrono::seconds(t));
  }
  // Starts the pull over: the block list empties and all three times move to t. After repull(5)
  // and add(7, 5) only block 7 is available, whatever was there before.
  void repull(int t) {
    available_.clear();
    created_ = availableUpdated_ = updated_ = Clock::TimePoint(std::chrono::seconds(t));
  }

  protocol::FileInfo file_;
  std::string folder_;
  // All times start at one second and the tests add blocks from tick 2 on, so a first block is
  // later than the creation.
  Clock::TimePoint created_{std::chrono::seconds(1)};
  Clock::TimePoint updated_{std::chrono::seconds(1)};
  Clock::TimePoint availableUpdated_{std::chrono::seconds(1)};
  std::vector<int32_t> available_;
  pullerProgress progress_;
};

// "A name 0,1" / "F name" for each update.
std::vector<std::string> show(const std::vector<FileDownloadProgressUpdate>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) {
    std::vector<std::string> idx;
    for (int32_t i : u.BlockIndexes) idx.push_back(std::to_string(i));
    // An append without indexes keeps its trailing space, "A a ", so it stays distinct from "F a".
    // Any type other than append is shown as F.
    out.push_back((u.UpdateType == protocol::UpdateTypeAppend ? "A " : "F ") + u.Name +
                  (u.UpdateType == protocol::UpdateTypeAppend ? " " + Join(idx, ",") : ""));
  }
  return out;
}

// Takes the messages out of the connection, so each call shows only what was sent since the call
// before. Messages are flattened to one line per update: "A: F eleven" is folder A forgetting the
// file eleven.
std::vector<std::string> showSent(FakeProtocolConnection& conn) {
  std::vector<std::string> out;
  for (const auto& s : conn.TakeSent()) {
    for (const auto& line : show(s.updates)) out.push_back(s.folder + ": " + line);
  }
  return out;
}

// One state lives through all steps, so each expected list depends on the steps before it. Steps
// cannot be reordered or run alone.
TEST(SentFolderDownloadState, FollowsOnePullAndTheNext) {
  auto pull = std::make_shared<FakePull>("f", "a", 20);
  std::vector<std::shared_ptr<pullerStateReader>> registered{pull};
  sentFolderDownloadState state;
  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  // The steps change the pull through references, and registered points to the same object. Where
  // the pull restarts or its version changes, the forget comes before the append, so that the
  // receiver drops the old indexes first. The restarted pull announces 7 alone, not 0, 1, 2 and 7.
  const std::vector<Step> steps = {
      {"no block yet: not announced", [] {}, {}},
      {"blocks 0 and 1", [&] { pull->add(0, 2), pull->add(1, 2); }, {"A a 0,1"}},
      {"unchanged", [] {}, {}},
      {"block 2: only the new index", [&] { pull->add(2, 3); }, {"A a 2"}},
      {"same pull, later time, no new block", [&] { pull->availableUpdated_ += 1s; }, {}},
      {"pulled anew", [&] { pull->repull(5), pull->add(7, 5); }, {"F a", "A a 7"}},
      {"new version, nothing yet: append even empty",
       [&] { pull->file_.Version = pull->file_.Version.Update(2), pull->repull(6); },
       {"F a", "A a "}},
      {"deregistered", [&] { registered.clear(); }, {"F a"}},
      {"nothing left to forget", [] {}, {}},
  };
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(show(state.update(registered)), s.want) << s.what;
  }
  EXPECT_TRUE(state.files().empty());
}

// The version changes while the creation time and the blocks stay the same, which alone is enough
// for a forget and a new append.
TEST(SentFolderDownloadState, ForgetCarriesTheAnnouncedVersion) {
  auto pull = std::make_shared<FakePull>("f", "a", 20);
  pull->add(0, 2);
  sentFolderDownloadState state;
  // A copy, taken before the pull's version is replaced below. The state sees the same pull object
  // in both updates, so it can name the old version only if it kept its own.
  const protocol::Vector announced = pull->file_.Version;
  state.update({pull});
  pull->file_.Version = announced.Update(9);
  auto updates = state.update({pull});
  // Stops here on a wrong count, since the lines below index both updates.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(updates[0].Version.Equal(announced));
  EXPECT_TRUE(updates[0].BlockIndexes.empty());
  EXPECT_TRUE(updates[1].Version.Equal(pull->file_.Version));
}

// Gives each test an emitter with a fake clock, two fake connections and a callback that records
// its progress events. Tests may call look() themselves or run Serve.
class EmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Configuration cfg;
    cfg.Options.ProgressUpdateIntervalS = 0;
    // A file needs more blocks than this to be announced: ten are too few, eleven are enough.
    cfg.Options.TempIndexMinBlocks = 10;
    pe->CommitConfiguration({}, cfg);
  }
  // The emitter may call this from another thread, as when Serve runs on its own, so the list is
  // guarded by mu. Events of other types are dropped and do not disturb the counts.
  void publish(events::EventType t, events::Data d) {
    std::lock_guard lock(mu);
    if (t == events::DownloadProgress) eventsSeen.push_back(std::move(d));
  }
  size_t eventCount() {
    std::lock_guard lock(mu);
    return eventsSeen.size();
  }

  // clock, mu and eventsSeen stand before pe because the emitter uses them: members are built in
  // this order and destroyed in reverse.
  FakeClock clock;
  std::mutex mu;
  std::vector<events::Data> eventsSeen;
  std::shared_ptr<progressEmitter> pe = std::make_shared<progressEmitter>(
      clock, [this](events::EventType t, events::Data d) { publish(t, std::move(d)); });
  std::shared_ptr<FakeProtocolConnection> connAPtr =
      std::make_shared<FakeProtocolConnection>(kDevA);
  std::shared_ptr<FakeProtocolConnection> connBPtr =
      std::make_shared<FakeProtocolConnection>(kDevB);
  // Subscribing takes the shared pointer, unsubscribing and reading take the reference, so both
  // forms are kept.
  FakeProtocolConnection& connA = *connAPtr;
  FakeProtocolConnection& connB = *connBPtr;
};

// Each of the six pulls has block 0 available, so the block list never explains a missing
// announcement. "ten" fails on size, "c" on its unsubscribed folder, "dir" and "link" on their
// type although they have 30 blocks.
TEST_F(EmitterTest, AnnouncesOnlyLargeFilesOfSubscribedFoldersPerFolder) {
  auto ten = std::make_shared<FakePull>("A", "ten", 10);
  auto eleven = std::make_shared<FakePull>("A", "eleven", 11);
  auto inB = std::make_shared<FakePull>("B", "b", 30);
  auto inC = std::make_shared<FakePull>("C", "c", 30);
  auto dir = std::make_shared<FakePull>("A", "dir", 30);
  dir->file_.Type = protocol::FileInfoTypeDirectory;
  auto link = std::make_shared<FakePull>("A", "link", 30);
  link->file_.Type = protocol::FileInfoTypeSymlinkFile;
  for (auto& p : {ten, eleven, inB, inC, dir, link}) {
    p->add(0, 2);
    pe->Register(p);
  }
  pe->temporaryIndexSubscribe(connAPtr, {"A", "B"});
  pe->look();
  EXPECT_EQ(showSent(connA), (std::vector<std::string>{"A: A eleven 0", "B: A b 0"}));

  // two looks without any change give no second event and no second message
  ASSERT_EQ(eventCount(), 1u);
  pe->look();
  EXPECT_EQ(eventCount(), 1u);
  EXPECT_TRUE(showSent(connA).empty());

  // only the folder that changed gets a message
  inB->add(1, 3);
  pe->look();
  EXPECT_EQ(showSent(connA), (std::vector<std::string>{"B: A b 1"}));

  // the look after a deregistration publishes (the count changed) and forgets
  pe->Deregister(*eleven);
  pe->look();
  EXPECT_EQ(showSent(connA), (std::vector<std::string>{"A: F eleven"}));
  // The first look, the new block of b and the deregistration gave one event each; the unchanged
  // look gave none.
  EXPECT_EQ(eventCount(), 3u);
}

TEST_F(EmitterTest, EventHoldsEveryPullByFolderAndFile) {
  auto p = std::make_shared<FakePull>("f", "dir/a", 3);
  // The values stand in the order of the keys expected below. The byte counts are 131072 + 65536 =
  // 196608 done of 2 * 131072 + 65536 = 327680.
  p->progress_ = {3, 1, 1, 0, 0, 1, 131072 + 65536, 2 * 131072 + 65536};
  pe->Register(p);
  pe->Register(std::make_shared<FakePull>("g", "b", 1));
  EXPECT_TRUE(pe->pulling("f", "dir/a"));
  // "b" is registered, but under folder g: the lookup needs both folder and name to match.
  EXPECT_FALSE(pe->pulling("f", "b"));
  pe->look();
  ASSERT_EQ(eventCount(), 1u);
  const events::Data want = {{"total", 3},
                             {"reused", 1},
                             {"copiedFromOrigin", 1},
                             {"copiedFromElsewhere", 0},
                             {"pulled", 0},
                             {"pulling", 1},
                             {"bytesDone", 196608},
                             {"bytesTotal", 327680}};
  EXPECT_EQ(eventsSeen[0]["f"]["dir/a"], want);
  EXPECT_TRUE(eventsSeen[0]["g"].contains("b"));
  EXPECT_EQ(pe->BytesCompleted("f"), 196608);
  EXPECT_EQ(pe->BytesCompleted("g"), 0);
}

TEST_F(EmitterTest, UnsubscribedDeviceLosesItsSentState) {
  auto p = std::make_shared<FakePull>("A", "a", 20);
  p->add(0, 2);
  pe->Register(p);
  pe->temporaryIndexSubscribe(connAPtr, {"A"});
  pe->temporaryIndexSubscribe(connBPtr, {"A"});
  pe->look();
  // Reading both connections also empties them, so the checks below see only the next look.
  EXPECT_EQ(showSent(connA).size(), 1u);
  EXPECT_EQ(showSent(connB).size(), 1u);

  pe->temporaryIndexUnsubscribe(connA);
  p->add(1, 3);
  pe->look();
  EXPECT_TRUE(showSent(connA).empty());
  EXPECT_EQ(showSent(connB), (std::vector<std::string>{"A: A a 1"}));

  // back again: everything is announced anew, since nothing is remembered for it
  pe->temporaryIndexSubscribe(connAPtr, {"A"});
  p->add(2, 4);
  pe->look();
  // Block 1 came while the device was away and is in the list too, whereas the other connection
  // got it alone.
  EXPECT_EQ(showSent(connA), (std::vector<std::string>{"A: A a 0,1,2"}));
  // The connection stands twice in the input and both entries go.
  EXPECT_EQ(connsWithout({connAPtr, connBPtr, connAPtr}, &connA),
            (std::vector<std::shared_ptr<protocol::Connection>>{connBPtr}));
}

TEST_F(EmitterTest, TimerRunsOnlyWhileFilesAreRegistered) {
  // The thread joins when the test ends, and Serve takes no stop token, so Stop() has to come
  // before the end of the test or the join would wait on.
  std::jthread serving([this] { pe->Serve(); });
  // the first look comes after 1 ms; with nothing registered nothing is re-armed
  clock.WaitForPending(1);
  clock.Advance(1ms);
  // Advancing the fake clock only wakes the serving thread, which acts in real time. Hence the
  // polling, limited to about a second.
  for (int i = 0; i < 1000 && clock.Pending() != 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock.Pending(), 0u);

  auto p = std::make_shared<FakePull>("f", "a", 1);
  pe->Register(p);
  EXPECT_EQ(clock.Pending(), 1u);  // armed with the interval, raised to one second
  clock.Advance(999ms);
  EXPECT_EQ(eventCount(), 0u);
  clock.Advance(1ms);
  for (int i = 0; i < 1000 && eventCount() == 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(eventCount(), 1u);
  clock.WaitForPending(1);  // re-armed while the file is registered
  pe->Stop();
}

// A connection that does not take its message holds up neither registrations nor queries.
class StuckConnection final : public protocol::Connection {
 public:
  bool Closed() const override { return false; }
  void ClusterConfig(protocol::ClusterConfig) override {}
  void DownloadProgress(std::string, std::vector<FileDownloadProgressUpdate>) override {
    // The latch holds a single count, so this connection can take one message only; a second call
    // would count below zero.
    entered.count_down();
    release.wait();
  }
  protocol::DeviceID ID() const override { return kDevA; }
  Error Index(std::string, std::vector<protocol::FileInfo>) override { return {}; }
  Error IndexUpdate(std::string, std::vector<protocol::FileInfo>) override { return {}; }
  std::string Name() const override { return "stuck"; }
  protocol::RequestResult Request(std::string, std::string, int64_t, int, std::vector<uint8_t>,
                                  bool) override {
    return {};
  }
  void Start() override {}
  protocol::Statistics Statistics() const override { return {}; }
  void Wait() override {}

  std::latch entered{1};
  std::latch release{1};
};

TEST_F(EmitterTest, SlowConnectionDoesNotHoldTheEmitter) {
  auto stuckPtr = std::make_shared<StuckConnection>();
  StuckConnection& stuck = *stuckPtr;
  auto p = std::make_shared<FakePull>("A", "a", 20);
  p->add(0, 2);
  pe->Register(p);
  pe->temporaryIndexSubscribe(stuckPtr, {"A"});
  // Stays inside DownloadProgress until release is counted down.
  auto looking = std::async(std::launch::async, [this] { pe->look(); });
  // From here on the hand-over is surely in progress, so the calls below really overlap with it.
  stuck.entered.wait();
  // Runs on its own thread so that a blocked call shows up as a timeout instead of hanging the
  // test here.
  auto other = std::async(std::launch::async, [&] {
    pe->Register(std::make_shared<FakePull>("A", "b", 20));
    pe->Deregister(*p);
    // The model forgets a closed connection under its peer lock: that must not wait for the
    // hand-over either.
    pe->temporaryIndexUnsubscribe(stuck);
    return pe->BytesCompleted("A");
  });
  // An EXPECT, so that a failure still reaches the release below. Leaving early would hang,
  // because the futures of std::async wait for their threads when destroyed.
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  stuck.release.count_down();
  looking.wait();
  other.wait();
}

}  // namespace
}  // namespace qm::model
