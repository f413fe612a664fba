// A NAT-PMP gateway of the tests' own on a loopback address: it records every request and
// answers through a handler. Header-only; for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::natpmp::testing {

using Bytes = std::vector<uint8_t>;

struct Reply {
  Bytes data;
  bool from_other = false;  // sent from another address (127.0.0.2) instead of the gateway's
};

class FakeGateway {
 public:
  // Answers each request with what handler returns (nothing: silence).
  using Handler = std::function<std::vector<Reply>(const Bytes& request)>;

  explicit FakeGateway(Handler handler, const char* ip = "127.0.0.1", int port = 0)
      : handler_(std::move(handler)) {
    fd_ = bound(ip, port);
    other_fd_ = bound("127.0.0.2", 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeGateway() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }

  int port() const { return port_; }
  std::vector<Bytes> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // The usual answers of a gateway at external address ext that grants what it is asked.
  static std::vector<Reply> Grant(const Bytes& req) { return GrantAs(req, {203, 0, 113, 5}); }
  static std::vector<Reply> GrantAs(const Bytes& req, std::array<uint8_t, 4> ext) {
    if (req.size() == 2 && req[1] == 0) {
      return {{{0, 128, 0, 0, 0, 0, 0, 42, ext[0], ext[1], ext[2], ext[3]}}};
    }
    if (req.size() == 12) {
      Bytes a = {0, static_cast<uint8_t>(req[1] + 128), 0, 0, 0, 0, 0, 42};
      a.insert(a.end(), req.begin() + 4, req.begin() + 12);  // ports and lifetime as asked
      return {{a}};
    }
    return {};
  }

 private:
  static int bound(const char* ip, int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      Bytes req(buf, buf + n);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      for (const Reply& r : handler_(req)) {
        ::sendto(r.from_other ? other_fd_ : fd_, r.data.data(), r.data.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  int other_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace qm::natpmp::testing
