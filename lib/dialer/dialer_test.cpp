/*
 * Runs the dialer against loopback servers: direct dials, dials through a SOCKS5 proxy, fallback,
 * no_proxy exemptions, time-outs and socket options, plus the address parsing beneath them. The
 * target sends "hello" and the scripted proxy sends "fake" instead of relaying, so the bytes a
 * test reads tell which path its connection took; a microsocks child process covers the real
 * handshake and password check. Proxy state belongs to the whole process (environment variables
 * plus what the dialer read from them), so a ProxyEnv must be in place before a dial, and these
 * tests cannot share a process in parallel. Captured log lines are shared in the same way and pile
 * up from test to test.
 */
#include "dialer/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "dialer/addr.h"
#include "dialer/dialer_internal.h"
#include "logger/logger.h"
#include "testing/ports.h"
#include "util/format.h"

namespace qm::dialer {
namespace {

using namespace std::chrono_literals;

// ---- helpers ----

int ListenLoopback(int backlog, int* port) {
  // Port 0 is left in the address, so the kernel picks a free port at bind; getsockname then reads
  // it back into *port. A failed bind or listen gives -1 and leaves *port untouched.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (::listen(fd, backlog) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback server that greets every connection with "hello" and closes it.
class HelloServer {
 public:
  HelloServer() : fd_(ListenLoopback(16, &port_)) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        struct pollfd p = {fd_, POLLIN, 0};
        // The 20 ms poll bounds how long a stop request goes unnoticed; a blocking accept would
        // hang the join in the destructor when no client comes.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ::send(c, "hello", 5, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~HelloServer() {
    // The thread is joined before the listener is closed, so it never polls a closed descriptor or
    // one whose number has been reused.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Must stay declared before fd_: members are initialised in declaration order, and
  // ListenLoopback writes the port here while fd_ is being initialised. The other way round, the =
  // 0 would wipe it.
  int port_ = 0;
  int fd_;
  std::jthread thread_;
};

std::string ReadAll(Conn& c) {
  std::string out;
  uint8_t buf[64];
  while (true) {
    auto n = c.Read(buf);
    // An error ends the loop just as end of stream does, so a broken connection shows up as a
    // short result, not as a failure of its own.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// Sets proxy variables for one test and makes the dialer read them as at start.
class ProxyEnv {
 public:
  // A null argument unsets its variable, so settings inherited from the shell cannot leak into a
  // test. The reload comes last because it reads what the three Set calls have just left.
  ProxyEnv(const char* all_proxy, const char* no_proxy = nullptr, bool no_fallback = false) {
    Set("all_proxy", all_proxy);
    Set("no_proxy", no_proxy);
    Set("ALL_PROXY_NO_FALLBACK", no_fallback ? "1" : nullptr);
    internal::ReloadFromEnvironment();
  }
  ~ProxyEnv() {
    // The variables are removed, not put back to earlier values. When two ProxyEnv objects
    // overlap, the first to be destroyed clears the settings of both.
    for (const char* n : {"all_proxy", "no_proxy", "ALL_PROXY_NO_FALLBACK"}) ::unsetenv(n);
    internal::ReloadFromEnvironment();
  }
  // Changes the environment without a reload, which lets a test make the live variables differ
  // from what the dialer read earlier.
  static void Set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
};

struct TCPOptions {
  int linger_on, linger_secs, nodelay, keepalive, keepidle, keepintvl;
};

TCPOptions OptionsOf(int fd) {
  TCPOptions o{};
  struct linger lg {};
  socklen_t len = sizeof lg;
  ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len);
  o.linger_on = lg.l_onoff;
  o.linger_secs = lg.l_linger;
  // SO_LINGER used the size of struct linger; the options below are plain ints, so the length has
  // to be set again.
  len = sizeof(int);
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &o.nodelay, &len);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.keepalive, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.keepidle, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.keepintvl, &len);
  return o;
}

// Linger on with 0 seconds is the resetting close, and nodelay 0 means Nagle's algorithm is
// active. The two 60s are the idle time before the first keep-alive probe and the gap between
// probes.
void ExpectProgramOptions(const Conn& c) {
  TCPOptions o = OptionsOf(c.fd());
  EXPECT_EQ(o.linger_on, 1);
  EXPECT_EQ(o.linger_secs, 0);
  EXPECT_EQ(o.nodelay, 0);
  EXPECT_EQ(o.keepalive, 1);
  EXPECT_EQ(o.keepidle, 60);
  EXPECT_EQ(o.keepintvl, 60);
}

// Every message of the shared logger with its level, debug included, for the credential check.
std::vector<std::pair<logger::LogLevel, std::string>>& LoggedLines() {
  // Lives until the process ends and is never cleared, so a search also sees lines from earlier
  // tests. Access it only with g_log_mu held, since lines may arrive from other threads.
  static std::vector<std::pair<logger::LogLevel, std::string>> lines;
  return lines;
}
std::mutex g_log_mu;

void CaptureLog() {
  static std::once_flag once;
  // One handler for the whole process; adding one per test would record each message several
  // times.
  std::call_once(once, [] {
    logger::DefaultLogger().AddHandler(logger::LevelDebug,
                                       [](logger::LogLevel level, const std::string& m) {
                                         std::lock_guard lock(g_log_mu);
                                         LoggedLines().emplace_back(level, m);
                                       });
  });
  Init();  // registers the facility, which would switch it off again if done later
  logger::DefaultLogger().SetDebug("dialer", true);
}

// True when a message of at least min_level contains needle.
bool LogMentions(std::string_view needle, logger::LogLevel min_level = logger::LevelDebug) {
  std::lock_guard lock(g_log_mu);
  for (const auto& [level, line] : LoggedLines()) {
    // Levels are ordered by severity, so passing LevelVerbose leaves out the debug lines.
    if (level >= min_level && line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// microsocks on a loopback port, stopped by its process id.
class Microsocks {
 public:
  explicit Microsocks(const char* user = nullptr, const char* pass = nullptr)
      : port_(::qm::testing::FreeLoopbackPort()) {
    // Built before the fork so that the child needs no allocation for it between fork and exec.
    std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      // exec returns only on failure, for example when microsocks is not installed. The child then
      // leaves through _exit(127), which skips the exit handlers and buffered output it inherited
      // from the test process.
      if (user) {
        ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", port.c_str(), "-u", user,
                 "-P", pass, nullptr);
      } else {
        ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr);
      }
      ::_exit(127);
    }
    // Ready once it accepts connections.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Each round tries a fresh socket, then checks whether the child has already died, then sleeps
    // 10 ms. The result is left in ready_, which the tests assert, so a missing program is
    // reported at once and not after the full 5 s.
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) {
        ready_ = true;
        break;
      }
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped here, so its id may be reused; -1 keeps the destructor from
        // signalling an unrelated process.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Microsocks() {
    // Waiting after the SIGTERM reaps the child, so no zombie is left and the server is gone
    // before the test returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string Url(std::string_view userinfo = "") const {
    return "socks5://" + std::string(userinfo) + "127.0.0.1:" + std::to_string(port_);
  }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A SOCKS5 server of our own for the cases a real one will not show: it records what the
// client asked for and answers with a chosen reply code; on success it sends "fake" and
// closes instead of relaying.
class FakeSocks {
 public:
  // The default 0 is the SOCKS5 success code; 5 means connection refused. Clients are served one
  // at a time on the single thread, so a client that stalls in mid-request holds up the next one
  // and the destructor.
  explicit FakeSocks(uint8_t reply = 0) : reply_(reply), fd_(ListenLoopback(16, &port_)) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        Serve(c);
        ::close(c);
      }
    });
  }
  ~FakeSocks() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  uint8_t atyp() const { return atyp_.load(); }
  std::string host() const {
    std::lock_guard lock(mu_);
    return host_;
  }

 private:
  // Loops because recv may deliver a message in pieces. A close or error before n bytes gives
  // false; n = 0 succeeds without reading.
  static bool ReadN(int fd, uint8_t* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::recv(fd, buf + done, n - done, 0);
      if (r <= 0) return false;
      done += r;
    }
    return true;
  }
  void Serve(int c) {
    connections_++;
    uint8_t buf[300];
    // The greeting is a version byte, a count and that many method bytes: at most 2 + 255 = 257,
    // which fits in buf. The offered methods are not looked at; the answer 05 00 selects "no
    // authentication".
    if (!ReadN(c, buf, 2) || !ReadN(c, buf + 2, buf[1])) return;
    ::send(c, "\x05\x00", 2, MSG_NOSIGNAL);
    // Version, command, reserved byte and address type. Only the type is used, and it decides how
    // many address bytes follow: 4 for IPv4 (1), a length byte plus name (3), or 16 for IPv6 (4).
    if (!ReadN(c, buf, 4)) return;
    atyp_ = buf[3];
    std::string host;
    if (buf[3] == 1) {
      if (!ReadN(c, buf, 4)) return;
      host = IPString(IP(buf, buf + 4));
    } else if (buf[3] == 3) {
      if (!ReadN(c, buf, 1)) return;
      // Copied out first, because the name is read over the length byte at the start of buf.
      size_t n = buf[0];
      if (!ReadN(c, buf, n)) return;
      host.assign(reinterpret_cast<char*>(buf), n);
    } else if (buf[3] == 4) {
      if (!ReadN(c, buf, 16)) return;
      host = IPString(IP(buf, buf + 16));
    }
    // The port is read and dropped. Closing a socket with unread input can reset the connection
    // and cost the client the reply.
    if (!ReadN(c, buf, 2)) return;
    {
      // Stored before the reply is sent, so once a Dial has succeeded, host() already returns the
      // name or address of that request.
      std::lock_guard lock(mu_);
      host_ = host;
    }
    const uint8_t reply[10] = {5, reply_, 0, 1, 127, 0, 0, 1, 0, 80};
    ::send(c, reply, sizeof reply, MSG_NOSIGNAL);
    if (reply_ == 0) ::send(c, "fake", 4, MSG_NOSIGNAL);
  }

  uint8_t reply_;
  // Declared before fd_ for the same reason as in HelloServer: the initialiser of fd_ fills it in.
  int port_ = 0;
  int fd_;
  std::atomic<int> connections_{0};
  std::atomic<uint8_t> atyp_{0};
  mutable std::mutex mu_;
  std::string host_;
  std::jthread thread_;
};

