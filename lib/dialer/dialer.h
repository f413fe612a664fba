// Every outgoing TCP connection of the program.
//
// With all_proxy naming a SOCKS5 proxy ("socks5://[user:pass@]host[:port]") connections go
// through it, except to the destinations listed in no_proxy (IP addresses, CIDR networks,
// "*.domain" zones, host names); a failed proxy attempt falls back to a direct connection
// unless ALL_PROXY_NO_FALLBACK is set. Host names are sent to the proxy, not resolved here.
// Connections made on the proxy paths get the options of SetTCPOptions.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace qm::dialer {

// A stream connection: an owned socket, closed on destruction.
class Conn {
 public:
  Conn() = default;
  // Takes fd. requested, when given, is the address reported as the remote one (a connection
  // made through the proxy reports what was dialled, not the proxy).
  Conn(util::UniqueFd fd, std::string network, std::optional<std::string> requested = std::nullopt);

  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.Get(); }
  // Hands the socket to the caller; this object no longer owns it.
  util::UniqueFd Release() { return std::move(fd_); }

  // True for a connection made through the proxy (its RemoteAddr is the dialled address and
  // no TCP address).
  bool Proxied() const { return requested_.has_value(); }
  const std::string& Network() const { return network_; }
  // "ip:port" of the local end.
  std::string LocalAddr() const;
  // The dialled "host:port" for a proxied connection, else the peer's "ip:port".
  std::string RemoteAddr() const;

  // Blocking reads and writes on the socket.
  Result<size_t> Read(std::span<uint8_t> buf);
  Error Write(std::string_view data);
  Error Close();

 private:
  util::UniqueFd fd_;
  std::string network_;
  std::optional<std::string> requested_;
};

// Dials network ("tcp", "tcp4", "tcp6") address ("host:port") as described above.
Result<Conn> Dial(std::string_view network, std::string_view address);
// As Dial, bounded by timeout. With a proxy found at start the environment is read again on
// each call, and the time-out bounds the connection to the proxy and every direct attempt.
Result<Conn> DialTimeout(std::string_view network, std::string_view address,
                         std::chrono::nanoseconds timeout);

// Linger 0 (a close resets the connection and drops unsent data), Nagle's algorithm on,
// keep-alive every 60 s and keep-alive on; the first failure is returned. Anything but a TCP
// socket gives "unknown connection type %s".
Error SetTCPOptions(const Conn& conn);
Error SetTCPOptions(int fd);

// True when a usable proxy was found at start.
bool UsingProxy();
// Reads the environment and logs the proxy state once; every operation here calls it, and
// start-up calls it after the logger is set up.
void Init();

}  // namespace qm::dialer
