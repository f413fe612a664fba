// The folder-summary service on a fake clock and a bus of its own.
#include "api/summary.h"

#include <gtest/gtest.h>

#include <future>

#include "api/db.h"
#include "api/dbtesting.h"
#include "testing/ids.h"
#include "testing/wait.h"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeModel;

const protocol::DeviceID kMe = qm::testing::Device(1);
const protocol::DeviceID kD2 = qm::testing::Device(2);
const protocol::DeviceID kD3 = qm::testing::Device(3);

config::FolderConfiguration folder(std::string id, std::vector<protocol::DeviceID> devices) {
  config::FolderConfiguration f;
  f.ID = std::move(id);
  for (const auto& d : devices) f.Devices.push_back({d, {}});
  return f;
}

class SummaryTest : public ::testing::Test {
 protected:
  SummaryTest() {
    config::Configuration c;
    // The device lists are deliberately not in ID order.
    c.Folders = {folder("f", {kMe, kD3, kD2}), folder("g", {kMe, kD2}), folder("h", {kMe, kD3})};
    wrapper = config::Wrap("", c, *bus);
    cfg = std::make_shared<WrapperConfig>(*wrapper);
    model->ignores["f"] = IgnoreLists{};
    model->global["f"] = {3, 0, 0, 0, 300};
  }
  ~SummaryTest() override {
    if (fss) fss->Stop();
    if (runner.joinable()) runner.join();
  }

  void Start() {
    fss = std::make_shared<FolderSummaryService>(cfg, model, kMe,
                                                 FolderSummaryOptions{.clock = &clock, .bus = bus.get()});
    runner = std::thread([s = fss] { s->Serve(); });
    clock.WaitForPending(1);  // the calculation loop's first timer
  }