// ---- addresses ----

TEST(AddrTest, SplitHostPort) {
  // A row with a null error must parse into host and port; otherwise the whole message is
  // compared. Brackets are removed from the host, and an empty host, as in ":80", is accepted.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"a.lan:22000", "a.lan", "22000", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {":80", "", "80", nullptr},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

TEST(AddrTest, CIDRContains) {
  struct Case {
    const char* net;
    const char* ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7/24", "192.168.1.200", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "fd00::1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"::ffff:10.0.0.0/104", "10.1.1.1", true},
  };
  for (const auto& c : cases) {
    auto net = ParseCIDR(c.net);
    ASSERT_TRUE(net) << c.net;
    EXPECT_EQ(net->Contains(*ParseIP(c.ip)), c.in) << c.net << " " << c.ip;
  }
  // In turn: no prefix, a prefix above 32, no valid address, an empty prefix, and a prefix above
  // 128.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "x/8", "10.0.0.0/", "::/129"}) {
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
  }
  EXPECT_EQ(ParseCIDR("192.168.1.7/24")->String(), "192.168.1.0/24");
}

TEST(NoProxyTest, Destinations) {
  // The spaces after some commas and the trailing dot of "myhost." are deliberate and must not
  // affect matching. "*.lan" covers "lan" itself and names at any depth below it, but not "alan";
  // a plain host name does not cover its subdomains.
  const char* list = "10.0.0.0/8, 192.168.1.5,*.lan, myhost., fd00::/8, ::1";
  struct Case {
    const char* host;
    bool bypass;
  } cases[] = {
      {"10.1.2.3", true},   {"11.1.2.3", false},    {"192.168.1.5", true},   {"192.168.1.6", false},
      {"a.lan", true},      {"b.a.lan", true},      {"lan", true},           {"alan", false},
      {"a.lan.com", false}, {"myhost", true},       {"other.myhost", false}, {"fd00::5", true},
      {"::1", true},        {"example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::BypassesProxy(list, c.host), c.bypass) << c.host;
  }
}

// ---- dialling ----

TEST(DialTest, DirectWithoutProxy) {
  ProxyEnv env(nullptr);
  HelloServer server;
  EXPECT_FALSE(UsingProxy());
  // Both entry points run through the same checks, since DialTimeout treats the environment
  // differently from Dial.
  for (int timed = 0; timed < 2; ++timed) {
    auto c = timed ? DialTimeout("tcp", server.Address(), 1s) : Dial("tcp", server.Address());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->Proxied());
    EXPECT_EQ(c->RemoteAddr(), server.Address());
    TCPOptions o = OptionsOf(c->fd());
    EXPECT_EQ(o.linger_on, 0) << "no options on a plain direct dial";
    EXPECT_EQ(o.keepalive, 0);
    EXPECT_EQ(ReadAll(*c), "hello");
  }
  // Nothing listens on a port that was just found free, so the kernel refuses the connection at
  // once.
  auto refused = Dial("tcp", "127.0.0.1:" + std::to_string(::qm::testing::FreeLoopbackPort()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Errno(), ECONNREFUSED);
  EXPECT_FALSE(Dial("udp", server.Address()));
  EXPECT_NE(Dial("tcp", "127.0.0.1").error().message().find("missing port in address"),
            std::string::npos);
}

TEST(DialTest, OtherSchemeMeansNoProxy) {
  FakeSocks fake;
  for (std::string url : {"http://127.0.0.1:3128", "socks4://127.0.0.1:1080", "not a url"}) {
    ProxyEnv env(url.c_str());
    EXPECT_FALSE(UsingProxy()) << url;
  }
  // The counter-check: with a socks5 URL the same steps do find a proxy, so the results above come
  // from the URLs and not from the set-up.
  ProxyEnv env(fake.Url().c_str());
  EXPECT_TRUE(UsingProxy());
}

TEST(DialTest, TimeoutAgainstSilentAddress) {
  ProxyEnv env(nullptr);
  // A listener whose accept queue is full drops further handshakes: nothing answers.
  int port = 0;
  int fd = ListenLoopback(0, &port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<int> fillers;
  // The sockets are non-blocking because a connect to the full queue would otherwise stall the
  // test itself. They stay open until the dial is over so that the queue remains full.
  for (int i = 0; i < 4; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  auto start = std::chrono::steady_clock::now();
  auto c = DialTimeout("tcp", addr, 200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Errno(), ETIMEDOUT) << c.error().message();
  EXPECT_NE(c.error().message().find("i/o timeout"), std::string::npos);
  // The lower bound allows 10 ms of slack on the 200 ms limit; the upper one shows that the dial
  // did not wait for the kernel's own, much longer connect time-out.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
  for (int s : fillers) ::close(s);
  ::close(fd);
}

TEST(DialTest, ThroughRealSocksServer) {
  CaptureLog();
  Microsocks socks;
  ASSERT_TRUE(socks.ready()) << "microsocks did not start";
  HelloServer server;
  // Without fallback, a broken proxy path fails the test instead of being hidden by a direct
  // connection to the same server.
  ProxyEnv env(socks.Url().c_str(), nullptr, /*no_fallback=*/true);
  ASSERT_TRUE(UsingProxy());
  // A host name goes to the proxy as it is; the connection reports it as its remote address.
  const std::string addr = "localhost:" + std::to_string(server.port());
  for (int timed = 0; timed < 2; ++timed) {
    auto c = timed ? DialTimeout("tcp", addr, 2s) : Dial("tcp", addr);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->Proxied());
    EXPECT_EQ(c->RemoteAddr(), addr);
    ExpectProgramOptions(*c);
    EXPECT_EQ(ReadAll(*c), "hello");
  }
  EXPECT_TRUE(LogMentions("via proxy - success"));
}

TEST(DialTest, ThroughRealSocksServerWithPassword) {
  CaptureLog();
  Microsocks socks("bob", "s3cret-pw");
  ASSERT_TRUE(socks.ready()) << "microsocks did not start";
  HelloServer server;
  {
    ProxyEnv env(socks.Url("bob:s3cret-pw@").c_str(), nullptr, true);
    auto c = Dial("tcp", server.Address());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->Proxied());
    EXPECT_EQ(ReadAll(*c), "hello");
  }
  {
    // Fallback is off here too, since a direct dial would succeed and cover up the rejected
    // password.
    ProxyEnv env(socks.Url("bob:wrong-pw@").c_str(), nullptr, true);
    auto c = DialTimeout("tcp", server.Address(), 2s);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("socks connect"), std::string::npos) << c.error().message();
    EXPECT_EQ(c.error().message().find("wrong-pw"), std::string::npos);
  }
  // Debug lines are captured as well, so this covers the most detailed output of both dials above.
  EXPECT_FALSE(LogMentions("s3cret-pw"));
  EXPECT_FALSE(LogMentions("wrong-pw"));
}

