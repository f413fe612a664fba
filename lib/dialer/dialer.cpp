/*
 * Opens TCP connections directly or through a SOCKS5 proxy named in the environment. The settings
 * are loaded into a State behind a mutex, and each dial works on its own copy. DialFunc is the
 * common shape that lets the parts be stacked: Socks5 reaches its proxy through the direct dialer,
 * PerHost picks one of the two by no_proxy, and DialWithFallback tries again without the proxy
 * where that is allowed. The bottom layer is DirectDial, which resolves, connects and returns a
 * blocking socket wrapped in a Conn.
 */
#include "dialer/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "dialer/addr.h"
#include "util/url.h"
#include "dialer/dialer_internal.h"
#include "logger/logger.h"
#include "util/format.h"

namespace qm::dialer {

namespace {

// The static is built on the first call, so code that runs during program initialisation can log
// through l() whatever the initialisation order.
const logger::Logger& l() {
  static const logger::Logger fl = logger::NewPackageFacility("dialer", "Dialing connections");
  return fl;
}
// The facility is registered when the program initialises, so it is listed (and its switch
// set from VUVOZAR) before the first dial.
[[maybe_unused]] const bool kFacilityRegistered = (l(), true);

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Turns a duration into a fixed point in time, so that several waits in a row share one budget
// instead of restarting it.
Deadline DeadlineFor(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return std::nullopt;
  return Clock::now() + *timeout;
}

// Milliseconds left for poll(2); -1 without a deadline, 0 once it passed.
int PollTimeout(const Deadline& d) {
  if (!d) return -1;
  // Rounding up matters: 0.3 ms left becomes 1, while rounding down would give 0 and report a
  // timeout too early. The cap keeps the value within an int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// The system's text for an errno, starting in lower case like every message of ours.
std::string StrError(int e) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf unused, so the return
  // value has to be read.
  std::string s = strerror_r(e, buf, sizeof buf);
  // "Connection refused" becomes "connection refused", but a text whose second letter is also a
  // capital is taken for an acronym and kept.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || s[1] < 'A' || s[1] > 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Gives an empty string for families other than IPv4 and IPv6, such as unix sockets.
std::string SockaddrString(const struct sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

Error IOTimeout(std::string_view what) {
  return Error::FromErrno(ETIMEDOUT, Sprintf("%s: i/o timeout", what));
}

// Writes all of data before the deadline.
Error WriteAll(int fd, std::string_view data, const Deadline& d, std::string_view what) {
  size_t done = 0;
  while (done < data.size()) {
    // Waiting in poll and sending with MSG_DONTWAIT keeps the deadline in force on a blocking
    // socket too, where a plain send could hang.
    struct pollfd p = {fd, POLLOUT, 0};
    int r = ::poll(&p, 1, PollTimeout(d));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return IOTimeout(what);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::FromErrno(errno, Sprintf("%s: %s", what, StrError(errno)));
    }
    // send may take just part of the data; the next round continues after what was accepted, under
    // the same deadline.
    done += static_cast<size_t>(n);
  }
  return Error();
}

// Reads exactly n bytes before the deadline.
Result<std::string> ReadFull(int fd, size_t n, const Deadline& d, std::string_view what) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, PollTimeout(d));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Unexpected(IOTimeout(what));
    // Asks for no more than the missing bytes. Anything after a SOCKS reply already belongs to the
    // caller's stream and must stay in the socket.
    ssize_t got = ::recv(fd, out.data() + done, n - done, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Unexpected(Error::FromErrno(errno, Sprintf("%s: %s", what, StrError(errno))));
    }
    // The peer closed before n bytes arrived, so a partial result is dropped and reported as an
    // error.
    if (got == 0) return Unexpected(Errorf("%s: unexpected EOF", what));
    done += static_cast<size_t>(got);
  }
  return out;
}

