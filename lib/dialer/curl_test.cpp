/*
 * Runs libcurl requests against small servers on loopback and checks which path each connection
 * took. HttpServer records the request lines it receives, Microsocks runs a real SOCKS5 proxy as a
 * child process, and Env sets proxy variables for one scope. A test starts its servers first, then
 * creates Env, then calls Get, because the dialer settings must be reloaded after the variables
 * change and before the handle is made. The dial counters in Fetched tell a proxied connection
 * from a fallback or from one curl made itself.
 */
#include "dialer/curl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "dialer/dialer.h"
#include "dialer/dialer_internal.h"
#include "testing/ports.h"

namespace qm::dialer {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel choose a free port, which getsockname then reports through port. The
// socket already listens on return, so clients can connect before any accept runs.
int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Answers every request with "ok" and remembers the request lines it saw.
class HttpServer {
 public:
  // Listen writes port_ while fd_ is being initialised, so port_ must stay declared before fd_;
  // otherwise its own initialiser would reset it to 0 afterwards.
  HttpServer() : fd_(Listen(&port_)) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        struct pollfd p = {fd_, POLLIN, 0};
        // The 20 ms limit brings the loop back to its stop check, so the destructor is not stuck
        // waiting for another client.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, n);
        }
        {
          // The line is stored before the response goes out, so a test that has received its reply
          // will find it in lines().
          std::lock_guard lock(mu_);
          lines_.push_back(req.substr(0, req.find("\r\n")));
        }
        const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ::send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~HttpServer() {
    // The thread must have ended before fd_ is closed, since it polls and accepts on that
    // descriptor.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int port_ = 0;
  int fd_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      names_.push_back(k);
      ::setenv(k, v, 1);
    }
    // The dialer caches its settings, so changing the variables has no effect on it until this
    // reload.
    internal::ReloadFromEnvironment();
  }
  ~Env() {
    for (const char* n : names_) ::unsetenv(n);
    internal::ReloadFromEnvironment();
  }

 private:
  // Holds the caller's pointers, not copies, so the names must outlive the object; string literals
  // do.
  std::vector<const char*> names_;
};

// curl treats a return value other than the size it passed as a write error and aborts the
// transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Fetched {
  CURLcode code;
  std::string body;
  int dials;
  int proxied;
};

Fetched Get(const std::string& url) {
  auto h = HTTPHandle::New(url);
  EXPECT_TRUE(h) << h.error().message();
  // The counts of -1 cannot be mistaken for a request that ran without the dialer, which reports
  // 0.
  if (!h) return {CURLE_FAILED_INIT, "", -1, -1};
  std::string body;
  curl_easy_setopt(h->get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h->get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h->get(), CURLOPT_TIMEOUT, 10L);
  CURLcode code = curl_easy_perform(h->get());
  return {code, body, h->dialer().Dials(), h->dialer().ProxiedDials()};
}

class Microsocks {
 public:
  Microsocks() : port_(::qm::testing::FreeLoopbackPort()) {
    std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr);
      ::_exit(127);
    }
    // An accepted connection is the sign that the proxy is up. If the program cannot be started,
    // the child exits with 127 and ready_ is still false after 5 seconds.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && !ready_) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      ready_ = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (!ready_) std::this_thread::sleep_for(10ms);
    }
  }
  ~Microsocks() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }
  std::string Url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(CurlDialerTest, WithoutProxyCurlConnectsItself) {
  HttpServer server;
  auto r = Get("http://127.0.0.1:" + std::to_string(server.port()) + "/x");
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "ok");
  // With no SOCKS proxy in use, curl opens the socket on its own and the counter stays at 0.
  EXPECT_EQ(r.dials, 0);
  EXPECT_EQ(server.lines(), std::vector<std::string>{"GET /x HTTP/1.1"});
}

TEST(CurlDialerTest, SocksProxyCarriesRequests) {
  Microsocks socks;
  ASSERT_TRUE(socks.ready());
  HttpServer server;
  // Fallback is switched off so that a failing proxy shows up as an error, not as a successful
  // direct connection.
  Env env({{"all_proxy", socks.Url().c_str()}, {"ALL_PROXY_NO_FALLBACK", "1"}});
  // A host name: resolved by the proxy, never here.
  auto r = Get("http://localhost:" + std::to_string(server.port()) + "/via");
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.dials, 1);
  EXPECT_EQ(r.proxied, 1);
}

TEST(CurlDialerTest, OurFallbackRulesNotCurls) {
  // curl on its own would use this dead proxy and fail; the dialer falls back.
  HttpServer server;
  // The port was free a moment ago and nothing is started on it, so connecting to the proxy should
  // be refused.
  const std::string dead =
      "socks5://127.0.0.1:" + std::to_string(::qm::testing::FreeLoopbackPort());
  Env env({{"all_proxy", dead.c_str()}, {"ALL_PROXY", dead.c_str()}});
  auto r = Get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.dials, 1);
  // One dial with none proxied means the connection came from the direct fallback.
  EXPECT_EQ(r.proxied, 0);
}

TEST(CurlDialerTest, HttpProxyFromEnvironment) {
  HttpServer proxy;
  HttpServer target;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  Env env({{"http_proxy", proxy_url.c_str()}});
  // The .invalid domain is reserved and does not resolve, so success shows that the name was
  // passed to the proxy unresolved.
  auto r = Get("http://example.invalid/page");
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(proxy.lines(), std::vector<std::string>{"GET http://example.invalid/page HTTP/1.1"});
  // Loopback destinations never go to the HTTP proxy.
  r = Get("http://127.0.0.1:" + std::to_string(target.port()) + "/direct");
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(target.lines(), std::vector<std::string>{"GET /direct HTTP/1.1"});
  // Still one line: the second request did not touch the proxy although http_proxy was set.
  EXPECT_EQ(proxy.lines().size(), 1u);
}

TEST(CurlDialerTest, RefusesOtherSchemes) {
  // The three inputs are a scheme other than http or https, a URL without a host, and text without
  // a scheme.
  EXPECT_FALSE(HTTPHandle::New("ftp://x/"));
  EXPECT_FALSE(HTTPHandle::New("http://"));
  EXPECT_FALSE(HTTPHandle::New("not a url"));
  // A handle moved away keeps working in its new place; the old one holds nothing.
  HttpServer server;
  auto h = HTTPHandle::New("http://127.0.0.1:" + std::to_string(server.port()) + "/moved");
  ASSERT_TRUE(h);
  HTTPHandle moved = std::move(*h);
  EXPECT_EQ(h->get(), nullptr);
  std::string body;
  curl_easy_setopt(moved.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(moved.get(), CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(moved.get()), CURLE_OK);
  EXPECT_EQ(body, "ok");
}

}  // namespace
}  // namespace qm::dialer
