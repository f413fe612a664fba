/*
 * Byte counts feed a running total and a pending count, which a background thread turns into a
 * smoothed rate at each tick until Close ends it.
 */
#include "scanner/counter.h"

namespace qm::scanner {

void ewma::Tick() {
  // The exchange reads and zeroes in one step, so bytes added meanwhile count towards this tick or
  // the next.
  double instant = static_cast<double>(uncounted_.exchange(0)) / tick_s_;
  std::lock_guard lk(mu_);
  if (init_) {
    rate_ += alpha_ * (instant - rate_);
  } else {
    rate_ = instant;
    init_ = true;
  }
}

double ewma::Rate() const {
  std::lock_guard lk(mu_);
  return rate_;
}

byteCounter::byteCounter() {
  ticker_ = std::jthread([this] {
    for (;;) {
      bool stop = false;
      Select({
          Recv<std::monostate>(stop_, [&](auto) { stop = true; }),
          Timeout(kTick, [&] { avg_.Tick(); }),
      });
      if (stop) return;
    }
  });
}

byteCounter::~byteCounter() {
  Close();
  if (ticker_.joinable()) ticker_.join();
}

void byteCounter::Update(int64_t bytes) {
  total_.fetch_add(bytes);
  avg_.Update(bytes);
}

void byteCounter::Close() {
  std::call_once(closed_, [this] { stop_.Close(); });
}

}  // namespace qm::scanner
