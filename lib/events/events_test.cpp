/*
 * Follows events from Log through a subscription's queue or ring to the reader, checking names,
 * numbering and JSON on the way. Tests that publish build their own bus with NewLogger, so both
 * counters start at 1 and exact numbers can be expected. Log delivers in the calling thread: once
 * it returns, a Poll with a zero time-out finds what was queued. Blocking is shown by a future
 * still pending after 20 ms, then released by a publish, a stop request or a removal.
 */
#include "events/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "logger/logger.h"

namespace qm::events {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<int64_t> IDs(const std::vector<Event>& evs) {
  std::vector<int64_t> out;
  for (const auto& e : evs) out.push_back(e.SubscriptionID);
  return out;
}

TEST(EventTypeTest, NamesAndValues) {
  const std::pair<int64_t, std::string_view> table[] = {
      {0x1, "Ping"},
      {0x2, "Starting"},
      {0x4, "StartupComplete"},
      {0x8, "DeviceDiscovered"},
      {0x10, "DeviceConnected"},
      {0x20, "DeviceDisconnected"},
      {0x40, "DeviceRejected"},
      {0x80, "DevicePaused"},
      {0x100, "DeviceResumed"},
      {0x200, "LocalChangeDetected"},
      {0x400, "LocalIndexUpdated"},
      {0x800, "RemoteIndexUpdated"},
      {0x1000, "ItemStarted"},
      {0x2000, "ItemFinished"},
      {0x4000, "StateChanged"},
      {0x8000, "FolderRejected"},
      {0x10000, "ConfigSaved"},
      {0x20000, "DownloadProgress"},
      {0x40000, "RemoteDownloadProgress"},
      {0x80000, "FolderSummary"},
      {0x100000, "FolderCompletion"},
      {0x200000, "FolderErrors"},
      {0x400000, "FolderScanProgress"},
      {0x800000, "ListenAddressesChanged"},
      {0x1000000, "LoginAttempt"},
  };
  // Collects every bit of the table; comparing it with AllEvents afterwards catches a type that is
  // in the mask but not here, or the reverse.
  int64_t all = 0;
  for (const auto& [value, name] : table) {
    EXPECT_EQ(String(static_cast<EventType>(value)), name);
    // Goes through the to_json overload for EventType; without it the enum would be written as a
    // number.
    nlohmann::ordered_json j = static_cast<EventType>(value);
    EXPECT_EQ(j, name);
    all |= value;
  }
  EXPECT_EQ(all, AllEvents);
  EXPECT_EQ(AllEvents, 0x1ffffff);
  EXPECT_EQ(String(Ping | Starting), "Unknown");
  EXPECT_EQ(String(static_cast<EventType>(0)), "Unknown");
  EXPECT_EQ(String(AllEvents), "Unknown");
  EXPECT_EQ(String(static_cast<EventType>(0x2000000)), "Unknown");
  // The complement stays inside AllEvents: 0x1ffffff without 0x200 leaves 0x1fffdff, with no
  // higher bits set.
  EXPECT_EQ(AllEvents & ~LocalChangeDetected, 0x1fffdff);
}

TEST(BusTest, GlobalAndSubscriptionNumbering) {
  auto bus = NewLogger();
  bus->Log(Ping);  // before anyone listens: global 1
  auto rest = bus->Subscribe(AllEvents & ~LocalChangeDetected);
  auto changes = bus->Subscribe(LocalChangeDetected);
  // These three get global numbers 2, 3 and 4, while each subscription counts only what its mask
  // lets through: changes sees 2 and 4 as its 1 and 2, rest sees 3 as its 1.
  bus->Log(LocalChangeDetected, {{"folder", "f"}});
  bus->Log(StateChanged, {{"folder", "f"}, {"to", "idle"}});
  bus->Log(LocalChangeDetected);

  auto a = rest->Poll(milliseconds(0));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Type, StateChanged);
  EXPECT_EQ(a->SubscriptionID, 1);  // a new subscription starts at 1
  EXPECT_EQ(a->GlobalID, 3);
  EXPECT_EQ(a->Data["to"], "idle");
  EXPECT_EQ(rest->C().Len(), 0u);  // it never saw LocalChangeDetected

