// Ports for tests that must name a listening address before the listener exists.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::testing {

namespace ports_internal {

// Claims port for this process's life against every other test process on the machine (in this
// network namespace): an abstract socket named after it is bound, which the kernel lets go when
// the process ends. Without such a claim, two test processes that picked the same free port
// moments apart would both try to listen on it. True also when no claim can be made at all, so
// the check of the port alone decides then.
inline bool Claim(int port, std::vector<int>& held) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "qm-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return false;
  }
  held.push_back(fd);
  return true;
}

}  // namespace ports_internal

// A port below the kernel's ephemeral range (which starts at 32768) for which free(port)
// holds, or nullopt after 200 tries. Below that range the outgoing connections of the tests
// running beside this one cannot be given the port before the test listens on it, and a port
// handed out is claimed for the life of the process, so no other test process is handed it.
inline std::optional<int> PortBelowEphemeralRange(const std::function<bool(int)>& free) {
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex mu;
  static std::vector<int> held;  // the claims, kept open until the process ends
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int i = 0; i < 200; i++) {
    const int port = pick(rng);
    if (!ports_internal::Claim(port, held)) continue;
    if (free(port)) return port;
  }
  return std::nullopt;
}

// A loopback TCP port nothing is bound to, taken as above: for a listener that another process
// (a daemon, a proxy) opens after the test has named its address.
inline int FreeLoopbackPort() {
  auto port = PortBelowEphemeralRange([](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
  });
  if (!port) std::abort();
  return *port;
}

}  // namespace qm::testing
