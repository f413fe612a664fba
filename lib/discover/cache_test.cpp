/*
 * Drives the caching multiplexer with scripted finders and, where age matters, a clock that moves
 * only when told to. Call counts show whether an answer came from the cache or from the finder,
 * which the returned addresses alone could not tell. The cases cover order and duplicates, how
 * long positive and negative answers last, the merged view, the error map, and finders that run as
 * services.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include "discover/discover.h"
#include "testing/ids.h"
#include "testing/wait.h"
#include "util/chan.h"

namespace qm::discover {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A finder that answers from a script; the last answer repeats.
class FakeFinder : public Finder {
 public:
  // With err set the answer is a failure, and cacheFor then says how long it is valid; without err
  // the addresses are returned, and an empty list is still a success.
  struct Answer {
    std::vector<std::string> addrs = {};
    std::optional<std::string> err = std::nullopt;
    std::optional<Clock::Duration> cacheFor = std::nullopt;
  };
  FakeFinder(std::string name, std::vector<Answer> script)
      : name_(std::move(name)), script_(script.begin(), script.end()) {}

  LookupResult Lookup(const DeviceID&) override {
    std::lock_guard lock(mu_);
    calls_++;
    // Copied before the pop, which would destroy the front element. The last answer is never
    // popped, so the script must start with at least one.
    Answer a = script_.front();
    if (script_.size() > 1) script_.pop_front();
    if (a.err) {
      if (a.cacheFor) return LookupResult(std::unexpect, LookupError(qm::Error(*a.err), *a.cacheFor));
      return std::unexpected(qm::Error(*a.err));
    }
    return a.addrs;
  }
  CacheMap Cache() override {
    std::lock_guard lock(mu_);
    return own_;
  }
  qm::Error Error() override { return err_; }
  std::string String() const override { return name_; }

  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void SetOwn(CacheMap m) {
    std::lock_guard lock(mu_);
    own_ = std::move(m);
  }
  // Read and written without the mutex, so a test sets it before the finder is shared with other
  // threads.
  qm::Error err_;

 private:
  std::mutex mu_;
  std::string name_;
  std::deque<Answer> script_;
  CacheMap own_;
  int calls_ = 0;
};

// A failed lookup is recorded as a test failure and turned into an empty list, so the caller can
// carry on with its own checks.
std::vector<std::string> lookup(CachingMux& mux, const DeviceID& id) {
  auto res = mux.Lookup(id);
  EXPECT_TRUE(res.has_value()) << "the cache never fails a lookup";
  return res ? *res : std::vector<std::string>{};
}

const DeviceID kDev = testing::Device(1);

TEST(CachingMux, WithoutFindersAnswersNothing) {
  FakeClock clock;
  auto mux = NewCachingMux(clock);
  EXPECT_THAT(lookup(*mux, kDev), IsEmpty());
  EXPECT_THAT(mux->Cache(), IsEmpty());
  EXPECT_THAT(mux->ChildErrors(), IsEmpty());
  EXPECT_EQ(mux->String(), "discovery cache");
}

TEST(CachingMux, OrdersByPriorityThenTextAndDropsRepeats) {
  FakeClock clock;
  auto mux = NewCachingMux(clock);
  // Added in an order that does not match the priorities.
  mux->Add(std::make_shared<FakeFinder>(
               "global", std::vector<FakeFinder::Answer>{{{"tcp://b:1", "tcp://a:1"}}}),
           5min, 1min, 2);
  mux->Add(std::make_shared<FakeFinder>(
               "v6", std::vector<FakeFinder::Answer>{{{"tcp://z:1", "tcp://a:1", "tcp://y:1"}}}),
           0s, 0s, 0);
  // tcp://a:1 keeps the place of its lowest priority; equal priorities sort by text.
  EXPECT_THAT(lookup(*mux, kDev),
              ElementsAre("tcp://a:1", "tcp://y:1", "tcp://z:1", "tcp://b:1"));
}

TEST(CachingMux, LargeDuplicateHeavyAnswerComesOutOnceEachInOrder) {
  // 200,000 addresses from two finders, of which 500 are distinct, most repeated at both
  // priorities: what a 1 MiB answer of repeats amounts to.
  std::vector<std::string> global, local;
  for (int i = 0; i < 100000; i++) {
    global.push_back("tcp://10.0." + std::to_string(i % 500 / 250) + "." + std::to_string(i % 250) +
                     ":22000");
    // 7 and 125 have no common factor, so the products run through all 125 remainders, in an order
    // that is not sorted.
    local.push_back("tcp://10.0.0." + std::to_string((i * 7) % 125) + ":22000");
  }
  FakeClock clock;
  auto mux = NewCachingMux(clock);
  mux->Add(std::make_shared<FakeFinder>("global", std::vector<FakeFinder::Answer>{{global}}), 5min,
           1min, 2);
  mux->Add(std::make_shared<FakeFinder>("local", std::vector<FakeFinder::Answer>{{local}}), 5min,
           1min, 0);

  std::vector<std::string> want;
  // First the local finder's 125 (10.0.0.0 to .124), byte-wise; then the global rest.
  std::set<std::string> first, rest;
  for (int i = 0; i < 125; i++) first.insert("tcp://10.0.0." + std::to_string(i) + ":22000");
  for (int i = 0; i < 500; i++) {
    std::string a =
        "tcp://10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":22000";
    // The local 125 addresses are also in the global answer but belong to the better priority, so
    // 375 remain for the second part.
    if (!first.contains(a)) rest.insert(a);
  }
  want.assign(first.begin(), first.end());
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(lookup(*mux, kDev), want);
  // The answer from the cache is the same.
  EXPECT_EQ(lookup(*mux, kDev), want);
}

// A finder added with 5 minutes and 1 minute, asked once, then again after `later`.
TEST(CachingMux, ReusesAnswersForTheirCacheTimes) {
  using A = FakeFinder::Answer;
  const A found{{"tcp://192.0.2.1:22000"}};
  const A failed{{}, "boom"};
  const A empty{{}};
  struct Case {
    const char* name;
    A first;
    Clock::Duration later;
    bool askedAgain;
  };
  // Each limit is tried just before and exactly at its end, because an answer whose age equals the
  // cache time is no longer reused. The 30-second failure shows that the finder's own period does
  // not undercut the 1 minute given to Add.
  const Case cases[] = {
      {"positive, 4 minutes later", found, 4min, false},
      {"positive, exactly 5 minutes later", found, 5min, true},
      {"positive, 6 minutes later", found, 6min, true},
      {"failure, 59 seconds later", failed, 59s, false},
      {"failure, 1 minute later", failed, 1min, true},
      {"empty answer counts as failure", empty, 59s, false},
      {"empty answer, 1 minute later", empty, 1min, true},
      {"failure valid 10 minutes, 9m59s later", A{{}, "busy", 10min}, 9min + 59s, false},
      {"failure valid 10 minutes, 10 minutes later", A{{}, "busy", 10min}, 10min, true},
      {"failure valid 30 s is still kept 1 minute", A{{}, "busy", 30s}, 59s, false},
      {"failure valid 30 s, 1 minute later", A{{}, "busy", 30s}, 1min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto mux = NewCachingMux(clock);
    // The second scripted answer is always the positive one, so a failure that is wrongly asked
    // again too early also shows up as a changed result.
    auto f = std::make_shared<FakeFinder>("f", std::vector<A>{c.first, found});
    mux->Add(f, 5min, 1min, 2);
    auto first = lookup(*mux, kDev);
    EXPECT_EQ(first, c.first.err ? std::vector<std::string>{} : c.first.addrs);
    clock.Advance(c.later);
    auto second = lookup(*mux, kDev);
    // The first lookup always reaches the finder, so 1 means the second was served from the cache.
    EXPECT_EQ(f->calls(), c.askedAgain ? 2 : 1);
    if (!c.askedAgain) {
      EXPECT_EQ(second, first);
    }
  }
}

TEST(CachingMux, StalePositiveAnswerIsGoneWhenTheRenewalFails) {
  FakeClock clock;
  auto mux = NewCachingMux(clock);
  auto f = std::make_shared<FakeFinder>(
      "f", std::vector<FakeFinder::Answer>{{{"tcp://192.0.2.1:22000"}}, {{}, "down"}});
  mux->Add(f, 5min, 1min, 2);
  EXPECT_THAT(lookup(*mux, kDev), ElementsAre("tcp://192.0.2.1:22000"));
  // Past the 5 minutes for positive answers, so the finder is asked again and takes its second
  // answer, the failure.
  clock.Advance(6min);
  EXPECT_THAT(lookup(*mux, kDev), IsEmpty());
  EXPECT_THAT(mux->Cache(), IsEmpty()) << "only positive records are shown";
}

TEST(CachingMux, UncachedFinderIsAskedEveryTimeAndItsOwnCacheStillCounts) {
  FakeClock clock;
  auto mux = NewCachingMux(clock);
  auto local = std::make_shared<FakeFinder>(
      "IPv4 local", std::vector<FakeFinder::Answer>{{{"tcp://10.0.0.2:22000"}}, {{}}});
  // With both times at 0 even an answer of the same instant is not reused, so three lookups make
  // three calls although the clock stands still.
  mux->Add(local, 0s, 0s, 1);
  EXPECT_THAT(lookup(*mux, kDev), ElementsAre("tcp://10.0.0.2:22000"));
  ASSERT_TRUE(mux->Cache().contains(kDev));
  EXPECT_THAT(lookup(*mux, kDev), IsEmpty());
  EXPECT_THAT(lookup(*mux, kDev), IsEmpty());
  EXPECT_EQ(local->calls(), 3);
  EXPECT_FALSE(mux->Cache().contains(kDev)) << "the record turned negative";

  CacheEntry heard;
  heard.Addresses = {"tcp://10.0.0.2:22000"};
  heard.found = true;
  heard.when = clock.Now();
  // The multiplexer's own record is negative by now, so the address below can only come from the
  // finder's Cache().
  local->SetOwn({{kDev, heard}});
  auto view = mux->Cache();
  ASSERT_TRUE(view.contains(kDev)) << "the finder's own record keeps the device shown";
  EXPECT_THAT(view[kDev].Addresses, ElementsAre("tcp://10.0.0.2:22000"));
}

TEST(CachingMux, CacheIsTheSortedUnionWithTheLatestTime) {
  FakeClock clock;
  auto mux = NewCachingMux(clock);
  auto a = std::make_shared<FakeFinder>(
      "a", std::vector<FakeFinder::Answer>{{{"tcp://b:2", " tcp://a:1"}}});
  auto b = std::make_shared<FakeFinder>(
      "b", std::vector<FakeFinder::Answer>{{{"tcp://b:2", "tcp://c:3"}}});
  mux->Add(a, 10min, 1min, 2);
  mux->Add(b, 5min, 1min, 2);
  (void)lookup(*mux, kDev);  // both answer now
  // At 6 minutes the answer of a (10 minutes) is still good and that of b (5 minutes) is not. The
  // two records then carry different times, and the view must show the later one.
  clock.Advance(6min);
  (void)lookup(*mux, kDev);  // only b is asked again
  ASSERT_EQ(a->calls(), 1);
  ASSERT_EQ(b->calls(), 2);
  auto view = mux->Cache();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_THAT(view[kDev].Addresses, ElementsAre("tcp://a:1", "tcp://b:2", "tcp://c:3"));
  EXPECT_EQ(view[kDev].when, clock.Now());
  EXPECT_FALSE(view[kDev].found) << "only addresses and time are carried";
}

TEST(CachingMux, ChildErrorsNameEachFinder) {
  FakeClock clock;
  auto mux = NewCachingMux(clock);
  auto global = std::make_shared<FakeFinder>("global@https://disco.example/v2/",
                                             std::vector<FakeFinder::Answer>{{}});
  auto local = std::make_shared<FakeFinder>("IPv4 local", std::vector<FakeFinder::Answer>{{}});
  // Set before Add; the multiplexer reads it only when the error map is asked for.
  local->err_ = qm::Error("listen udp4 :21027: address already in use");
  mux->Add(global, 5min, 1min, 2);
  mux->Add(local, 0s, 0s, 1);
  auto errs = mux->ChildErrors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_FALSE(errs["global@https://disco.example/v2/"]);
  EXPECT_EQ(errs["IPv4 local"].message(), "listen udp4 :21027: address already in use");
}

// A finder that is a service runs under the cache's supervisor, also when added later.
class ServiceFinder final : public FinderService {
 public:
  LookupResult Lookup(const DeviceID&) override { return std::vector<std::string>{}; }
  CacheMap Cache() override { return {}; }
  qm::Error Error() override { return {}; }
  std::string String() const override { return "svc"; }
  void Serve() override {
    serving = true;
    stop.Recv();
    serving = false;
  }
  void Stop() override { stop.TrySend(1); }
  std::atomic<bool> serving{false};
  // Room for one value, so a Stop that comes before Serve waits in Recv is kept rather than lost.
  Chan<int> stop{1};
};

TEST(CachingMux, RunsFindersThatAreServices) {
  auto mux = NewCachingMux();
  // Serve blocks until Stop, so it needs its own thread. Add runs beside it and may come before or
  // after the supervisor has started; the finder must be running in the end either way.
  std::thread serving([&] { mux->Serve(); });
  auto svc = std::make_shared<ServiceFinder>();
  mux->Add(svc, 0s, 0s, 0);
  EXPECT_TRUE(testing::Eventually([&] { return svc->serving.load(); }));
  mux->Stop();
  // Returns only when the supervisor's Serve has ended, so the check that follows also shows that
  // the finder was stopped with it.
  serving.join();
  EXPECT_FALSE(svc->serving.load());
}

}  // namespace
}  // namespace qm::discover
