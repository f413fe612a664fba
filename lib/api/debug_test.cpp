// The "/rest/debug/" diagnostics and the request timers behind them.
#include <gmock/gmock.h>
#include <gperftools/profiler.h>

#include <future>

#include "api/middleware.h"
#include "api/system_testutil.h"

namespace qm::api {
namespace {

using testutil::APITest;
using testutil::Reply;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Two folders with overlapping devices: the local device and peer share f1 and f2, gone shares f2
// alone. The completion averages therefore divide by 2, 2 and 1.
class DebugTest : public APITest {
 protected:
  void Adjust(config::Configuration& c) override {
    // Without this the endpoints answer 400, as the test that turns it off shows.
    c.GUI.Debugging = true;
    auto f1 = config::NewFolderConfiguration("f1", dir / "f1");
    auto f2 = config::NewFolderConfiguration("f2", dir / "f2");
    for (auto* f : {&f1, &f2}) f->Devices = {{myID, {}}, {peer, {}}};
    f2.Devices.push_back({gone, {}});
    c.Folders = {f1, f2};
  }
  const protocol::DeviceID peer = qm::testing::Device(1), gone = qm::testing::Device(2);
};

TEST_F(DebugTest, PeerCompletionAveragesConnectedDevicesOverTheirFolders) {
  model->connected = {peer};
  model->completions[peer.String() + "/f1"].CompletionPct = 100;
  model->completions[peer.String() + "/f2"].CompletionPct = 50;
  model->completions[gone.String() + "/f2"].CompletionPct = 80;  // not connected: counts as 0
  Start();
  auto res = GetJSON("/rest/debug/peerCompletion");
  // (100 + 50) / 2 over the two folders.
  EXPECT_EQ(res[peer.String()], 75);
  // The 80 in the table is not used, because the handler asks for completion only after
  // ConnectedTo says yes.
  EXPECT_EQ(res[gone.String()], 0);
  // The local device is in every folder's list and never connected to itself.
  EXPECT_EQ(res[myID.String()], 0);
  // One entry per device, however many folders it shares.
  EXPECT_EQ(res.size(), 3u);
}

TEST_F(DebugTest, OnlyWhileDebuggingAndOnlyByGET) {
  Start();
  // Debugging is still on here, so the 404 comes from the method alone.
  EXPECT_EQ(Post("/rest/debug/peerCompletion").status, 404);
  auto gui = wrapper->GUI();
  gui.Debugging = false;
  // SetGUI returns an error that is false on success.
  ASSERT_FALSE(wrapper->SetGUI(gui));
  // The new setting must be in force before the requests below, or they could still be served with
  // debugging on.
  AwaitRestart();
  for (const char* p : {"/rest/debug/peerCompletion", "/rest/debug/httpmetrics", "/rest/debug/cpuprof", "/rest/debug/heapprof"}) {
    Reply r = Get(p);
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.body, "Debugging disabled\n") << p;
  }
}

TEST_F(DebugTest, HTTPMetricsListTimersByPathIndented) {
  Start();
  Get("/rest/system/ping");
  Get("/rest/system/ping");
  Get("/rest/no/such/path");
  Reply r = Get("/rest/debug/httpmetrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.Has("content-type"));
  EXPECT_THAT(r.body, HasSubstr("{\n  \""));  // indented by two
  auto m = nlohmann::json::parse(r.body);
  // At least, not exactly: the timers come from Metrics::Default(), so other tests in the same
  // process may have added to them.
  EXPECT_GE(m["/rest/system/ping"]["count"].get<int64_t>(), 2);
  EXPECT_GE(m["/rest/no/such/path"]["count"].get<int64_t>(), 1);  // 404s are timed too
  // This request's own timer is listed, not yet counted.
  auto self = m["/rest/debug/httpmetrics"];
  // The timer is updated after its handler has answered, so the second request finds the first one
  // counted and its own count still open: exactly one more.
  EXPECT_EQ(self["count"].get<int64_t>() + 1, nlohmann::json::parse(Get("/rest/debug/httpmetrics").body)["/rest/debug/httpmetrics"]["count"].get<int64_t>());
  EXPECT_EQ(self["ratesPerS"].size(), 3u);
  EXPECT_EQ(self["percentilesMs"].size(), 3u);
  EXPECT_TRUE(self["sumMs"].is_number_integer());
}

TEST_F(DebugTest, CPUProfileIsADownloadAndOnlyOneRunsAtATime) {
  Start();
  // Runs on its own thread because the request lasts as long as its profile.
  auto first = std::async(std::launch::async, [&] { return Get("/rest/debug/cpuprof?duration=1500ms"); });
  // Gives the first request time to claim the profiler; it then still has over a second to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  Reply second = Get("/rest/debug/cpuprof?duration=1s");
  // Refused at once, not queued: waiting for the first profile would take about 1.2 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << "the second profile waited";
  EXPECT_EQ(second.status, 500);
  Reply r = first.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_THAT(r.Header("content-disposition"),
              MatchesRegex("attachment; filename=quillmere-cpu-linux-[a-z0-9]+-v1\\.2\\.3-[0-9]{6}\\.pprof"));
  EXPECT_FALSE(r.body.empty());
  // The profiler is free again.
  EXPECT_EQ(Get("/rest/debug/cpuprof?duration=10ms").status, 200);
}

TEST_F(DebugTest, CPUProfileLeavesAProfileOfTheProcessRunning) {
  // The daemon's start-up profile holds the profiler until exit; a request must neither take
  // it over nor stop it.
  Start();
  const std::string path = dir.path() + "/outer.pprof";
  // Started directly, so the flag in CPUProfile is still clear. The request gets past it and fails
  // at ProfilerStart, which is the second way to the same message.
  ASSERT_TRUE(ProfilerStart(path.c_str()));
  Reply r = Get("/rest/debug/cpuprof?duration=10ms");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("CPU profiling is already running"));
  ProfilerState st{};
  ProfilerGetCurrentState(&st);
  EXPECT_TRUE(st.enabled);
  // The file name shows that it is still the outer profile, not one that the request started in
  // its place.
  EXPECT_EQ(std::string(st.profile_name), path);
  // The profiler belongs to the process; left running, it would make later profile requests fail.
  ProfilerStop();
}

TEST_F(DebugTest, HeapProfileDescribesTheAllocator) {
  Start();
  Reply r = Get("/rest/debug/heapprof");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.Header("content-disposition"),
              MatchesRegex("attachment; filename=quillmere-heap-linux-[a-z0-9]+-v1\\.2\\.3-[0-9]{6}\\.pprof"));
  // The root element of the XML that malloc_info writes.
  EXPECT_THAT(r.body, HasSubstr("<malloc version="));
}

