#include "util/chan.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, RendezvousSendWaitsForReceiver) {
  Chan<int> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver is waiting, so nothing may be accepted";
  EXPECT_EQ(ch.Len(), 0u);

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ch.Send(7);
    sent = true;
  });
  // The sender has nobody to hand the value to; give it time to (wrongly) return.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, RendezvousNeverRunsAheadOfReceivers) {
  // Every completed Send must be matched by a receive that had already started: a queue
  // disguised as a rendezvous lets the producer run ahead and fails this.
  Chan<int> ch;
  constexpr int kCount = 2000;
  std::atomic<int> receives_started{0};
  std::atomic<int> violations{0};
  std::jthread producer([&] {
    for (int i = 0; i < kCount; i++) {
      ch.Send(i);
      if (i + 1 > receives_started.load()) violations++;
    }
  });
  for (int i = 0; i < kCount; i++) {
    receives_started++;
    ASSERT_EQ(ch.Recv(), i);
  }
  producer.join();
  EXPECT_EQ(violations.load(), 0);
}

TEST(ChanTest, TrySendHandsToWaitingReceiver) {
  Chan<std::string> ch;
  std::optional<std::string> got;
  std::jthread receiver([&] { got = ch.Recv(); });
  while (!ch.TrySend("hello")) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, "hello");
}

TEST(ChanTest, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(99));
  EXPECT_EQ(ch.Len(), 2u);

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ch.Send(3);  // waits for room
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 1);  // frees a place; the blocked value moves in behind 2
  sender.join();
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ch.Send(std::make_unique<int>(5));
  auto v = ch.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 5);
}

TEST(ChanTest, CopiesShareTheChannel) {
  Chan<int> a(1);
  Chan<int> b = a;
  EXPECT_TRUE(a == b);
  b.Send(4);
  EXPECT_EQ(a.Recv(), 4);
  EXPECT_FALSE(a == Chan<int>(1));
}

TEST(ChanTest, DefaultIsRendezvousAlsoInAggregates) {
  // Records that hold channels are value-initialized with {}, which needs an implicit
  // default constructor.
  struct Options {
    int workers = 1;
    Chan<std::monostate> cancel;
  };
  Options opts{};
  EXPECT_EQ(opts.cancel.Cap(), 0u);
  Options copy = opts;
  EXPECT_TRUE(copy.cancel == opts.cancel);
}

TEST(ChanTest, CloseDrainsBufferedValuesThenReportsClosed) {
  Chan<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  bool closed = true;
  EXPECT_EQ(ch.TryRecv(&closed), 1);
  EXPECT_FALSE(closed);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);

  Chan<int> open(1);
  EXPECT_EQ(open.TryRecv(&closed), std::nullopt);
  EXPECT_FALSE(closed) << "empty is not closed";
}

TEST(ChanTest, CloseWakesEveryBlockedReceiver) {
  Chan<std::monostate> stop;
  std::atomic<int> woken{0};
  std::vector<std::jthread> receivers;
  for (int i = 0; i < 4; i++) {
    receivers.emplace_back([&] {
      if (!stop.Recv().has_value()) woken++;
    });
  }
  stop.Close();
  receivers.clear();  // joins
  EXPECT_EQ(woken.load(), 4);
}

TEST(ChanTest, SendOnClosedChannelPanics) {
  Chan<int> ch(1);
  ch.Close();
  EXPECT_THROW(ch.Send(1), PanicError);
  EXPECT_THROW(ch.TrySend(1), PanicError);
  EXPECT_THROW(ch.Close(), PanicError);
  EXPECT_THROW(Select({Send(ch, 1)}), PanicError);
  Chan<int> other;
  EXPECT_THROW(Select({Recv(other), Send(ch, 1)}), PanicError);
  // The panics left no channel locked.
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_FALSE(other.TrySend(1));
}

