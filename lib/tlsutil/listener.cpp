/*
 * Opens TCP listening sockets and sorts the clients of one port into TLS and plain ones. Listen
 * resolves the address, binds it and hands the socket to a listener whose Accept polls both that
 * socket and an eventfd, which lets Close wake it from another thread. DowngradingListener builds
 * on this: it reads a connection's first bytes under a one-second deadline, judges by the first of
 * them, and puts them back in front of the stream with UnionedConnection. The closed flag and the
 * accept deadline are atomics because other threads may set them during an Accept.
 */
#include "tlsutil/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "dialer/addr.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qm::tlsutil {

// DowngradingListener::Accept looks for this value to tell a client it can still serve from an
// accept that failed.
const Error ErrIdentificationFailed("failed to identify socket type");

namespace {

using std::chrono::steady_clock;

// Any family other than AF_INET is read as IPv6, so callers pass only these two.
std::string SockAddrString(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return dialer::JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
  } else {
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  }
  return dialer::JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
}

// Both descriptors stay open as long as the object does. Close only sets the flag and signals the
// eventfd, so a poll running in another thread never sees its descriptors replaced.
class TCPListener final : public Listener {
 public:
  TCPListener(util::UniqueFd fd, util::UniqueFd closed_fd)
      : fd_(std::move(fd)), closed_fd_(std::move(closed_fd)) {
    // Asking the socket gives the real port when port 0 was requested. If the call fails, the
    // address stays empty.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      addr_ = SockAddrString(ss);
    }
  }

  Result<std::unique_ptr<Stream>> Accept() override {
    // Every turn checks the flag and the deadline afresh, because poll may also end through a
    // signal, a timeout or a client that has already gone.
    for (;;) {
      if (closed_.load()) return Unexpected(ErrClosed);
      int64_t dl = deadline_.load();
      int timeout_ms = -1;
      if (dl != kNone) {
        auto left = steady_clock::time_point(steady_clock::duration(dl)) - steady_clock::now();
        if (left <= steady_clock::duration::zero()) return Unexpected(ErrTimeout);
        // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop
        // spin until the deadline; with 1 ms it sleeps past it.
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {closed_fd_.Get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, timeout_ms);
      if (rc < 0 && errno != EINTR) return Unexpected(Error::FromErrno(errno, "accept"));
      // Checked before the socket, so Close wins over a connection that is already waiting.
      if (closed_.load()) return Unexpected(ErrClosed);
      // After a timeout rc is 0 and the next turn finds the deadline passed, which returns
      // ErrTimeout.
      if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
      // The listening socket is non-blocking, so if the client vanishes between poll and here,
      // this gives an error instead of waiting past the deadline.
      int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These concern one attempt only; the listener itself can go on.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return Unexpected(Error::FromErrno(errno, Sprintf("accept: %s", std::strerror(errno))));
      }
      auto s = FdStream::New(util::UniqueFd(c));
      if (!s) return Unexpected(s.error());
      return std::unique_ptr<Stream>(std::move(*s));
    }
  }

  void SetDeadline(TimePoint deadline) override {
    deadline_.store(deadline == Stream::kNoDeadline ? kNone : deadline.time_since_epoch().count());
  }

  Error Close() override {
    // The flag is set before the write, so a woken Accept is sure to see it. Only the first call
    // signals; the eventfd is never read, so it stays readable for every waiting Accept.
    if (closed_.exchange(true)) return ErrClosed;
    uint64_t one = 1;
    (void)!::write(closed_fd_.Get(), &one, sizeof one);
    return {};
  }

  std::string Addr() const override { return addr_; }

 private:
  static constexpr int64_t kNone = INT64_MAX;
  const util::UniqueFd fd_;
  const util::UniqueFd closed_fd_;  // an eventfd made readable by Close
  std::string addr_;
  std::atomic<int64_t> deadline_{kNone};
  std::atomic<bool> closed_{false};
};

// "listen tcp 0.0.0.0:22000: bind: address already in use": system texts in lower case, as
// every other error of the program.
Error ListenError(std::string_view address, std::string_view what, int errnum) {
  std::string text = std::strerror(errnum);
  // Turns "Address already in use" into "address already in use". The cast matters because tolower
  // is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::FromErrno(errnum, Sprintf("listen tcp %s: %s: %s", address, what, text));
}

// ss_len is the size of the structure for the chosen family, as bind needs it, not that of the
// whole storage.
struct ListenAddress {
  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  bool dual_stack = false;
};

