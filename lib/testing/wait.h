// Waiting in tests for something another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace qm::testing {

// Polls cond every millisecond until it holds or timeout has passed; returns its last value.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qm::testing