TEST(ChanTest, CloseMakesBlockedSenderPanic) {
  for (size_t cap : {0u, 1u}) {
    Chan<int> ch(cap);
    if (cap == 1) ch.Send(0);  // fill it so the next send blocks
    std::atomic<bool> panicked{false};
    std::jthread sender([&] {
      try {
        ch.Send(1);
      } catch (const PanicError&) {
        panicked = true;
      }
    });
    // Close only once the sender is really blocked, or it would panic on the fast path and
    // prove nothing about waking.
    std::this_thread::sleep_for(20ms);
    ch.Close();
    sender.join();
    EXPECT_TRUE(panicked.load()) << "cap " << cap;
  }
}

TEST(SelectTest, ChoosesFairlyAmongReadyCases) {
  Chan<int> a(1), b(1);
  a.Send(0);
  b.Send(0);
  int count[2] = {0, 0};
  constexpr int kRounds = 4000;
  for (int i = 0; i < kRounds; i++) {
    size_t chosen = Select({
        Recv(a, [&](std::optional<int>) { a.Send(0); }),
        Recv(b, [&](std::optional<int>) { b.Send(0); }),
    });
    ASSERT_LT(chosen, 2u);
    count[chosen]++;
  }
  // A fair choice gives 2000 each; 1700 is more than 9 standard deviations away.
  EXPECT_GT(count[0], 1700);
  EXPECT_GT(count[1], 1700);
}

TEST(SelectTest, PassedDeadlineCompetesWithReadyChannel) {
  Chan<int> a(1);
  int timeouts = 0;
  for (int i = 0; i < 200; i++) {
    a.TrySend(0);
    if (Select({Recv(a), Deadline(std::chrono::steady_clock::now() - 1s)}) == 1) timeouts++;
  }
  EXPECT_GT(timeouts, 40);
  EXPECT_LT(timeouts, 160);
}

TEST(SelectTest, DefaultOnlyWhenNothingIsReady) {
  Chan<int> a(1), b;
  int got = 0;
  EXPECT_EQ(Select({Recv(a), Recv(b), Default()}), 2u);
  a.Send(5);
  EXPECT_EQ(Select({Recv(a, [&](std::optional<int> v) { got = *v; }), Recv(b), Default()}), 0u);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(Select({Send(b, 1), Default()}), 1u) << "no receiver: a rendezvous send can't go";
}

TEST(SelectTest, DisabledCaseIsNeverChosen) {
  Chan<int> a(1);
  a.Send(1);
  EXPECT_EQ(Select({Recv(a).When(false), Default()}), 1u);
  EXPECT_EQ(a.Len(), 1u);
  EXPECT_THROW(Select({Recv(a).When(false)}), PanicError);
}

TEST(SelectTest, TimesOutWhenNothingArrives) {
  Chan<int> a;
  bool timed_out = false;
  auto start = std::chrono::steady_clock::now();
  size_t chosen = Select({Recv(a), Timeout(30ms, [&] { timed_out = true; })});
  EXPECT_EQ(chosen, 1u);
  EXPECT_TRUE(timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // The abandoned receive left nothing behind: a later sender finds no receiver.
  EXPECT_FALSE(a.TrySend(1));
}

TEST(SelectTest, EarliestDeadlineWins) {
  EXPECT_EQ(Select({Timeout(10s), Timeout(10ms), Timeout(5s)}), 1u);
}

TEST(SelectTest, ForeverDurationsDoNotOverflow) {
  Chan<int> a(1);
  a.Send(1);
  EXPECT_EQ(Select({Recv(a), Timeout(std::chrono::nanoseconds::max())}), 0u);
  EXPECT_EQ(Select({Timeout(std::chrono::hours::max()), Default()}), 1u);

  FakeClock clock;
  Timer t(Clock::Duration::max(), clock);
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  EXPECT_TRUE(t.Stop());
}

TEST(SelectTest, StopWakesBlockedSelect) {
  Chan<int> work;
  Chan<std::monostate> stop;
  std::atomic<bool> stopped{false};
  std::jthread loop([&] {
    for (;;) {
      bool quit = false;
      Select({Recv(work), Recv(stop, [&](auto) { quit = true; })});
      if (quit) break;
    }
    stopped = true;
  });
  work.Send(1);  // the loop takes work while it runs
  stop.Close();
  loop.join();
  EXPECT_TRUE(stopped.load());
}

TEST(SelectTest, SendCaseCompletesRendezvous) {
  Chan<int> ch;
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.Recv(); });
  bool sent = false;
  EXPECT_EQ(Select({Send(ch, 9, [&] { sent = true; }), Timeout(10s)}), 0u);
  receiver.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, 9);
}