// The socket address that Listen binds for network and address, or why there is none.
Result<ListenAddress> resolveListenAddress(std::string_view network, std::string_view address) {
  ListenAddress out;
  auto& ss = out.ss;
  auto& ss_len = out.ss_len;
  auto& dual_stack = out.dual_stack;
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return Unexpected(Error(Sprintf("listen %s: unknown network %s", network, network)));
  }
  auto hp = dialer::SplitHostPort(address);
  if (!hp) return Unexpected(hp.error());
  auto [host, port] = *hp;

  // The three spellings are equal here, so the network alone picks the family: "tcp4" with "::"
  // binds 0.0.0.0.
  bool unspecified = host.empty() || host == "0.0.0.0" || host == "::";
  if (unspecified && family != AF_INET) {
    // "tcp" on all interfaces takes both families through one IPv6 socket.
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    ss_len = sizeof *a;
    dual_stack = family == AF_UNSPEC;
  } else if (unspecified) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    ss_len = sizeof *a;
  } else {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    // No service is passed, so the port is filled in below. Only the first result is used: a name
    // with several addresses is bound on one of them.
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      return Unexpected(Error(Sprintf("lookup %s: %s", host, gai_strerror(rc))));
    }
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    ss_len = res->ai_addrlen;
    freeaddrinfo(res);
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // The end check refuses "80x" and "http", the range check 65536. Port 0 passes and lets the
  // system choose.
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
    return Unexpected(Error(Sprintf("listen tcp %s: invalid port", address)));
  }
  // Set last, since copying a looked-up address above overwrites the whole structure, port
  // included.
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(p));
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(p));
  }

  return out;
}

}  // namespace

// Takes the same path as Listen, so the error is the same; a host name may cost a lookup here.
Error CheckListenAddress(std::string_view network, std::string_view address) {
  auto a = resolveListenAddress(network, address);
  return a ? Error() : a.error();
}

Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  auto resolved = resolveListenAddress(network, address);
  if (!resolved) return Unexpected(resolved.error());
  auto& [ss, ss_len, dual_stack] = *resolved;

  util::UniqueFd fd(
      ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return Unexpected(ListenError(address, "socket", errno));
  // Lets a restarted program bind again while old connections of the port linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) {
    // Set explicitly, as the system default can be configured, and before bind, after which it can
    // no longer change.
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) {
    return Unexpected(ListenError(address, "bind", errno));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return Unexpected(ListenError(address, "listen", errno));
  }
  util::UniqueFd efd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!efd) return Unexpected(ListenError(address, "eventfd", errno));
  return std::unique_ptr<Listener>(new TCPListener(std::move(fd), std::move(efd)));
}

UnionedConnection::UnionedConnection(std::unique_ptr<Stream> inner, std::vector<uint8_t> buffered)
    : ForwardingStream(std::move(inner)), buf_(std::move(buffered)) {}

// Buffered and fresh bytes are never mixed in one call: with 5 bytes buffered, reads of 3 return
// 3, then 2, and the next goes to the inner stream.
Result<size_t> UnionedConnection::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (pos_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    // Once drained, the memory is given back, and with both position and size at 0 later reads go
    // straight through.
    if (pos_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      pos_ = 0;
    }
    return n;
  }
  return ForwardingStream::Read(buf);
}

DowngradingListener::Accepted DowngradingListener::AcceptNoWrapTLS() {
  Accepted out;
  auto conn = inner_->Accept();
  if (!conn) {
    out.err = conn.error();
    return out;
  }
  // Whatever the client sends first stays buffered in front of the connection, so nothing is
  // lost when the connection is handed on.
  std::vector<uint8_t> peek(4096);
  (*conn)->SetReadDeadline(steady_clock::now() + std::chrono::seconds(1));
  // One read is enough, since the first byte decides; a client that sent a single byte is not held
  // up for more.
  auto n = (*conn)->Read(peek);
  (*conn)->SetReadDeadline(Stream::kNoDeadline);
  // Nothing was read, so the connection goes back unwrapped, its deadline already lifted.
  if (!n) {
    out.conn = std::move(*conn);
    out.err = ErrIdentificationFailed;
    return out;
  }
  // Cut to what arrived, or the unused rest of the 4096 bytes would be replayed as client data.
  peek.resize(*n);
  out.is_tls = peek[0] == 0x16;
  out.conn = std::make_unique<UnionedConnection>(std::move(*conn), std::move(peek));
  return out;
}

Result<std::unique_ptr<Stream>> DowngradingListener::Accept() {
  Accepted a = AcceptNoWrapTLS();
  // Tested before the general error check, because this error comes with a usable connection.
  if (a.err.Is(ErrIdentificationFailed)) return std::move(a.conn);
  if (a.err) return Unexpected(a.err);
  if (!a.is_tls) return std::move(a.conn);
  auto tls = Conn::Server(TLSConfig, std::move(a.conn));
  if (!tls) return Unexpected(tls.error());
  return std::unique_ptr<Stream>(std::move(*tls));
}

}  // namespace qm::tlsutil