int FamilyFor(std::string_view network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

// A plain TCP connection, optionally bounded by timeout (over resolution results in order).
Result<Conn> DirectDial(std::string_view network, std::string_view address,
                        std::optional<std::chrono::nanoseconds> timeout) {
  const std::string net(network), addr(address);
  if (net != "tcp" && net != "tcp4" && net != "tcp6") {
    return Unexpected(Errorf("dial %s %s: unknown network %s", net, addr, net));
  }
  auto hp = SplitHostPort(addr);
  if (!hp) return Unexpected(Wrap(Sprintf("dial %s", net), hp.error()));
  // The clock starts before the lookup, and all addresses share this one deadline: time spent on
  // an early address is gone for the later ones.
  const Deadline deadline = DeadlineFor(timeout);
  struct addrinfo hints {};
  hints.ai_family = FamilyFor(net);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  // An address literal needs no name lookup. The assignment also replaces AI_ADDRCONFIG, so the
  // literal is not filtered by the address families configured on this machine.
  if (ParseIP(hp->first)) hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* res = nullptr;
  // An empty host, as in ":8080", means this machine.
  const std::string host = hp->first.empty() ? std::string("localhost") : hp->first;
  int gai = ::getaddrinfo(host.c_str(), hp->second.c_str(), &hints, &res);
  if (gai != 0) {
    return Unexpected(Errorf("dial %s %s: lookup %s: %s", net, addr, host,
                             gai == EAI_SYSTEM ? StrError(errno) : ::gai_strerror(gai)));
  }
  std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  // Keeps the failure of the first address that failed; that is the error returned if none of them
  // connects.
  Error first;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const std::string target = SockaddrString(ai->ai_addr);
    // Non-blocking, so that connect returns at once and the waiting is done in poll, where the
    // deadline applies.
    util::UniqueFd fd(
        ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!fd) {
      if (!first)
        first = Error::FromErrno(errno,
                                 Sprintf("dial %s %s: socket: %s", net, target, StrError(errno)));
      continue;
    }
    int err = 0;
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // Neither code is a failure: after EINTR the kernel goes on connecting in the background,
      // just as with EINPROGRESS. Calling connect again would not be the way to learn the result.
      if (err == EINPROGRESS || err == EINTR) {
        err = 0;
        while (true) {
          struct pollfd p = {fd.Get(), POLLOUT, 0};
          int r = ::poll(&p, 1, PollTimeout(deadline));
          if (r < 0 && errno == EINTR) continue;
          if (r == 0) {
            err = ETIMEDOUT;
            break;
          }
          // Writability says only that the attempt has finished. SO_ERROR tells how: it puts 0
          // into err on success and the errno otherwise.
          socklen_t len = sizeof err;
          ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err != 0) {
      if (!first) {
        first = err == ETIMEDOUT
                    ? Error::FromErrno(err, Sprintf("dial %s %s: i/o timeout", net, target))
                    : Error::FromErrno(
                          err, Sprintf("dial %s %s: connect: %s", net, target, StrError(err)));
      }
      // With the deadline used up, the remaining addresses would have no time left, so they are
      // not tried.
      if (deadline && Clock::now() >= *deadline) break;
      continue;
    }
    // Back to blocking mode, because Conn::Read calls recv without polling first and would
    // otherwise return EAGAIN when no data is waiting.
    int flags = ::fcntl(fd.Get(), F_GETFL);
    ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    return Conn(std::move(fd), net);
  }
  if (!first) first = Errorf("dial %s %s: no suitable address found", net, addr);
  return Unexpected(first);
}

using DialFunc = std::function<Result<Conn>(std::string_view network, std::string_view address)>;

// ---- SOCKS5 (RFC 1928, with RFC 1929 user/password) ----

struct Socks5 {
  std::string proxy;  // host:port of the proxy; never its credentials
  std::optional<std::pair<std::string, std::string>> auth;
  // Bounds the SOCKS handshake; the connection to the proxy is bounded by whatever forward does.
  std::optional<std::chrono::nanoseconds> timeout;  // of the direct dialer in use
  DialFunc forward;

  // The codes are the reply field of the proxy's answer to a connect request; 0 means success and
  // is handled before this is called.
  std::string_view ReplyText(uint8_t code) const {
    switch (code) {
      case 1:
        return "general SOCKS server failure";
      case 2:
        return "connection not allowed by ruleset";
      case 3:
        return "network unreachable";
      case 4:
        return "host unreachable";
      case 5:
        return "connection refused";
      case 6:
        return "TTL expired";
      case 7:
        return "command not supported";
      case 8:
        return "address type not supported";
      default:
        return "unknown error";
    }
  }

  // Connects to the proxy, agrees on an authentication method, then asks the proxy to connect to
  // address. On success the socket stands at the first byte of the destination's data, so callers
  // use it like a direct connection.
  Result<Conn> Dial(std::string_view network, std::string_view address) const {
    const std::string what = Sprintf("socks connect %s %s->%s", network, proxy, address);
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return Unexpected(Errorf("%s: network not implemented", what));
    }
    auto hp = SplitHostPort(address);
    if (!hp) return Unexpected(Wrap(what, hp.error()));
    char* end = nullptr;
    // The port travels as a number, so a service name such as "http" is refused here, although
    // DirectDial can resolve one.
    long port = std::strtol(hp->second.c_str(), &end, 10);
    if (hp->second.empty() || *end != '\0' || port < 0 || port > 65535) {
      return Unexpected(Errorf("%s: invalid port %s", what, hp->second));
    }
    // The proxy is reached over plain "tcp" whatever network was asked for; network serves the
    // error texts and the returned Conn.
    auto conn = forward("tcp", proxy);
    if (!conn) return Unexpected(Wrap(what, conn.error()));
    const Deadline d = DeadlineFor(timeout);
    // Borrowed: conn owns the socket until Release at the end, so the error returns need no close
    // of their own.
    const int fd = conn->fd();

    // The lengths are given because the strings contain zero bytes. Method 2 (user and password)
    // is offered only when there are credentials; method 0 (none) is offered in both cases.
    std::string greeting =
        auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (Error err = WriteAll(fd, greeting, d, what)) return Unexpected(err);
    auto method = ReadFull(fd, 2, d, what);
    if (!method) return Unexpected(method.error());
    if ((*method)[0] != 5)
      return Unexpected(
          Errorf("%s: unexpected protocol version %d", what, static_cast<uint8_t>((*method)[0])));
    const uint8_t m = static_cast<uint8_t>((*method)[1]);
    // 0xff is the proxy's answer when it accepts none of the offered methods.
    if (m == 0xff) return Unexpected(Errorf("%s: no acceptable authentication methods", what));
    if (m == 2) {
      if (!auth) return Unexpected(Errorf("%s: unsupported authentication method 2", what));
      const auto& [user, pass] = *auth;
      // Each length is sent in a single byte, hence the limit of 255. An empty password is
      // allowed, an empty user name is not.
      if (user.empty() || user.size() > 255 || pass.size() > 255) {
        return Unexpected(Errorf("%s: invalid username/password", what));
      }
      std::string req;
      // For user "bob" and password "pw" the request is 01 03 "bob" 02 "pw", 8 bytes in all.
      req += '\x01';
      req += static_cast<char>(user.size());
      req += user;
      req += static_cast<char>(pass.size());
      req += pass;
      if (Error err = WriteAll(fd, req, d, what)) return Unexpected(err);
      auto reply = ReadFull(fd, 2, d, what);
      if (!reply) return Unexpected(reply.error());
      if ((*reply)[1] != 0)
        return Unexpected(Errorf("%s: username/password authentication failed", what));
    } else if (m != 0) {
      return Unexpected(Errorf("%s: unsupported authentication method %d", what, m));
    }

    std::string req("\x05\x01\x00", 3);
    // Literals are sent as 4 or 16 raw bytes. A name is sent as it is and resolved by the proxy:
    // example.org:443 gives 05 01 00 03 0b "example.org" 01 bb.
    if (auto ip = ParseIP(hp->first)) {
      req += ip->size() == 4 ? '\x01' : '\x04';
      req.append(ip->begin(), ip->end());
    } else {
      if (hp->first.size() > 255) return Unexpected(Errorf("%s: FQDN too long", what));
      req += '\x03';
      req += static_cast<char>(hp->first.size());
      req += hp->first;
    }
    // High byte first, as the protocol wants: 8080 is 0x1f90 and goes out as 1f 90.
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    if (Error err = WriteAll(fd, req, d, what)) return Unexpected(err);
    auto head = ReadFull(fd, 4, d, what);
    if (!head) return Unexpected(head.error());
    if ((*head)[0] != 5)
      return Unexpected(
          Errorf("%s: unexpected protocol version %d", what, static_cast<uint8_t>((*head)[0])));
    if ((*head)[1] != 0) {
      return Unexpected(Errorf("%s: %s", what, ReplyText(static_cast<uint8_t>((*head)[1]))));
    }
    size_t addr_len;
    // The reply ends with an address whose length depends on its type; a name is preceded by one
    // length byte.
    switch ((*head)[3]) {
      case 1:
        addr_len = 4;
        break;
      case 4:
        addr_len = 16;
        break;
      case 3: {
        auto len = ReadFull(fd, 1, d, what);
        if (!len) return Unexpected(len.error());
        addr_len = static_cast<uint8_t>((*len)[0]);
        break;
      }
      default:
        return Unexpected(
            Errorf("%s: unknown address type %d", what, static_cast<uint8_t>((*head)[3])));
    }
    // The address and its 2-byte port are not used but must be read, or they would appear as the
    // first bytes from the destination. For IPv4 that is 6 bytes.
    auto bound = ReadFull(fd, addr_len + 2, d, what);
    if (!bound) return Unexpected(bound.error());
    return Conn(conn->Release(), std::string(network));
  }
};