TEST(DialTest, HostNamesAreSentUnresolved) {
  FakeSocks fake;
  ProxyEnv env(fake.Url().c_str(), nullptr, true);
  // The .invalid zone is reserved and never resolves, so the dial can succeed only if no lookup
  // happens on this side.
  auto c = Dial("tcp", "no-such-host.invalid:443");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(fake.atyp(), 3);
  EXPECT_EQ(fake.host(), "no-such-host.invalid");
  EXPECT_EQ(c->RemoteAddr(), "no-such-host.invalid:443");
  EXPECT_EQ(ReadAll(*c), "fake");

  // An IP literal travels in binary form, not as a name: the brackets are stripped and address
  // type 4 is sent.
  auto c2 = Dial("tcp", "[fd00::7]:1");
  ASSERT_TRUE(c2);
  EXPECT_EQ(fake.atyp(), 4);
  EXPECT_EQ(fake.host(), "fd00::7");
}

TEST(DialTest, ProxyFailureFallsBackUnlessDisabled) {
  CaptureLog();
  HelloServer server;
  FakeSocks refusing(5);
  // Two kinds of failure are tried: a proxy port where nothing listens, and a proxy that answers
  // the handshake but refuses the request with code 5.
  const std::string down =
      "socks5://127.0.0.1:" + std::to_string(::qm::testing::FreeLoopbackPort());
  for (const std::string& proxy : {down, refusing.Url()}) {
    SCOPED_TRACE(proxy);
    {
      ProxyEnv env(proxy.c_str());
      auto c = Dial("tcp", server.Address());
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_FALSE(c->Proxied()) << "a fallback connection is returned unwrapped";
      EXPECT_EQ(c->RemoteAddr(), server.Address());
      // A fallback connection carries the program's socket options although it is direct, unlike a
      // dial with no proxy configured.
      ExpectProgramOptions(*c);
      EXPECT_EQ(ReadAll(*c), "hello");
      auto t = DialTimeout("tcp", server.Address(), 1s);
      ASSERT_TRUE(t);
      EXPECT_FALSE(t->Proxied());
    }
    {
      ProxyEnv env(proxy.c_str(), nullptr, /*no_fallback=*/true);
      auto c = Dial("tcp", server.Address());
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().message().find("socks connect"), std::string::npos)
          << c.error().message();
    }
  }
  // The refusing proxy gets a Dial and a DialTimeout with fallback on and a Dial with it off; at
  // least two must have reached it, which shows that the proxy is tried before the direct route.
  EXPECT_GE(refusing.connections(), 2);
  ProxyEnv env(refusing.Url().c_str(), nullptr, true);
  EXPECT_NE(Dial("tcp", server.Address()).error().message().find("connection refused"),
            std::string::npos);
  EXPECT_TRUE(LogMentions("via fallback - success"));
  // A fallback is routine where the proxy is optional: debug lines only.
  EXPECT_FALSE(LogMentions("via fallback", logger::LevelVerbose));
}

