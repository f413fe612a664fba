// The event long poll over a real listener: numbering, limits, the early headers, and polls
// that end with their client.
#include <gmock/gmock.h>

#include <atomic>
#include <future>

#include "api/system_testutil.h"

namespace qm::api {
namespace {

using testutil::APITest;
using testutil::Reply;

// A buffered subscription that counts the polls waiting in it.
class CountingSub final : public events::BufferedSubscription {
 public:
  explicit CountingSub(std::shared_ptr<events::BufferedSubscription> inner) : inner_(std::move(inner)) {}
  // The count is up exactly while the inner call runs, so a value above 0 means that a poll is
  // inside. The call passes the stop token on, as the inner subscription does the waiting.
  std::vector<events::Event> Since(int64_t id, std::vector<events::Event> out, std::stop_token stop) override {
    waiting++;
    auto res = inner_->Since(id, std::move(out), stop);
    waiting--;
    return res;
  }
  // Atomic because request threads change it while the test reads it.
  std::atomic<int> waiting{0};

 private:
  std::shared_ptr<events::BufferedSubscription> inner_;
};

// Wraps both event streams in counting subscriptions, so the tests can see from outside whether a
// poll is still waiting in the server.
class EventsTest : public APITest {
 protected:
  void StartWithEvents() {
    // Each ring keeps the newest 1000 events; the tests on since and limit rely on that size.
    main_sub = std::make_shared<CountingSub>(
        events::NewBufferedSubscription(bus.Subscribe(static_cast<events::EventType>(0x1FFFDFF)), 1000));
    disk_sub = std::make_shared<CountingSub>(
        events::NewBufferedSubscription(bus.Subscribe(events::LocalChangeDetected), 1000));
    SystemOptions o;
    o.event_sub = main_sub;
    o.disk_event_sub = disk_sub;
    // The subscriptions have to be in the options before the service starts, as its handlers take
    // them from there.
    Start(o);
    // Runs on the server's threads, hence the atomic counter. Only the main stream calls it.
    svc->System().SetEventRequestHook([this] { event_requests++; });
  }
  // Publishes n events of type t, letting the ring take every batch before the next so that
  // none is lost to a full queue; returns the number of the last one.
  int64_t Publish(int n, events::EventType t = events::StateChanged) {
    auto& sub = t == events::LocalChangeDetected ? disk_sub : main_sub;
    // Counts the events of this type, which equals their number in the stream only while no other
    // type feeds the same subscription.
    int64_t& count = counts[t];
    for (int i = 0; i < n; i++) {
      // The payload is the count before this event, so event number n carries i = n - 1.
      bus.Log(t, events::Data{{"i", count}});
      count++;
      // Since(count - 1) returns once event number count is in the ring, which makes this the wait
      // for the batch. For 1500 events it waits at 32, 64 and so on up to 1472, then at 1500.
      if (count % 32 == 0 || i + 1 == n) (void)sub->Since(count - 1, {}, {});
    }
    return count;
  }
  std::vector<int64_t> IDs(const Reply& r) {
    std::vector<int64_t> ids;
    // A body that is no JSON array, such as the empty one of a poll that ended without events,
    // gives an empty list and no exception.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_array()) return ids;
    for (auto& e : j) ids.push_back(e["id"]);
    return ids;
  }