TEST(SelectTest, EachBlockedSelectCompletesExactlyOneCase) {
  // Several selects each offer a value on two rendezvous channels; two receivers drain both.
  // A select must hand over exactly one value: never both, never none.
  Chan<int> a, b;
  constexpr int kSenders = 4;
  constexpr int kRounds = 500;
  std::atomic<int> completions{0};
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        Select({Send(a, 1, [&] { completions++; }), Send(b, 1, [&] { completions++; })});
      }
    });
  }
  std::atomic<int> received{0};
  auto drain = [&](Chan<int> ch) {
    while (ch.Recv().has_value()) received++;
  };
  std::jthread ra(drain, a), rb(drain, b);
  senders.clear();
  a.Close();
  b.Close();
  ra.join();
  rb.join();
  EXPECT_EQ(completions.load(), kSenders * kRounds);
  EXPECT_EQ(received.load(), kSenders * kRounds);
}

TEST(SelectTest, CasesKeptInAVectorSurviveItsGrowth) {
  // Cases hold their channel side in place when it is small and on the heap when it is not;
  // both must survive being moved as a vector grows, and a blocked select on them must still
  // pair with a counterpart.
  using Big = std::array<char, 512>;
  Chan<std::string> small;
  Chan<Big> big;
  std::optional<std::string> got_small;
  std::optional<Big> got_big;
  std::vector<SelectCase> cases;
  for (int i = 0; i < 6; i++) {
    cases.push_back(Recv(small, [&](std::optional<std::string> v) { got_small = std::move(v); }));
    cases.push_back(Recv(big, [&](std::optional<Big> v) { got_big = v; }));
  }
  Big value{};
  value[511] = 'z';
  std::jthread sender([&] { big.Send(value); });
  size_t fired = Select(cases);
  sender.join();
  EXPECT_EQ(fired % 2, 1u);
  ASSERT_TRUE(got_big.has_value());
  EXPECT_EQ((*got_big)[511], 'z');
  EXPECT_FALSE(got_small.has_value());

  // A sender case with a large value, offered to a waiting receiver.
  std::jthread receiver([&] { got_big = big.Recv(); });
  value[0] = 'a';
  std::vector<SelectCase> sends;
  sends.push_back(Send(big, value));
  sends.push_back(Timeout(10s));
  EXPECT_EQ(Select(sends), 0u);
  receiver.join();
  EXPECT_EQ((*got_big)[0], 'a');
}

TEST(SelectTest, SelectsOnBothSidesPairUp) {
  // Senders and receivers both waiting in Select on the same channels must still meet.
  Chan<int> a, b;
  Chan<std::monostate> stop;
  constexpr int kCount = 1000;
  std::atomic<long> sum{0};
  std::jthread consumer([&] {
    for (;;) {
      bool quit = false;
      auto add = [&](std::optional<int> v) { sum += *v; };
      Select({Recv(a, add), Recv(b, add), Recv(stop, [&](auto) { quit = true; })});
      if (quit) return;
    }
  });
  long want = 0;
  for (int i = 1; i <= kCount; i++) {
    Select({Send(a, i), Send(b, i)});
    want += i;
  }
  stop.Close();
  consumer.join();
  EXPECT_EQ(sum.load(), want);
}