  auto c1 = changes->Poll(milliseconds(0));
  auto c2 = changes->Poll(milliseconds(0));
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->SubscriptionID, 1);
  EXPECT_EQ(c1->GlobalID, 2);
  EXPECT_EQ(c2->SubscriptionID, 2);
  EXPECT_EQ(c2->GlobalID, 4);
  EXPECT_EQ(c2->Type, LocalChangeDetected);
  EXPECT_LE(c1->Time, c2->Time);
}

TEST(BusTest, EveryMatchingSubscriptionGetsTheWholePayload) {
  // The payload is handed over to one subscription and copied for the others: each must see
  // it whole, whichever position it has and whether or not a later one matches.
  auto bus = NewLogger();
  auto first = bus->Subscribe(ItemStarted | ItemFinished);
  auto other = bus->Subscribe(StateChanged);
  auto last = bus->Subscribe(ItemStarted);
  const Data payload = {{"folder", "f"}, {"item", "a/b"}, {"list", {1, 2, 3}}};
  // Here first gets a copy and last the original. For the ItemFinished below, first is itself the
  // last match and gets the original, so both ways of delivery are compared with payload.
  bus->Log(ItemStarted, payload);
  bus->Log(ItemFinished, payload);  // only the first subscription matches
  for (auto* sub : {&first, &first, &last}) {
    auto e = (*sub)->Poll(milliseconds(0));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Data, payload) << String(e->Type);
  }
  EXPECT_EQ(other->C().Len(), 0u);
  EXPECT_EQ(last->C().Len(), 0u);
}

TEST(BusTest, FullQueueMissesEventsButUsesTheirNumbers) {
  auto bus = NewLogger();
  auto sub = bus->Subscribe(ItemStarted);
  // The queue takes numbers 1 to 64; 65 to 70 are assigned and dropped, as nothing reads
  // meanwhile.
  for (int i = 0; i < 70; i++) bus->Log(ItemStarted, {{"n", i}});
  std::vector<Event> got;
  while (auto e = sub->C().TryRecv()) got.push_back(*e);
  ASSERT_EQ(got.size(), 64u);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(got[i].SubscriptionID, i + 1);
    EXPECT_EQ(got[i].Data["n"], i);
  }
  // The drained queue has room again, and the counter carried on through the six drops, hence 71.
  // The subscription was there from the start and takes every event published, so the global
  // number agrees.
  bus->Log(ItemStarted);
  auto next = sub->Poll(milliseconds(100));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->SubscriptionID, 71);
  EXPECT_EQ(next->GlobalID, 71);
}

TEST(BusTest, PollTimesOutAndKeepsWorking) {
  auto bus = NewLogger();
  auto sub = bus->Subscribe(AllEvents);
  auto start = std::chrono::steady_clock::now();
  auto r = sub->Poll(milliseconds(10));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  EXPECT_EQ(r.error().message(), "timeout");
  EXPECT_GE(took, milliseconds(10));
  EXPECT_LT(took, milliseconds(5000));

  // May publish before or during the Poll below; a queued event and one that ends the wait are
  // both acceptable. Being declared after bus, the thread is joined before bus is destroyed.
  std::jthread later([&] { bus->Log(Starting); });
  auto e = sub->Poll(milliseconds(5000));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, Starting);
}

TEST(BusTest, UnsubscribeDrainsThenReportsClosed) {
  auto bus = NewLogger();
  auto a = bus->Subscribe(AllEvents);
  auto b = bus->Subscribe(Ping);
  auto c = bus->Subscribe(AllEvents);
  bus->Log(Ping);
  bus->Log(Starting);
  // Removal moves the last entry, c, into the slot of a together with its counter. The next
  // numbers are then 2 for b and 3 for c, which the Ping below must use.
  bus->Unsubscribe(a);
  bus->Unsubscribe(a);  // no effect
  bus->Log(Ping);       // after the swap-removal b and c keep their own numbers

  auto p1 = a->Poll(milliseconds(0));
  auto p2 = a->Poll(milliseconds(0));
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->GlobalID, 1);
  EXPECT_EQ(p2->GlobalID, 2);
  for (int i = 0; i < 2; i++) {
    auto closed = a->Poll(milliseconds(1000));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(ErrClosed));
    EXPECT_EQ(closed.error().message(), "closed");
  }

  std::vector<int64_t> b_ids, c_ids;
  while (auto e = b->C().TryRecv()) b_ids.push_back(e->SubscriptionID);
  while (auto e = c->C().TryRecv()) c_ids.push_back(e->SubscriptionID);
  EXPECT_THAT(b_ids, ElementsAre(1, 2));
  EXPECT_THAT(c_ids, ElementsAre(1, 2, 3));
}