// ---- no_proxy ----

struct PerHost {
  // def is used for hosts that no_proxy does not list, bypass for those it does.
  DialFunc def, bypass;
  std::vector<IPNet> networks;
  std::vector<IP> ips;
  std::vector<std::string> zones;  // ".lan"
  std::vector<std::string> hosts;

  void AddFromString(std::string_view list) {
    for (auto& item : Split(list, ",")) {
      std::string host(TrimSpace(item));
      if (host.empty()) continue;
      if (host.find('/') != std::string::npos) {
        if (auto net = ParseCIDR(host)) networks.push_back(*net);
        continue;
      }
      if (auto ip = ParseIP(host)) {
        ips.push_back(*ip);
        continue;
      }
      if (host.starts_with("*.")) {
        // Keeps the dot, so that ".lan" matches "nas.lan" but not "wlan".
        std::string zone = host.substr(1);
        if (zone.ends_with('.')) zone.pop_back();
        zones.push_back(zone);
        continue;
      }
      if (host.ends_with('.')) host.pop_back();
      hosts.push_back(host);
    }
  }

  // Addresses are compared with networks and addresses, names with zones and hosts. Names are not
  // resolved here, so a name whose address lies in a listed network still goes to the proxy.
  bool Bypass(const std::string& host) const {
    if (auto ip = ParseIP(host)) {
      for (const auto& n : networks) {
        if (n.Contains(*ip)) return true;
      }
      for (const auto& b : ips) {
        if (b == *ip) return true;
      }
      return false;
    }
    for (const auto& z : zones) {
      // The second test lets "*.lan" cover the bare "lan" as well.
      if (host.ends_with(z) || host == z.substr(1)) return true;
    }
    for (const auto& h : hosts) {
      if (h == host) return true;
    }
    return false;
  }

