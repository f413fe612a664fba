// links: qm_util
// Hand-off rate of a channel between two threads: a rendezvous (every value waits for the
// receiver) against buffered channels of a few capacities, and a Select over two channels.
#include <benchmark/benchmark.h>

#include <thread>

#include "util/chan.h"

namespace {

void BM_ChanHandOff(benchmark::State& state) {
  qm::Chan<int> ch(size_t(state.range(0)));
  std::jthread receiver([ch] {
    while (ch.Recv().has_value()) {
    }
  });
  int i = 0;
  for (auto _ : state) ch.Send(i++);
  ch.Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanHandOff)->Arg(0)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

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
  for (auto _ : state) {
    qm::Select({qm::Recv(a), qm::Recv(b)});
  }
  stop.Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectRecv)->UseRealTime();

}  // namespace