TEST(BusTest, ConcurrentPublishersKeepOneOrder) {
  auto bus = NewLogger();
  auto all = bus->Subscribe(AllEvents);
  auto some = bus->Subscribe(ItemFinished);
  constexpr int kThreads = 8, kEach = 100;
  std::vector<Event> all_got, some_got;
  std::jthread reader([&] {
    // Reads until both publishers' last events could have been delivered.
    while (true) {
      // The time-out is a second way out, for the case where both the last numbered event and the
      // closing Ping found the queue full.
      auto e = all->Poll(milliseconds(2000));
      if (!e) break;
      all_got.push_back(*e);
      if (e->GlobalID >= kThreads * kEach) break;
    }
  });
  {
    std::vector<std::jthread> pubs;
    for (int t = 0; t < kThreads; t++) {
      pubs.emplace_back([&, t] {
        // Odd rounds publish ItemFinished, 50 per thread, which makes 400 over the eight threads
        // for some.
        for (int i = 0; i < kEach; i++) bus->Log(i % 2 ? ItemFinished : ItemStarted, {{"t", t}});
      });
    }
  }
  bus->Log(Ping);  // makes sure the reader ends even if the last event was dropped
  reader.join();
  while (auto e = some->C().TryRecv()) some_got.push_back(*e);

  ASSERT_FALSE(all_got.empty());
  for (size_t i = 0; i < all_got.size(); i++) {
    // Subscribed before any event, so its numbers are the global ones, gaps where it missed.
    EXPECT_EQ(all_got[i].SubscriptionID, all_got[i].GlobalID);
    if (i > 0) {
      // Log numbers and delivers under one lock, so order in the queue follows the numbers; drops
      // leave gaps, hence greater rather than plus one.
      EXPECT_GT(all_got[i].GlobalID, all_got[i - 1].GlobalID);
    }
  }
  ASSERT_EQ(some_got.size(), 64u);  // never read: it holds the first 64 of its 400
  for (size_t i = 0; i < some_got.size(); i++) {
    EXPECT_EQ(some_got[i].SubscriptionID, static_cast<int64_t>(i) + 1);
    EXPECT_EQ(some_got[i].Type, ItemFinished);
    if (i > 0) {
      EXPECT_GT(some_got[i].GlobalID, some_got[i - 1].GlobalID);
    }
  }
}

TEST(BufferedTest, RingAnswersSinceAndBlocksForNewer) {
  auto bus = NewLogger();
  auto sub = bus->Subscribe(AllEvents);
  auto buf = NewBufferedSubscription(sub, 3);
  // The three slots end up holding 4, 5 and 3, with slot 2 the next to be written. Since starts
  // there and wraps round, which gives 3, 4, 5; numbers 1 and 2 are overwritten.
  for (int i = 0; i < 5; i++) bus->Log(Ping);
  EXPECT_THAT(IDs(buf->Since(4)), ElementsAre(5));  // waits for the fifth to be stored
  EXPECT_THAT(IDs(buf->Since(0)), ElementsAre(3, 4, 5));
  EXPECT_THAT(IDs(buf->Since(2)), ElementsAre(3, 4, 5));

  std::vector<Event> start = {Event{}};
  auto pending = std::async(std::launch::async, [&] { return buf->Since(5, start); });
  EXPECT_EQ(pending.wait_for(milliseconds(20)), std::future_status::timeout);
  bus->Log(Starting);
  auto got = pending.get();
  ASSERT_EQ(got.size(), 2u);  // appended to the given list
  EXPECT_EQ(got[1].SubscriptionID, 6);
  EXPECT_EQ(got[1].Type, Starting);
}

TEST(BufferedTest, EveryWaiterWakes) {
  auto bus = NewLogger();
  auto buf = NewBufferedSubscription(bus->Subscribe(AllEvents), 10);
  std::vector<std::future<std::vector<Event>>> waiters;
  for (int i = 0; i < 4; i++) {
    waiters.push_back(std::async(std::launch::async, [&] { return buf->Since(0); }));
  }
  // A waiter that is late still passes, because Since tests the ring's newest number before it
  // sleeps; those already asleep need notify_all, since a single wake-up would leave others
  // waiting.
  bus->Log(Ping);
  for (auto& w : waiters) EXPECT_THAT(IDs(w.get()), ElementsAre(1));
}