  Result<Conn> Dial(std::string_view network, std::string_view address) const {
    auto hp = SplitHostPort(address);
    if (!hp) return Unexpected(Wrap(Sprintf("dial %s", network), hp.error()));
    return Bypass(hp->first) ? bypass(network, address) : def(network, address);
  }
};

// Copies the value, since a later setenv or unsetenv may invalidate the pointer from getenv.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The proxy dialer from the environment, or nothing when the direct dialer is to be used.
std::optional<DialFunc> GetDialer(const DialFunc& direct,
                                  std::optional<std::chrono::nanoseconds> timeout) {
  auto proxy_env = Env("all_proxy");
  if (!proxy_env || proxy_env->empty()) return std::nullopt;
  auto u = util::ParseURL(*proxy_env);
  // A value that cannot be used counts as no proxy, and the program dials directly without an
  // error.
  if (!u || u->Scheme != "socks5" || u->Host.empty()) return std::nullopt;
  std::string port = u->Port();
  if (port.empty()) port = "1080";
  // Shared because std::function copies its target: all copies of the dialer refer to this one
  // object, which is not changed once it is set up.
  auto socks = std::make_shared<Socks5>();
  socks->proxy = JoinHostPort(u->Hostname(), port);
  if (u->User) socks->auth.emplace(u->User->Username, u->User->Password.value_or(""));
  socks->timeout = timeout;
  socks->forward = direct;
  DialFunc socks_dial = [socks](std::string_view n, std::string_view a) {
    return socks->Dial(n, a);
  };
  auto no_proxy = Env("no_proxy");
  if (!no_proxy || no_proxy->empty()) return socks_dial;
  auto per_host = std::make_shared<PerHost>();
  per_host->def = socks_dial;
  per_host->bypass = direct;
  per_host->AddFromString(*no_proxy);
  return DialFunc(
      [per_host](std::string_view n, std::string_view a) { return per_host->Dial(n, a); });
}

