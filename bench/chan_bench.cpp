// links: qm_util
// Hand-off rate of a channel between two threads beside a plain mutex-and-condition hand-off
// in the same run: a rendezvous (every value waits for the receiver), buffered channels of a
// few capacities, and Select over two ready channels against one.
//
// Each anchor runs first; the benchmarks after it print "x_anchor", their time per item as a
// multiple of the anchor's (targets: rendezvous within 3x of the ping-pong, Select of two
// ready channels within 2x of a receive from one).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/chan.h"

namespace {

// Real time per item of each anchor, by name, for the ratios of the benchmarks after it.
std::map<std::string, double>& Anchors() {
  static std::map<std::string, double> m;
  return m;
}

class Timed {
 public:
  Timed() : start_(std::chrono::steady_clock::now()) {}
  double NsPerItem(const benchmark::State& state) const {
    auto d = std::chrono::steady_clock::now() - start_;
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

void ReportAgainst(benchmark::State& state, const Timed& t, const std::string& anchor) {
  auto it = Anchors().find(anchor);
  if (it != Anchors().end() && it->second > 0) {
    state.counters["x_anchor"] = t.NsPerItem(state) / it->second;
  }
  state.SetItemsProcessed(state.iterations());
}

// The anchor: one value at a time handed from this thread to another through a slot guarded
// by a mutex, each side waiting on a condition variable for its turn.
void BM_MutexCondPingPong(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> slot;
  bool done = false;
  std::jthread receiver([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return slot.has_value() || done; });
      if (!slot) return;
      benchmark::DoNotOptimize(*slot);
      slot.reset();
      cv.notify_one();
    }
  });
  int i = 0;
  Timed t;
  for (auto _ : state) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !slot.has_value(); });
    slot = i++;
    cv.notify_one();
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !slot.has_value(); });
    done = true;
    cv.notify_one();
  }
  Anchors()["pingpong"] = t.NsPerItem(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexCondPingPong)->UseRealTime();

void BM_ChanHandOff(benchmark::State& state) {
  qm::Chan<int> ch(size_t(state.range(0)));
  std::jthread receiver([ch] {
    while (ch.Recv().has_value()) {
    }
  });
  int i = 0;
  Timed t;
  for (auto _ : state) ch.Send(i++);
  ReportAgainst(state, t, "pingpong");
  ch.Close();
}
BENCHMARK(BM_ChanHandOff)->Arg(0)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// The Select anchor: receiving from one channel that always holds values. Channels are
// topped up every kRefill receives, which no receive in between can drain.
constexpr int kRefill = 1024;

void Fill(const qm::Chan<int>& c) {
  while (c.TrySend(1)) {
  }
}

void BM_RecvReady(benchmark::State& state) {
  qm::Chan<int> a(kRefill);
  int taken = kRefill;
  Timed t;
  for (auto _ : state) {
    if (taken == kRefill) Fill(a), taken = 0;
    benchmark::DoNotOptimize(a.Recv());
    taken++;
  }
  Anchors()["recv"] = t.NsPerItem(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecvReady);

// Select over one or two channels that both hold values.
void BM_SelectReady(benchmark::State& state) {
  qm::Chan<int> a(kRefill), b(kRefill);
  int got = 0;
  int taken = kRefill;
  Timed t;
  for (auto _ : state) {
    if (taken == kRefill) Fill(a), Fill(b), taken = 0;
    if (state.range(0) == 1) {
      qm::Select({qm::Recv(a, [&](std::optional<int> v) { got += *v; })});
    } else {
      qm::Select({qm::Recv(a, [&](std::optional<int> v) { got += *v; }),
                  qm::Recv(b, [&](std::optional<int> v) { got += *v; })});
    }
    taken++;
  }
  benchmark::DoNotOptimize(got);
  ReportAgainst(state, t, "recv");
}
BENCHMARK(BM_SelectReady)->Arg(1)->Arg(2);

// Select across threads: a sender offers on one of two buffered channels, the receiver
// selects over both.
void BM_SelectRecv(benchmark::State& state) {
  qm::Chan<int> a(64), b(64);
  qm::Chan<std::monostate> stop;
  std::jthread sender([a, stop] {
    for (int i = 0;; i++) {
      bool done = false;
      qm::Select({qm::Send(a, i), qm::Recv(stop, [&](auto) { done = true; })});
      if (done) return;
    }
  });
  Timed t;
  for (auto _ : state) {
    qm::Select({qm::Recv(a), qm::Recv(b)});
  }
  ReportAgainst(state, t, "pingpong");
  stop.Close();
}
BENCHMARK(BM_SelectRecv)->UseRealTime();

}  // namespace