TEST(BufferedTest, NegativeSinceSkipsEmptySlots) {
  auto bus = NewLogger();
  auto buf = NewBufferedSubscription(bus->Subscribe(AllEvents), 5);
  bus->Log(Ping);
  bus->Log(Ping);
  EXPECT_THAT(IDs(buf->Since(1)), ElementsAre(2));
  // Three of the five slots are still null. The number 0 of a default event would exceed -1, so
  // the ring must skip them for being empty, not by number.
  EXPECT_THAT(IDs(buf->Since(-1)), ElementsAre(1, 2));
}

TEST(BufferedTest, StopTokenAndUnsubscribeEndTheWait) {
  auto bus = NewLogger();
  auto sub = bus->Subscribe(AllEvents);
  auto buf = NewBufferedSubscription(sub, 5);

  std::stop_source client;
  auto gone = std::async(std::launch::async, [&] { return buf->Since(0, {}, client.get_token()); });
  EXPECT_EQ(gone.wait_for(milliseconds(20)), std::future_status::timeout);
  client.request_stop();  // the HTTP client went away
  EXPECT_THAT(gone.get(), IsEmpty());

  bus->Log(Ping);
  auto waiting = std::async(std::launch::async, [&] { return buf->Since(1); });
  EXPECT_EQ(waiting.wait_for(milliseconds(20)), std::future_status::timeout);
  bus->Unsubscribe(sub);
  EXPECT_THAT(waiting.get(), IsEmpty());
  // Once the subscription is gone nothing waits; what the ring holds is still answered.
  EXPECT_THAT(IDs(buf->Since(0)), ElementsAre(1));
  // Number 7 was never reached; without the ended flag this call would block for good.
  EXPECT_THAT(buf->Since(7), IsEmpty());
}

// The ring is filled as events are published, so a burst longer than a subscription's queue
// loses nothing the ring has room for, and events queued before the ring existed come first.
TEST(BufferedTest, KeepsQueuedEventsThenWholeBursts) {
  auto bus = NewLogger();
  auto sub = bus->Subscribe(ItemStarted | ItemFinished);
  bus->Log(ItemStarted, {{"n", 1}});
  bus->Log(ItemFinished, {{"n", 2}});
  bus->Log(Ping);  // not in the mask: no number of this subscription
  // Creating the ring drains the two queued events into it first. The burst of 192 is three times
  // the queue's capacity and would lose events there, but with 1000 slots all 194 stay.
  auto buf = NewBufferedSubscription(sub, 1000);
  constexpr int kBurst = 3 * static_cast<int>(Subscription::kQueueSize);
  for (int i = 0; i < kBurst; i++) bus->Log(ItemStarted, {{"n", i + 3}});

  auto got = buf->Since(0);
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst + 2));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].SubscriptionID, static_cast<int64_t>(i + 1));
    EXPECT_EQ(got[i].Data["n"], static_cast<int>(i + 1));
  }
  EXPECT_EQ(got[1].Type, ItemFinished);
  EXPECT_EQ(got[2].GlobalID, 4);  // the Ping used up global number 3
}

// A ring made for a subscription that is already removed answers what was queued and never
// waits; a ring that goes away hands its subscription back to the queue.
TEST(BufferedTest, RemovedSubscriptionAndRingGoingAway) {
  auto bus = NewLogger();
  auto gone = bus->Subscribe(AllEvents);
  bus->Log(Ping);
  bus->Unsubscribe(gone);
  // Attaching moves the queued Ping into the ring and then signals the end at once, so the
  // Since(1) below returns rather than waits.
  auto late = NewBufferedSubscription(gone, 4);
  EXPECT_THAT(IDs(late->Since(0)), ElementsAre(1));
  EXPECT_THAT(late->Since(1), IsEmpty());

  auto sub = bus->Subscribe(AllEvents);
  {
    // While the ring lives, the Ping goes into it and not into the queue. That is why the Poll
    // after this block meets number 2 first; the counter belongs to the bus and continues.
    auto buf = NewBufferedSubscription(sub, 4);
    bus->Log(Ping);
    EXPECT_THAT(IDs(buf->Since(0)), ElementsAre(1));
  }
  bus->Log(Starting);  // must not reach the destroyed ring
  auto e = sub->Poll(milliseconds(1000));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->SubscriptionID, 2);
  EXPECT_EQ(e->Type, Starting);
}