struct State {
  std::optional<DialFunc> proxy;
  bool no_fallback = false;
};

// Guards g_state, which is empty until the first call of Current or ReloadFromEnvironment.
std::mutex g_state_mu;
std::optional<State> g_state;

State Load() {
  State s;
  s.proxy = GetDialer(
      [](std::string_view n, std::string_view a) { return DirectDial(n, a, std::nullopt); },
      std::nullopt);
  auto nf = Env("ALL_PROXY_NO_FALLBACK");
  // Any value that is not empty turns fallback off, even "0".
  s.no_fallback = nf && !nf->empty();
  return s;
}

void LogState(const State& s) {
  if (s.proxy) {
    l().Infoln("Proxy settings detected");
    if (s.no_fallback) l().Infoln("Proxy fallback disabled");
  } else {
    l().Debugln("Dialer logging disabled, as no proxy was detected");
  }
}

// Loads the settings on first use and returns a copy, so the lock is not held during a dial and a
// reload cannot change the settings of one in progress.
State Current() {
  std::lock_guard lock(g_state_mu);
  if (!g_state) {
    g_state = Load();
    LogState(*g_state);
  }
  return *g_state;
}

Result<Conn> DialWithFallback(const DialFunc& proxy, const DialFunc& fallback, bool no_fallback,
                              std::string_view network, std::string_view address) {
  auto conn = proxy(network, address);
  if (conn) {
    l().Debugf("Dialing %s address %q via proxy - success, %s -> %q", network, address,
               conn->LocalAddr(), conn->RemoteAddr());
    (void)SetTCPOptions(*conn);
    // Wrapped again with the requested address, because the socket's peer is the proxy and
    // RemoteAddr should name the destination.
    return Conn(conn->Release(), std::string(network), std::string(address));
  }
  l().Debugf("Dialing %s address %q via proxy - error %q", network, address,
             conn.error().message());
  // The caller then sees the proxy's error. With fallback, any proxy failure leads to a direct
  // attempt, and if that fails too its error is returned while the proxy's is just logged.
  if (no_fallback) return conn;
  auto direct = fallback(network, address);
  if (!direct) {
    l().Debugf("Dialing %s address %q via fallback - error %q", network, address,
               direct.error().message());
    return direct;
  }
  l().Debugf("Dialing %s address %q via fallback - success, %s -> %s", network, address,
             direct->LocalAddr(), direct->RemoteAddr());
  (void)SetTCPOptions(*direct);
  return direct;
}

std::string LocalOrPeer(int fd, bool peer) {
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
  if (r != 0) return "";
  return SockaddrString(reinterpret_cast<struct sockaddr*>(&ss));
}

}  // namespace

namespace internal {
// Works on the given list alone and neither reads nor changes the loaded settings.
bool BypassesProxy(std::string_view no_proxy, std::string_view host) {
  PerHost p;
  p.AddFromString(no_proxy);
  return p.Bypass(std::string(host));
}

// Dials already running keep the copy they took; later ones see the new values.
void ReloadFromEnvironment() {
  std::lock_guard lock(g_state_mu);
  g_state = Load();
}
}  // namespace internal

// ---- Conn ----

Conn::Conn(util::UniqueFd fd, std::string network, std::optional<std::string> requested)
    : fd_(std::move(fd)), network_(std::move(network)), requested_(std::move(requested)) {}

std::string Conn::LocalAddr() const { return fd_ ? LocalOrPeer(fd_.Get(), false) : ""; }

