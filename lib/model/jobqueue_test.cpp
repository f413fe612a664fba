/*
 * Exercises the queue through its public methods and reads the result back through Jobs, whose two
 * lists the helpers below split apart. The tests compare whole lists, so an entry lost, doubled or
 * moved by mistake shows up as well as a wrong head. Several use duplicate names, arranged so that
 * acting on the wrong occurrence gives a different list. No threads are involved; locking is not
 * what is tested here.
 */
#include "model/jobqueue.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm::model {
namespace {

using Strings = std::vector<std::string>;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

Strings Queued(const jobQueue& q) { return q.Jobs().second; }
Strings InProgress(const jobQueue& q) { return q.Jobs().first; }

TEST(JobQueue, PopAndBringToFrontKeepTheOtherEntriesInOrder) {
  jobQueue q;
  for (const char* n : {"a", "b", "c"}) q.Push(n, 0, {});
  q.BringToFront("c");
  EXPECT_EQ(Queued(q), (Strings{"c", "a", "b"}));
  auto [name, ok] = q.Pop();
  EXPECT_TRUE(ok);
  EXPECT_EQ(name, "c");
  EXPECT_EQ(InProgress(q), Strings{"c"});
  EXPECT_EQ(Queued(q), (Strings{"a", "b"}));
}

TEST(JobQueue, OperationsThatChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(jobQueue&)> op;
  };
  const std::vector<Case> cases = {
      {"bring the head to front", [](jobQueue& q) { q.BringToFront("x"); }},
      {"bring a name only in progress", [](jobQueue& q) { q.BringToFront("p"); }},
      {"bring an unknown name", [](jobQueue& q) { q.BringToFront("nope"); }},
      {"done of a name never popped", [](jobQueue& q) { q.Done("y"); }},
      {"done of an unknown name", [](jobQueue& q) { q.Done("nope"); }},
  };
  for (const auto& c : cases) {
    jobQueue q;
    q.Push("p", 0, {});
    // Popped before x and y are pushed, so that p is only in progress while x and y are only
    // queued. Each case then aims at a name its operation does not search for, cannot find, or
    // finds already at the head.
    q.Pop();
    q.Push("x", 0, {});
    q.Push("y", 0, {});
    c.op(q);
    EXPECT_EQ(InProgress(q), Strings{"p"}) << c.what;
    EXPECT_EQ(Queued(q), (Strings{"x", "y"})) << c.what;
  }
}

TEST(JobQueue, EmptyQueue) {
  jobQueue q;
  EXPECT_EQ(q.Pop(), std::make_pair(std::string(), false));
  // With no entries the random generator must not be called, since it needs a positive range.
  q.Shuffle();
  q.SortSmallestFirst();
  auto [progress, queued] = q.Jobs();
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(queued.empty());
}

TEST(JobQueue, DoneRemovesTheEarlierOfTwoPoppedDuplicates) {
  jobQueue p;
  for (const char* n : {"x", "d", "y", "d"}) p.Push(n, 0, {});
  for (int i = 0; i < 4; i++) p.Pop();
  // The list was x, d, y, d. Removing the later d would leave x, d, y instead.
  p.Done("d");
  EXPECT_EQ(InProgress(p), (Strings{"x", "y", "d"}));
}

TEST(JobQueue, BringToFrontMovesOnlyTheFirstDuplicate) {
  jobQueue q;
  for (const char* n : {"a", "d", "b", "d"}) q.Push(n, 0, {});
  // Moving the second d would give d, a, d, b, so the expected list tells the two apart.
  q.BringToFront("d");
  EXPECT_EQ(Queued(q), (Strings{"d", "a", "b", "d"}));
}

TEST(JobQueue, JobsHandsOutCopies) {
  jobQueue q;
  q.Push("a", 0, {});
  auto [progress, queued] = q.Jobs();
  // Changes the copy, and the pop below changes the queue; neither may show in the other.
  queued[0] = "changed";
  q.Pop();
  EXPECT_EQ(queued, Strings{"changed"});
  EXPECT_EQ(InProgress(q), Strings{"a"});
}

TEST(JobQueue, Sorts) {
  // Sizes and times rank the entries differently: by size one, three, five; by time three, five,
  // one. A sort on the wrong field therefore fails.
  const auto t0 = system_clock::time_point{} + std::chrono::seconds(1000);
  jobQueue q;
  q.Push("five", 5, t0 + nanoseconds(1));
  q.Push("one", 1, t0 + nanoseconds(2));
  q.Push("three", 3, t0);
  q.SortLargestFirst();
  EXPECT_EQ(Queued(q), (Strings{"five", "three", "one"}));
  q.SortSmallestFirst();
  EXPECT_EQ(Queued(q), (Strings{"one", "three", "five"}));
  // One nanosecond apart is enough to order them.
  q.SortOldestFirst();
  EXPECT_EQ(Queued(q), (Strings{"three", "five", "one"}));
  q.SortNewestFirst();
  EXPECT_EQ(Queued(q), (Strings{"one", "five", "three"}));
}

TEST(JobQueue, ShuffleKeepsEveryEntryAndReorders) {
  jobQueue q;
  Strings names;
  for (int i = 0; i < 50; i++) {
    names.push_back("f" + std::to_string(i));
    q.Push(names.back(), i, {});
  }
  q.Shuffle();
  Strings got = Queued(q);
  // Fifty entries make an unchanged order extremely unlikely, and the generator's fixed seed means
  // the same earlier draws give the same result again.
  EXPECT_NE(got, names);
  // Sorting both lists removes the order from the comparison, leaving only whether each name is
  // still there exactly once.
  std::sort(got.begin(), got.end());
  Strings want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  jobQueue one;
  one.Push("only", 0, {});
  // With one entry the only possible draw is 0, so the entry is swapped with itself.
  one.Shuffle();
  EXPECT_EQ(Queued(one), Strings{"only"});
}

}  // namespace
}  // namespace qm::model