TEST(DialTest, NoProxyDestinationsAreDialledDirectlyButWrapped) {
  HelloServer server;
  FakeSocks fake;
  ProxyEnv env(fake.Url().c_str(), "10.0.0.0/8,127.0.0.0/8", true);
  auto c = Dial("tcp", server.Address());
  ASSERT_TRUE(c) << c.error().message();
  // Proxied() only tells whether a requested address is attached, so it is true here although the
  // connection went straight to the server, as "hello" and the zero count below show.
  EXPECT_TRUE(c->Proxied());
  EXPECT_EQ(c->RemoteAddr(), server.Address());
  EXPECT_EQ(ReadAll(*c), "hello");
  EXPECT_EQ(fake.connections(), 0);
}

TEST(DialTest, DialTimeoutReadsEnvironmentAgain) {
  HelloServer server;
  FakeSocks fake;
  ProxyEnv env(fake.Url().c_str(), nullptr, true);
  ASSERT_TRUE(UsingProxy());
  // Exempted after start: DialTimeout sees it, Dial keeps the start-time rules.
  ProxyEnv::Set("no_proxy", "127.0.0.1");
  // "hello" means the target was reached directly and "fake" means the proxy answered, so the
  // greeting shows which set of rules each call applied.
  auto t = DialTimeout("tcp", server.Address(), 1s);
  ASSERT_TRUE(t);
  EXPECT_EQ(ReadAll(*t), "hello");
  EXPECT_EQ(fake.connections(), 0);
  auto d = Dial("tcp", server.Address());
  ASSERT_TRUE(d);
  EXPECT_EQ(ReadAll(*d), "fake");
  // Proxy gone from the environment: a plain direct dial.
  ProxyEnv::Set("all_proxy", nullptr);
  t = DialTimeout("tcp", server.Address(), 1s);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Proxied());
  EXPECT_EQ(OptionsOf(t->fd()).keepalive, 0);
}

TEST(SetTCPOptionsTest, OnlyTCPConnections) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The Conn takes over sv[0] and closes it; only sv[1] is left to close by hand.
  Conn unix_conn(util::UniqueFd(sv[0]), "unix");
  Error err = SetTCPOptions(unix_conn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown connection type unix stream socket");
  ::close(sv[1]);

  ProxyEnv env(nullptr);
  HelloServer server;
  auto c = Dial("tcp", server.Address());
  ASSERT_TRUE(c);
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success. The plain direct
  // dial came without options, so those checked next were set by this call.
  ASSERT_FALSE(SetTCPOptions(*c));
  ExpectProgramOptions(*c);
}

}  // namespace
}  // namespace qm::dialer