TEST(Timer, RatesTickEveryFiveSecondsAndDecay) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock is read through a reference, so the test moves time by changing now and needs no
  // sleeps.
  Timer t([&] { return now; });
  for (int i = 0; i < 60; i++) t.Update(std::chrono::milliseconds(1));
  // No tick yet: nothing is rated.
  EXPECT_EQ(t.Snap().rate1, 0);
  now += std::chrono::seconds(5);
  auto s = t.Snap();
  // The first tick takes the rate as it was: 60 in 5 s.
  EXPECT_DOUBLE_EQ(s.rate1, 12);
  EXPECT_DOUBLE_EQ(s.rate5, 12);
  EXPECT_DOUBLE_EQ(s.rate15, 12);
  // Twelve ticks of five seconds. Each multiplies the one-minute rate by e^(-5/60), so together
  // they give e^-1, from 12 to about 4.41. The others fall to about 9.82 and 11.23.
  now += std::chrono::seconds(60);
  s = t.Snap();
  // A quiet minute: the one-minute rate falls by e, the longer ones less.
  EXPECT_NEAR(s.rate1, 12 / std::exp(1.0), 1e-9);
  EXPECT_NEAR(s.rate5, 12 * std::exp(-1.0 / 5), 1e-9);
  EXPECT_NEAR(s.rate15, 12 * std::exp(-1.0 / 15), 1e-9);
  EXPECT_EQ(s.count, 60);
  // 60 updates of 1 ms each, in nanoseconds.
  EXPECT_EQ(s.sum_ns, 60'000'000);
}

TEST(Timer, PercentilesOfTheSampleAndItsBound) {
  auto now = std::chrono::steady_clock::time_point{};
  Timer t([&] { return now; });
  for (int i = 1; i <= 100; i++) t.Update(std::chrono::milliseconds(i));
  auto s = t.Snap();
  // Values between two samples are interpolated at p * (n + 1): 0.5 * 101 = 50.5 lies halfway
  // between 50 and 51 ms, and 0.99 * 101 gives 99.99 ms. A position below 1 gives the smallest
  // value.
  EXPECT_DOUBLE_EQ(s.Percentile(0.5), 50.5e6);
  EXPECT_DOUBLE_EQ(s.Percentile(0.99), 99.99e6);
  EXPECT_DOUBLE_EQ(s.Percentile(0.0001), 1e6);
  // The sample keeps 1028 values, favouring the recent ones.
  for (int i = 0; i < 5000; i++) {
    // Time has to move, since the favour for recent values depends on their age. 4000 updates of 1
    // us are followed by 1000 of 900 us.
    now += std::chrono::seconds(1);
    t.Update(std::chrono::microseconds(i < 4000 ? 1 : 900));
  }
  s = t.Snap();
  EXPECT_EQ(s.sample.size(), Timer::kReservoir);
  // The count covers all updates, 100 + 5000, not just those kept in the sample.
  EXPECT_EQ(s.count, 5100);
  EXPECT_DOUBLE_EQ(s.Percentile(0.5), 900e3);  // the newest thousand dominate
  // An empty sample gives 0 instead of reading past its end.
  EXPECT_EQ(Timer::Snapshot{}.Percentile(0.5), 0);
}

}  // namespace
}  // namespace qm::api