TEST(TimerTest, FiresAtItsTimeOnFakeClock) {
  FakeClock clock;
  auto start = clock.Now();
  Timer t(10s, clock);
  clock.Advance(9s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(t.C().TryRecv(), start + 10s);
  EXPECT_FALSE(t.Stop()) << "already fired";
}

TEST(TimerTest, ResetPostponesAndDiscardsStaleFiring) {
  FakeClock clock;
  Timer t(10s, clock);
  clock.Advance(5s);
  EXPECT_TRUE(t.Reset(10s)) << "it was armed";
  clock.Advance(6s);  // past the first arming
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(4s);
  EXPECT_EQ(t.C().Len(), 1u);

  // Fired but not received: a reset drops that firing.
  EXPECT_FALSE(t.Reset(1s));
  EXPECT_EQ(t.C().Len(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(t.C().Len(), 1u);
}

TEST(TimerTest, StopPreventsFiring) {
  FakeClock clock;
  Timer t(clock);
  EXPECT_FALSE(t.Stop()) << "a new timer is not armed";
  t.Reset(1s);
  EXPECT_TRUE(t.Stop());
  clock.Advance(2s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(TimerTest, WakesSelectOnFakeClock) {
  FakeClock clock;
  Chan<std::monostate> stop;
  std::atomic<int> fired{0};
  std::jthread loop([&] {
    Timer t(clock);
    t.Reset(30s);
    for (;;) {
      bool quit = false;
      Select({Recv(t.C(),
                   [&](auto) {
                     fired++;
                     t.Reset(30s);
                   }),
              Recv(stop, [&](auto) { quit = true; })});
      if (quit) return;
    }
  });
  for (int i = 1; i <= 3; i++) {
    clock.WaitForPending(1);
    clock.Advance(30s);
    while (fired.load() < i) std::this_thread::yield();
  }
  stop.Close();
  loop.join();
  EXPECT_EQ(fired.load(), 3);
}

TEST(TimerTest, RealClockTimerAndAfter) {
  // Taken before the timer starts: a time taken after it would leave out however long the
  // start took, and the timer, rightly on time, would look early.
  auto start = std::chrono::steady_clock::now();
  Timer t(20ms);
  EXPECT_EQ(Select({Recv(t.C()), Timeout(10s)}), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  FakeClock clock;
  auto after = After(5s, clock);
  clock.Advance(5s);
  EXPECT_TRUE(after.TryRecv().has_value());
}

TEST(FakeClockTest, SleepReturnsWhenAdvanced) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    clock.Sleep(1min);
    woke = true;
  });
  clock.WaitForPending(1);
  clock.Advance(59s);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(OneShotTest, WaitReturnsOnlyOnceSet) {
  OneShot early;
  early.Set();
  early.Wait();  // set before: returns at once
  EXPECT_TRUE(early.IsSet());

  OneShot shot;
  int result = 0;  // written before Set, read after Wait, without a lock
  std::atomic<bool> returned{false};
  std::jthread waiter([&] {
    shot.Wait();
    EXPECT_EQ(result, 42);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);  // long past the waiter's brief look before it sleeps
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(shot.IsSet());
  result = 42;
  shot.Set();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

// The waiter frees the signal as soon as Wait returns, while Set may still be returning on the
// other thread: under the address sanitizer a Set that touched it afterwards would be caught.
TEST(OneShotTest, WaiterMayFreeItAsSoonAsWaitReturns) {
  std::atomic<OneShot*> handed{nullptr};
  std::atomic<bool> stop{false};
  std::jthread setter([&] {
    while (!stop.load()) {
      OneShot* s = handed.exchange(nullptr);
      if (s != nullptr) s->Set();
    }
  });
  for (int i = 0; i < 20000; i++) {
    auto* s = new OneShot;
    handed.store(s);
    s->Wait();
    delete s;
  }
  stop = true;
}

}  // namespace
}  // namespace qm