  // Publishes what marks folder and waits until the listener has taken it.
  void Mark(const std::string& f) {
    bus->Log(events::LocalIndexUpdated, {{"folder", f}, {"items", 1}});
    ASSERT_TRUE(qm::testing::Eventually([&] {
      auto p = fss->PendingFolders();
      return std::find(p.begin(), p.end(), f) != p.end();
    }));
  }
  // Moves the clock by d and, when that fires the timer, waits until the pass is over (the
  // timer is armed again). d must end on the timer's time: the pass then reads exactly that.
  void Advance(Clock::Duration d) {
    clock.Advance(d);
    clock.WaitForPending(1);
  }
  // The events published so far and within a short wait.
  std::vector<events::Event> Published(std::chrono::milliseconds wait = 50ms) {
    std::vector<events::Event> out;
    while (auto ev = out_sub->Poll(wait)) out.push_back(std::move(*ev));
    return out;
  }
  static std::vector<std::string> Describe(const std::vector<events::Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      std::string line = std::string(events::String(e.Type)) + " " + e.Data["folder"].get<std::string>();
      if (e.Type == events::FolderCompletion) line += " " + e.Data["device"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  FakeClock clock;
  std::unique_ptr<events::Logger> bus = events::NewLogger();
  std::shared_ptr<events::Subscription> out_sub =
      bus->Subscribe(events::FolderSummary | events::FolderCompletion);
  std::shared_ptr<config::Wrapper> wrapper;
  std::shared_ptr<WrapperConfig> cfg;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  std::shared_ptr<FolderSummaryService> fss;
  std::thread runner;
};

TEST_F(SummaryTest, NothingUntilTheEventStreamIsRequested) {
  Start();
  Mark("f");
  for (int i = 0; i < 5; i++) Advance(2s);
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(fss->PendingFolders(), std::vector<std::string>{"f"});  // the mark waits

  fss->GotEventRequest();
  Advance(2s);
  auto evs = Published();
  ASSERT_EQ(Describe(evs), std::vector<std::string>{"FolderSummary f"});
  EXPECT_EQ(nlohmann::json::parse(evs[0].Data["summary"].dump()), FolderSummary(*model, "f"));
  EXPECT_TRUE(fss->PendingFolders().empty());
}

TEST_F(SummaryTest, RecentRequestWindowIsSixtySecondsInclusive) {
  // The clock moves one timer period at a time, so each pass sees the time of its timer.
  Start();
  fss->GotEventRequest();
  for (int i = 0; i < 29; i++) Advance(2s);
  Mark("f");
  Advance(2s);  // this pass runs exactly 60 s after the request
  EXPECT_EQ(Describe(Published()), std::vector<std::string>{"FolderSummary f"});

  clock.Advance(1s);  // between two passes
  fss->GotEventRequest();
  Advance(1s);  // the next pass, 1 s after the request
  for (int i = 0; i < 29; i++) Advance(2s);
  Mark("f");
  Advance(2s);  // 61 s after the request
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(fss->PendingFolders(), std::vector<std::string>{"f"});

  fss->GotEventRequest();
  Advance(2s);
  EXPECT_EQ(Describe(Published()), std::vector<std::string>{"FolderSummary f"});
}

TEST_F(SummaryTest, NextPassWaitsTwoSecondsPlusTwiceThePass) {
  struct {
    Clock::Duration pass;
    Clock::Duration wait;
  } cases[] = {{0s, 2s}, {500ms, 3s}, {1s, 4s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration<double>(c.pass).count());
    model->on_global_size = [this, pass = c.pass](const std::string&) {
      if (pass > 0s) clock.Advance(pass);  // the pass takes this long on the fake clock
    };
    if (fss) {
      fss->Stop();
      runner.join();
    }
    Start();
    fss->GotEventRequest();
    Mark("f");
    Advance(2s);
    ASSERT_EQ(Describe(Published()), std::vector<std::string>{"FolderSummary f"});

    fss->GotEventRequest();
    Mark("f");
    clock.Advance(c.wait - 1ms);
    EXPECT_EQ(clock.Pending(), 1u);  // not yet fired
    EXPECT_TRUE(Published(10ms).empty());
    Advance(1ms);
    EXPECT_EQ(Describe(Published()), std::vector<std::string>{"FolderSummary f"});
  }
}

TEST_F(SummaryTest, SyncingToIdleIsSummarisedAtOnce) {
  Start();
  // No event stream request at all: the regular passes would do nothing.
  bus->Log(events::StateChanged, {{"folder", "h"}, {"from", "scanning"}, {"to", "idle"}});
  // The offer is taken only while the calculation loop waits; it waits from its first Select.
  bool got = qm::testing::Eventually([&] {
    bus->Log(events::StateChanged, {{"folder", "f"}, {"from", "syncing"}, {"to", "idle"}});
    auto evs = Published(20ms);
    return !evs.empty() && Describe(evs)[0] == "FolderSummary f";
  });
  EXPECT_TRUE(got);
  EXPECT_TRUE(fss->PendingFolders().empty());  // scanning to idle marked nothing
  EXPECT_EQ(clock.Pending(), 1u);              // the timer was not touched
}

TEST_F(SummaryTest, BusyCalculationLoopDropsTheOffer) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  model->on_global_size = [&](const std::string&) {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  Start();
  fss->GotEventRequest();
  Mark("f");
  clock.Advance(2s);
  entered.get_future().wait();  // the pass is inside f's summary
  bus->Log(events::StateChanged, {{"folder", "g"}, {"from", "syncing"}, {"to", "idle"}});
  Mark("h");  // events are handled in order: the offer of g is over
  release.set_value();
  clock.WaitForPending(1);
  EXPECT_EQ(Describe(Published()), std::vector<std::string>{"FolderSummary f"});
  EXPECT_EQ(fss->PendingFolders(), std::vector<std::string>{"h"});  // g was not marked either
}

TEST_F(SummaryTest, DeviceConnectedMarksSharedFoldersAndCompletionsFollowTheDeviceList) {
  model->connected = {kD2, kD3, kMe};
  model->completions[kD3.String() + "/f"] = {50, 150, 300, 0};
  Start();
  bus->Log(events::DeviceConnected, {{"id", kD3.String()}, {"deviceName", "x"}});
  ASSERT_TRUE(qm::testing::Eventually([&] { return fss->PendingFolders().size() == 2; }));
  EXPECT_EQ(fss->PendingFolders(), (std::vector<std::string>{"f", "h"}));

  fss->GotEventRequest();
  Advance(2s);
  auto evs = Published();
  // f lists kD3 before kD2; the local device never gets a completion.
  EXPECT_EQ(Describe(evs), (std::vector<std::string>{
                               "FolderSummary f",
                               "FolderCompletion f " + kD3.String(),
                               "FolderCompletion f " + kD2.String(),
                               "FolderSummary h",
                               "FolderCompletion h " + kD3.String(),
                           }));
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[1].Data.dump(), nlohmann::ordered_json({{"folder", "f"},
                                                        {"device", kD3.String()},
                                                        {"completion", 50.0},
                                                        {"needBytes", 150},
                                                        {"globalBytes", 300}})
                                    .dump());
}

TEST_F(SummaryTest, OnlyConnectedRemoteDevicesGetCompletions) {
  model->connected = {kD2};
  Start();
  fss->GotEventRequest();
  Mark("f");
  Mark("gone");  // no longer configured: a summary and no completions
  Advance(2s);
  EXPECT_EQ(Describe(Published()), (std::vector<std::string>{
                                       "FolderSummary f",
                                       "FolderCompletion f " + kD2.String(),
                                       "FolderSummary gone",
                                   }));
}

TEST_F(SummaryTest, MalformedEventsDoNotStopTheListener) {
  Start();
  bus->Log(events::DeviceConnected, {{"id", "not a device"}});  // matches no folder
  bus->Log(events::LocalIndexUpdated, {{"items", 1}});           // no folder: the loop fails
  bus->Log(events::RemoteIndexUpdated, {{"folder", 7}});         // not a text: fails again
  // The supervisor restarts the listener, which reads on from the same subscription.
  bus->Log(events::RemoteDownloadProgress, {{"folder", "g"}});
  EXPECT_TRUE(qm::testing::Eventually([&] { return fss->PendingFolders() == std::vector<std::string>{"g"}; },
                                      30s));
}

TEST_F(SummaryTest, StopBeforeServeAndTwice) {
  auto s = std::make_shared<FolderSummaryService>(cfg, model, kMe,
                                                  FolderSummaryOptions{.clock = &clock, .bus = bus.get()});
  s->Stop();
  std::thread t([&] { s->Serve(); });  // returns at once
  t.join();
  s->Stop();
}

}  // namespace
}  // namespace qm::api
