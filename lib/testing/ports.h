// Ports for tests that must name a listening address before the listener exists.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <random>

namespace qm::testing {

// A port below the kernel's ephemeral range (which starts at 32768) for which free(port)
// holds, or nullopt after 200 tries. Below that range the outgoing connections of the tests
// running beside this one cannot be given the port before the test listens on it.
inline std::optional<int> PortBelowEphemeralRange(const std::function<bool(int)>& free) {
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int i = 0; i < 200; i++) {
    const int port = pick(rng);
    if (free(port)) return port;
  }
  return std::nullopt;
}

}  // namespace qm::testing