  std::shared_ptr<CountingSub> main_sub, disk_sub;
  std::atomic<int> event_requests{0};
  std::map<events::EventType, int64_t> counts;
};

TEST_F(EventsTest, SinceAndLimitSelectFromTheRing) {
  StartWithEvents();
  // The ring holds 1000 of these 1500, so 501 is the oldest number left to ask for.
  ASSERT_EQ(Publish(1500), 1500);
  // With since=1490 the events are 1491 to 1500, and limit=3 keeps the newest three, 1498 to 1500.
  // A limit of 0 or below means no limit, and text that is no number counts as 0.
  struct Case {
    std::string query;
    int64_t first, last;
  } cases[] = {
      {"since=100", 501, 1500},       {"since=0", 501, 1500},        {"", 501, 1500},
      {"since=0&limit=1", 1500, 1500}, {"since=1490&limit=3", 1498, 1500}, {"since=1490&limit=0", 1491, 1500},
      {"since=-5", 501, 1500},        {"since=x&limit=y", 501, 1500}, {"since=1499&limit=-2", 1500, 1500},
  };
  for (const auto& c : cases) {
    Reply r = Get("/rest/events?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    auto ids = IDs(r);
    ASSERT_FALSE(ids.empty()) << c.query;
    EXPECT_EQ(ids.front(), c.first) << c.query;
    EXPECT_EQ(ids.back(), c.last) << c.query;
    // Together with the first and last number this shows that none is missing: 1500 - 501 + 1 =
    // 1000.
    EXPECT_EQ(static_cast<int64_t>(ids.size()), c.last - c.first + 1) << c.query;
  }
  // Every poll of the main stream told the folder summaries; the event record is complete.
  EXPECT_EQ(event_requests.load(), 9);
  // limit=1 gives the newest event. Parsed as ordered JSON, because the order of the keys is
  // checked next.
  auto one = nlohmann::ordered_json::parse(Get("/rest/events?limit=1").body)[0];
  std::vector<std::string> keys;
  for (auto it = one.begin(); it != one.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "globalID", "time", "type", "data"));
  EXPECT_EQ(one["type"], "StateChanged");
  // The payload counts from 0 while the numbers start at 1, so event 1500 carries 1499.
  EXPECT_EQ(one["data"]["i"], 1499);
}

TEST_F(EventsTest, HeadersArriveBeforeTheEventAndThePollEndsWithIt) {
  StartWithEvents();
  int64_t last = Publish(3);
  std::promise<void> headers;
  std::atomic<bool> seen{false};
  auto poll = std::async(std::launch::async, [&] {
    // Asks for events after the last one published, so the poll has nothing to return yet.
    testutil::CurlRequest req("GET", "/rest/events?since=" + std::to_string(last));
    req.on_header = [&](const std::string& line) {
      // A bare line break ends the headers. The exchange lets the promise be set just once; a
      // second set_value would throw.
      if (line == "\r\n" && !seen.exchange(true)) headers.set_value();
    };
    return testutil::Curl(addr, req);
  });
  ASSERT_EQ(headers.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the headers did not come before the wait";
  // Still waiting after the headers have come, so they were not sent along with a finished reply.
  EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  bus.Log(events::DeviceConnected, events::Data{{"id", "x"}});
  Reply r = poll.get();
  EXPECT_EQ(r.status, 200);
  // The headers leave before the length of the body is known, so it has to be sent in chunks.
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  // Three events were published, so the one that ends the poll is number 4.
  EXPECT_EQ(IDs(r), std::vector<int64_t>{last + 1});
  EXPECT_THAT(r.body, ::testing::HasSubstr("\"type\":\"DeviceConnected\""));
}

TEST_F(EventsTest, DiskStreamHasOnlyLocalChangesAndDoesNotTellTheSummaries) {
  StartWithEvents();
  Publish(2);
  Publish(2, events::LocalChangeDetected);
  Reply r = Get("/rest/events/disk?since=0");
  // The disk stream numbers its own events from 1, whatever the main stream has had before.
  EXPECT_EQ(IDs(r), (std::vector<int64_t>{1, 2}));
  EXPECT_THAT(r.body, ::testing::HasSubstr("LocalChangeDetected"));
  EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("StateChanged")));
  EXPECT_EQ(event_requests.load(), 0);
}

TEST_F(EventsTest, APollEndsSoonAfterItsClientGoes) {
  StartWithEvents();
  int64_t last = Publish(1);
  for (const char* path : {"/rest/events", "/rest/events/disk"}) {
    auto* sub = std::string(path) == "/rest/events" ? main_sub.get() : disk_sub.get();
    // A number far above the last event, so no event can end the poll and only the client's
    // leaving does.
    testutil::CurlRequest req("GET", std::string(path) + "?since=" + std::to_string(last + 100));
    // The client gives up after 300 ms and closes its connection, which is what the server has to
    // notice.
    req.timeout_ms = 300;
    Reply r = testutil::Curl(addr, req);
    EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << path;
    auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Back to 0 means that the inner Since returned, so the request thread is no longer held.
    EXPECT_TRUE(qm::testing::Eventually([&] { return sub->waiting.load() == 0; }, std::chrono::milliseconds(1000)))
        << path << ": the poll still waits";
    EXPECT_LE(std::chrono::steady_clock::now(), gone_by + std::chrono::milliseconds(50));
  }
}

TEST_F(EventsTest, StoppingTheServiceEndsWaitingPolls) {
  StartWithEvents();
  auto poll = std::async(std::launch::async, [&] { return Get("/rest/events?since=99999"); });
  // Stop must meet a poll that is already waiting; without this it could come before the request
  // does.
  ASSERT_TRUE(qm::testing::Eventually([&] { return main_sub->waiting.load() == 1; }));
  svc->Stop();
  // Joined here so that the serving loop has ended before the poll is checked.
  runner.join();
  // Just the end of the poll is checked, not its reply, since the server is going away.
  EXPECT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(main_sub->waiting.load(), 0);
}

}  // namespace
}  // namespace qm::api