// A connection made through DialWithFallback's proxy path answers with the requested address, even
// after Close; others ask the socket.
std::string Conn::RemoteAddr() const {
  if (requested_) return *requested_;
  return fd_ ? LocalOrPeer(fd_.Get(), true) : "";
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  while (true) {
    ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
    // 0 means the peer has finished sending, or that buf is empty; it is not an error.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR)
      return Unexpected(Error::FromErrno(errno, Sprintf("read: %s", StrError(errno))));
  }
}

Error Conn::Write(std::string_view data) {
  // Without a deadline this waits as long as the peer takes to accept the data.
  return WriteAll(fd_.Get(), data, std::nullopt, "write");
}

Error Conn::Close() {
  if (!fd_) return Error("close: connection already closed");
  if (fd_.Close() != 0) return Error::FromErrno(errno, Sprintf("close: %s", StrError(errno)));
  return Error();
}

// ---- operations ----

void Init() {
  (void)l();
  (void)Current();
}

bool UsingProxy() { return Current().proxy.has_value(); }

Result<Conn> Dial(std::string_view network, std::string_view address) {
  State s = Current();
  // This path returns the socket with the system's defaults; SetTCPOptions is applied in
  // DialWithFallback.
  if (!s.proxy) return DirectDial(network, address, std::nullopt);
  return DialWithFallback(
      *s.proxy,
      [](std::string_view n, std::string_view a) { return DirectDial(n, a, std::nullopt); },
      s.no_fallback, network, address);
}

Result<Conn> DialTimeout(std::string_view network, std::string_view address,
                         std::chrono::nanoseconds timeout) {
  State s = Current();
  if (!s.proxy) return DirectDial(network, address, timeout);
  DialFunc direct = [timeout](std::string_view n, std::string_view a) {
    return DirectDial(n, a, timeout);
  };
  // The cached dialer was built without a timeout, so one with this timeout is built from the
  // environment, while no_fallback still comes from the cached state. The proxy connection, the
  // handshake and the fallback each start their own deadline from timeout.
  auto proxy = GetDialer(direct, timeout);
  // The variable may have been cleared since the state was loaded.
  if (!proxy) return DirectDial(network, address, timeout);
  return DialWithFallback(*proxy, direct, s.no_fallback, network, address);
}

Error SetTCPOptions(const Conn& conn) { return SetTCPOptions(conn.fd()); }

Error SetTCPOptions(int fd) {
  int type = 0, proto = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return Errorf("unknown connection type %s", "non-socket descriptor");
  }
  len = sizeof proto;
  ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len);
  len = sizeof domain;
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  // The options below are specific to TCP, so other sockets are refused before anything is
  // changed. A UDP socket, for example, is reported as "ip datagram socket".
  if (type != SOCK_STREAM || proto != IPPROTO_TCP || (domain != AF_INET && domain != AF_INET6)) {
    std::string kind = domain == AF_UNIX                         ? "unix"
                       : domain == AF_INET || domain == AF_INET6 ? "ip"
                                                                 : Sprintf("family-%d", domain);
    kind += type == SOCK_STREAM  ? " stream socket"
            : type == SOCK_DGRAM ? " datagram socket"
                                 : " socket";
    return Errorf("unknown connection type %s", kind);
  }
  auto set = [fd](int level, int opt, const void* v, socklen_t n, std::string_view name) {
    if (::setsockopt(fd, level, opt, v, n) != 0) {
      return Error::FromErrno(errno, Sprintf("setsockopt %s: %s", name, StrError(errno)));
    }
    return Error();
  };
  // Linger switched on with a time of 0: close returns at once, discards unsent data and resets
  // the connection.
  struct linger lg = {1, 0};
  if (Error e = set(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "linger")) return e;
  // Turning TCP_NODELAY off leaves small writes to be gathered by Nagle's algorithm. An idle
  // connection is probed after 60 seconds and then every 60 seconds.
  int off = 0, on = 1, period = 60;
  if (Error e = set(IPPROTO_TCP, TCP_NODELAY, &off, sizeof off, "nodelay")) return e;
  if (Error e = set(IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period, "keepidle")) return e;
  if (Error e = set(IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period, "keepintvl")) return e;
  // Switched on last, when both intervals are in place. The first option that fails ends the
  // function, and those already set stay set.
  if (Error e = set(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "keepalive")) return e;
  return Error();
}

}  // namespace qm::dialer
