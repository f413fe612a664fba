// The byte counter behind scan progress: an atomic total and a one-minute moving average of
// the hashing rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <variant>

#include "scanner/blocks.h"
#include "util/chan.h"

namespace qm::scanner {

// An exponentially weighted moving average of a rate, ticked at a fixed interval.
class ewma {
 public:
  ewma(std::chrono::seconds window, std::chrono::seconds tick)
      : alpha_(1 - std::exp(-static_cast<double>(tick.count()) / window.count())),
        tick_s_(static_cast<double>(tick.count())) {}
  void Update(int64_t n) { uncounted_.fetch_add(n, std::memory_order_relaxed); }
  // Folds the events since the last tick into the rate; the first tick takes its own rate.
  void Tick();
  // Events per second.
  double Rate() const;

 private:
  const double alpha_;
  const double tick_s_;
  std::atomic<int64_t> uncounted_{0};
  mutable std::mutex mu_;
  bool init_ = false;
  double rate_ = 0;
};

class byteCounter final : public Counter {
 public:
  static constexpr std::chrono::seconds kTick{5};

  // Starts the task that ticks the average every five seconds until Close.
  byteCounter();
  ~byteCounter() override;
  void Update(int64_t bytes) override;
  int64_t Total() const { return total_.load(); }
  double Rate() const { return avg_.Rate(); }
  void Close();

 private:
  std::atomic<int64_t> total_{0};
  ewma avg_{std::chrono::minutes(1), kTick};
  Chan<std::monostate> stop_;
  std::once_flag closed_;
  std::jthread ticker_;
};

}  // namespace qm::scanner