// Readers copying the ring while publishers fill it see every event in order, once, with no
// gap while the ring still holds it.
TEST(BufferedTest, ReadersFollowConcurrentPublishers) {
  auto bus = NewLogger();
  auto buf = NewBufferedSubscription(bus->Subscribe(AllEvents), 1000);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::future<std::vector<int64_t>>> readers;
  for (int r = 0; r < 2; r++) {
    readers.push_back(std::async(std::launch::async, [&] {
      std::vector<int64_t> seen;
      int64_t last = 0;
      while (last < kThreads * kEach) {
        // The range is evaluated once, so changing last inside the loop does not disturb it; last
        // only sets where the next call continues, which keeps events from being repeated or
        // skipped.
        for (const auto& ev : buf->Since(last)) {
          seen.push_back(ev.SubscriptionID);
          last = ev.SubscriptionID;
        }
      }
      return seen;
    }));
  }
  {
    std::vector<std::jthread> pubs;
    for (int t = 0; t < kThreads; t++) {
      pubs.emplace_back([&] {
        for (int i = 0; i < kEach; i++) bus->Log(ItemStarted, {{"i", i}});
      });
    }
  }
  std::vector<int64_t> want(kThreads * kEach);
  for (size_t i = 0; i < want.size(); i++) want[i] = static_cast<int64_t>(i + 1);
  for (auto& r : readers) EXPECT_EQ(r.get(), want);
}

TEST(EventJSONTest, FieldOrderTypeNameAndNullData) {
  Event ping;
  ping.SubscriptionID = 3;
  ping.GlobalID = 17;
  // A whole number of seconds, because the pattern below leaves no room for a fraction.
  ping.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1704207845));
  ping.Type = Ping;
  std::string text = nlohmann::ordered_json(ping).dump();
  // Matches the whole text, and so the member order as well. Clock time and offset are matched by
  // shape, because the time is written with the local offset.
  EXPECT_THAT(text,
              ::testing::MatchesRegex(
                  R"re(\{"id":3,"globalID":17,"time":"2024-01-0[12]T[0-9:]+(Z|[+-][0-9:]+)",)re"
                  R"re("type":"Ping","data":null\})re"));

  Event item;
  item.Type = ItemFinished;
  item.Data = {{"folder", "f"},
               {"item", "a"},
               {"error", Error(qm::Error("disk full"))},
               {"type", "file"},
               {"action", "update"}};
  nlohmann::ordered_json j = item;
  EXPECT_EQ(j["data"].dump(),
            R"({"folder":"f","item":"a","error":"disk full","type":"file","action":"update"})");
  item.Data["error"] = Error(qm::Error());
  EXPECT_TRUE(nlohmann::ordered_json(item)["data"]["error"].is_null());
  EXPECT_EQ(Error(qm::Error()), std::nullopt);
}

TEST(BusDebugTest, DebugLineNamesTypeAndNumberOnly) {
  // The handler outlives the test, so it owns what it collects.
  auto lines = std::make_shared<std::vector<std::string>>();
  logger::DefaultLogger().AddHandler(logger::LevelDebug,
                                     [lines](logger::LogLevel, const std::string& m) {
                                       // The handler stays registered after the test, so the cap
                                       // keeps the list from growing without end.
                                       if (lines->size() < 100) lines->push_back(m);
                                     });
  logger::DefaultLogger().SetDebug("events", true);
  auto bus = NewLogger();
  auto sub = bus->Subscribe(Ping | ConfigSaved);
  // The debug line is written before the counter goes up, hence log 0, and shows no payload. The
  // subscribe line says Unknown because the mask joins two types.
  bus->Log(ConfigSaved, {{"gui", {{"apiKey", "s3cr3t"}}}});
  (void)sub->Poll(milliseconds(0));
  logger::DefaultLogger().SetDebug("events", false);
  bus->Log(Ping);
  EXPECT_THAT(*lines, ElementsAre("subscribe Unknown", "log 0 ConfigSaved", "poll 0s"));
}

}  // namespace
}  // namespace qm::events
