// The service on a real loopback listener: plain and TLS clients on one port, the REST rules,
// restarts on GUI changes, and listen failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "api/middleware.h"
#include "api/service.h"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::vector<std::string> cookies;  // the Set-Cookie values, name=value without attributes
  std::string body;
};

// One HTTP exchange on an open stream.
template <class S>
Reply exchange(S& s, boost::beast::flat_buffer& buf, http::request<http::string_body> req) {
  req.prepare_payload();
  http::write(s, req);
  http::response<http::string_body> res;
  http::read(s, buf, res);
  Reply r;
  r.status = res.result_int();
  for (auto& f : res) {
    r.headers[std::string(f.name_string())] = std::string(f.value());
    if (f.name() == http::field::set_cookie)
      r.cookies.push_back(std::string(f.value().substr(0, f.value().find(';'))));
  }
  r.body = res.body();
  return r;
}

http::request<http::string_body> mkreq(http::verb v, std::string target, std::string host,
                                       std::map<std::string, std::string> headers = {}) {
  http::request<http::string_body> req{v, target, 11};
  req.set(http::field::host, host);
  for (auto& [k, val] : headers) req.set(k, val);
  return req;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("apisvc-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    config::Configuration c;
    c.GUI.Enabled = true;
    c.GUI.RawAddress = "127.0.0.1:0";
    c.GUI.APIKey = "apikey";
    c.GUI.InsecureSkipHostCheck = true;  // the test connects to a numeric ephemeral port
    cfg = std::make_shared<MemoryConfig>(c);
  }
  void TearDown() override {
    if (svc) {
      svc->Stop();
      if (runner.joinable()) runner.join();
    }
    fs::remove_all(dir);
  }
  ServiceOptions opts() {
    ServiceOptions o;
    o.cert_file = (dir / "https-cert.pem").string();
    o.key_file = (dir / "https-key.pem").string();
    o.csrf_file = (dir / "csrftokens.txt").string();
    o.version = "v9.9.9";
    o.read_timeout = std::chrono::milliseconds(read_timeout_ms);
    o.restart_grace = std::chrono::milliseconds(restart_grace_ms);
    o.assets = {{"default/index.html", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9"
                                                   "\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25)}};  // "hello"
    o.fatal = [this](const std::string& m) { fatal.set_value(m); };
    return o;
  }
  void start() {
    svc = std::make_shared<Service>(protocol::DeviceID{}, cfg, nullptr, nullptr, opts());
    if (routes) routes(*svc);
    run();
    svc->WaitStarted();
    addr = waitAddr("");
  }
  void setAddress(const std::string& a) {
    auto c = cfg->RawCopy();
    c.GUI.RawAddress = a;
    (void)cfg->Replace(c);
  }
  // Runs the service as the supervisor would: again after every return but a stop.
  void run() {
    runner = std::thread([this] {
      for (;;) {
        Error err = svc->Serve();
        if (err.Is(ErrStopped)) return;
        if (err) {
          runs_failed++;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
  }
  // The address of the current run, once it differs from old.
  std::string waitAddr(const std::string& old) {
    for (int i = 0; i < 500; i++) {
      std::string a = svc->ListenAddr();
      if (!a.empty() && a != old) return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no listener";
    return "";
  }
  tcp::socket connect(const std::string& a) {
    tcp::socket s(io);
    auto colon = a.rfind(':');
    s.connect(tcp::endpoint(asio::ip::make_address(a.substr(0, colon)), std::stoi(a.substr(colon + 1))));
    return s;
  }
  Reply get(const std::string& target, std::map<std::string, std::string> headers = {}, http::verb v = http::verb::get) {
    auto s = connect(addr);
    boost::beast::flat_buffer buf;
    return exchange(s, buf, mkreq(v, target, addr, std::move(headers)));
  }
  // Changes the GUI settings and delivers the change as the configuration wrapper would.
  std::future<bool> commit(std::function<void(config::GUIConfiguration&)> change) {
    config::Configuration from = cfg->RawCopy(), to = from;
    change(to.GUI);
    (void)cfg->Replace(to);
    return std::async(std::launch::async, [this, from, to] { return svc->CommitConfiguration(from, to); });
  }

  fs::path dir;
  std::shared_ptr<MemoryConfig> cfg;
  std::shared_ptr<Service> svc;
  std::thread runner;
  std::string addr;
  std::atomic<int> runs_failed{0};
  std::promise<std::string> fatal;
  asio::io_context io;
  int read_timeout_ms = 10000;
  int restart_grace_ms = 10000;
  std::function<void(Service&)> routes;  // test handlers, registered before the first run
};

// A handler that holds its request until released, counting the requests it holds. Shared
// with its handlers, which may outlive the test's part in a retired server.
struct Gate : std::enable_shared_from_this<Gate> {
  std::promise<void> open_;
  std::shared_future<void> opened = open_.get_future().share();
  std::atomic<int> inside{0}, most{0};
  Handler handler() {
    return [self = shared_from_this()](Request&, Response& w) {
      int n = ++self->inside;
      for (int m = self->most; n > m && !self->most.compare_exchange_weak(m, n);) {
      }
      self->opened.wait();
      self->inside--;
      w.msg.body() = "released";
    };
  }
  void Open() { open_.set_value(); }
  // Polls until n requests are inside, for at most 10 s.
  bool WaitInside(int n) {
    for (int i = 0; i < 1000 && inside < n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return inside >= n;
  }
};

std::string b64(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(s[i]) << 16;
    if (i + 1 < s.size()) n |= static_cast<uint8_t>(s[i + 1]) << 8;
    if (i + 2 < s.size()) n |= static_cast<uint8_t>(s[i + 2]);
    out += k[n >> 18 & 63];
    out += k[n >> 12 & 63];
    out += i + 1 < s.size() ? k[n >> 6 & 63] : '=';
    out += i + 2 < s.size() ? k[n & 63] : '=';
  }
  return out;
}

TEST_F(ServiceTest, RestRulesOverPlainHTTP) {
  start();
  const std::map<std::string, std::string> key = {{"X-API-Key", "apikey"}};
  struct {
    http::verb method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {http::verb::get, "/rest/system/ping", 200, "{\"ping\":\"pong\"}"},
      {http::verb::post, "/rest/system/ping", 200, "{\"ping\":\"pong\"}"},
      {http::verb::put, "/rest/system/ping", 405, "Method not allowed\n"},
      {http::verb::delete_, "/rest/no/such/path", 405, "Method not allowed\n"},
      {http::verb::post, "/rest/system/status", 404, "404 page not found\n"},
      {http::verb::get, "/rest/nothing", 404, "404 page not found\n"},
      {http::verb::get, "/rest/debug/cpuprof", 400, "Debugging disabled\n"},
      {http::verb::post, "/rest/debug/cpuprof", 404, "404 page not found\n"},
      {http::verb::get, "/rest/system/config/insync", 200, "{\"configInSync\":true}"},
      {http::verb::get, "/index.html", 200, "hello"},
  };
  for (auto& c : cases) {
    Reply r = get(c.target, key, c.method);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers["X-Quillmere-Version"], "v9.9.9") << c.target;
  }
  Reply rest = get("/rest/system/ping", key);
  EXPECT_EQ(rest.headers["Cache-Control"], "max-age=0, no-cache, no-store");
  EXPECT_EQ(rest.headers["Content-Length"], std::to_string(rest.body.size()));
  EXPECT_EQ(get("/index.html").headers.count("Expires"), 0u);
  EXPECT_EQ(get("/rest", key).status, 301);

  // HEAD: the true length, no body (the parser would otherwise wait for 5 bytes).
  auto s = connect(addr);
  boost::beast::flat_buffer buf;
  http::write(s, mkreq(http::verb::head, "/", addr));
  http::response_parser<http::empty_body> p;
  p.skip(true);
  http::read(s, buf, p);
  EXPECT_EQ(p.get()["Content-Length"], "5");

  // The certificate was made, its key written 0600.
  struct stat st{};
  ASSERT_EQ(::stat(opts().key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServiceTest, TLSAndPlainOnOnePort) {
  start();
  auto tlsGet = [&](int version) -> Reply {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_security_level(ctx.native_handle(), 0);  // let the old client try
    ssl::stream<tcp::socket> s(connect(addr), ctx);
    s.handshake(ssl::stream_base::client);
    boost::beast::flat_buffer buf;
    return exchange(s, buf, mkreq(http::verb::get, "/rest/system/ping", addr, {{"X-API-Key", "apikey"}}));
  };
  EXPECT_EQ(tlsGet(TLS1_2_VERSION).status, 200);
  EXPECT_EQ(tlsGet(TLS1_3_VERSION).status, 200);
  EXPECT_THROW(tlsGet(TLS1_1_VERSION), boost::system::system_error);
  EXPECT_EQ(get("/rest/system/ping", {{"X-API-Key", "apikey"}}).status, 200);

  // With UseTLS a plain client is sent to https on the same host and port.
  auto done = commit([](config::GUIConfiguration& g) { g.RawUseTLS = true; });
  addr = waitAddr(addr);
  EXPECT_TRUE(done.get());
  Reply r = get("/index.html?x=1");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers["Location"], "https://" + addr + "/index.html?x=1");
  EXPECT_EQ(tlsGet(TLS1_3_VERSION).status, 200);
}

TEST_F(ServiceTest, PasswordChangeEndsOldConnectionsAndSessions) {
  start();
  // A kept-alive connection from before the change.
  auto s = connect(addr);
  boost::beast::flat_buffer buf;
  Reply first = exchange(s, buf, mkreq(http::verb::get, "/index.html", addr));
  EXPECT_EQ(first.status, 200);
  std::string old = addr;
  auto done = commit([](config::GUIConfiguration& g) {
    g.User = "admin";
    g.Password = BcryptHash("secret", 4);
  });
  addr = waitAddr(old);
  EXPECT_TRUE(done.get());  // the commit returns once the running service took it
  // The old connection gets no further answer from the old, unauthenticated chain.
  EXPECT_ANY_THROW(exchange(s, buf, mkreq(http::verb::get, "/index.html", old)));
  EXPECT_EQ(get("/index.html").status, 401);
  EXPECT_EQ(get("/index.html", {{"Authorization", "Basic YWRtaW46c2VjcmV0"}}).status, 200);  // admin:secret

  // A theme change restarts too; switching the GUI off needs a program restart.
  old = addr;
  auto theme = commit([](config::GUIConfiguration& g) { g.Theme = "dark"; });
  addr = waitAddr(old);
  EXPECT_TRUE(theme.get());
  old = addr;
  auto off = commit([](config::GUIConfiguration& g) { g.Enabled = false; });
  addr = waitAddr(old);
  EXPECT_FALSE(off.get());
}

TEST_F(ServiceTest, NonGUIChangeKeepsRunningAndStopReleasesCommits) {
  start();
  config::Configuration from = cfg->RawCopy(), to = from;
  to.Options.MaxSendKbps = 10;
  EXPECT_TRUE(svc->CommitConfiguration(from, to));
  EXPECT_EQ(svc->ListenAddr(), addr);

  svc->Stop();
  runner.join();
  // No run takes the change any more: Stop releases the waiting commit.
  auto late = commit([](config::GUIConfiguration& g) { g.Debugging = true; });
  EXPECT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(ServiceTest, ListenFailuresAndCertificateRecreation) {
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  setAddress(busy);
  svc = std::make_shared<Service>(protocol::DeviceID{}, cfg, nullptr, nullptr, opts());
  auto fut = fatal.get_future();
  EXPECT_TRUE(svc->Serve());
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fut.get().starts_with("Starting API/GUI:"));

  // After a first good start, a taken port is only retried.
  fatal = {};
  setAddress("127.0.0.1:0");
  run();
  svc->WaitStarted();
  addr = waitAddr("");
  fs::remove(opts().cert_file);
  auto moved = commit([&](config::GUIConfiguration& g) { g.RawAddress = busy; });
  EXPECT_TRUE(moved.get());
  for (int i = 0; i < 1000 && runs_failed < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(runs_failed.load(), 2);
  EXPECT_TRUE(fs::exists(opts().cert_file)) << "the certificate is made again at the restart";
  auto back = commit([&](config::GUIConfiguration& g) { g.RawAddress = "127.0.0.1:0"; });
  EXPECT_TRUE(back.get());
  // A retry that started between the change and its notice listens on the new address and
  // is then restarted for the change: ask until a listener stays long enough to answer.
  int status = 0;
  for (int i = 0; i < 100 && status != 200; i++) {
    addr = waitAddr("");
    try {
      status = get("/rest/system/ping", {{"X-API-Key", "apikey"}}).status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(status, 200);
}

TEST_F(ServiceTest, IdleConnectionsTimeOut) {
  read_timeout_ms = 300;
  start();
  auto s = connect(addr);
  boost::beast::flat_buffer buf;
  EXPECT_EQ(exchange(s, buf, mkreq(http::verb::get, "/index.html", addr)).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_ANY_THROW(exchange(s, buf, mkreq(http::verb::get, "/index.html", addr)));
}

// The first byte decides TLS or plain; a client silent past that second is served as plain.
TEST_F(ServiceTest, SilentClientIsServedAsPlain) {
  start();
  auto s = connect(addr);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  boost::beast::flat_buffer buf;
  EXPECT_EQ(exchange(s, buf, mkreq(http::verb::get, "/index.html", addr)).status, 200);
}

// A restart does not wait for ever on busy connections: one whose client stopped reading a
// large answer and one whose handler runs on are given the grace time, then closed.
TEST_F(ServiceTest, RestartIsBoundedByBusyConnections) {
  restart_grace_ms = 300;
  const std::map<std::string, std::string> key = {{"X-API-Key", "apikey"}};
  auto gate = std::make_shared<Gate>();
  auto big_entered = std::make_shared<std::atomic<bool>>(false);
  routes = [&](Service& s) {
    s.HandleGET("/rest/test/block", gate->handler());
    s.HandleGET("/rest/test/big", [big_entered](Request&, Response& w) {
      *big_entered = true;
      w.msg.body() = std::string(64 << 20, 'x');  // far more than the socket buffers hold
    });
  };
  start();
  auto reader = connect(addr);  // never reads its answer
  http::write(reader, [&] {
    auto r = mkreq(http::verb::get, "/rest/test/big", addr, key);
    r.prepare_payload();
    return r;
  }());
  auto waiter = connect(addr);
  http::write(waiter, [&] {
    auto r = mkreq(http::verb::get, "/rest/test/block", addr, key);
    r.prepare_payload();
    return r;
  }());
  ASSERT_TRUE(gate->WaitInside(1));
  for (int i = 0; i < 500 && !*big_entered; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto t0 = std::chrono::steady_clock::now();
  std::string old = addr;
  auto done = commit([](config::GUIConfiguration& g) { g.Debugging = true; });
  addr = waitAddr(old);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  if (!addr.empty()) {
    EXPECT_EQ(get("/rest/system/ping", key).status, 200);
  }
  // The handler that outlived the restart ends on its own, on a closed connection.
  gate->Open();
  reader.close();
  boost::beast::flat_buffer buf;
  EXPECT_ANY_THROW(exchange(waiter, buf, mkreq(http::verb::get, "/rest/system/ping", old, key)));
}

std::vector<std::string> sessionCookies(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& c : r.cookies)
    if (c.starts_with("sessionid-")) out.push_back(c);
  return out;
}

// A login checked against the old password while the password changes must not leave a
// session behind that the new chain accepts.
TEST_F(ServiceTest, LoginRacingAPasswordChangeLeavesNoSession) {
  auto c = cfg->RawCopy();
  c.GUI.User = "admin";
  c.GUI.Password = BcryptHash("old", 14);  // slow enough to be in flight across the change
  (void)cfg->Replace(c);
  start();
  auto login = std::async(std::launch::async, [&, a = addr] {
    auto s = connect(a);
    boost::beast::flat_buffer buf;
    return exchange(
        s, buf,
        mkreq(http::verb::get, "/index.html", a, {{"Authorization", "Basic " + b64("admin:old")}}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is read, bcrypt runs
  std::string old = addr;
  auto done = commit([](config::GUIConfiguration& g) { g.Password = BcryptHash("new", 4); });
  Reply in_flight = login.get();
  addr = waitAddr(old);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(in_flight.status, 200);
  for (const auto& cookie : sessionCookies(in_flight))
    EXPECT_EQ(get("/index.html", {{"Cookie", cookie}}).status, 401)
        << "a session of the old password survived";
  EXPECT_EQ(get("/index.html", {{"Authorization", "Basic " + b64("admin:old")}}).status, 401);
  Reply fresh = get("/index.html", {{"Authorization", "Basic " + b64("admin:new")}});
  ASSERT_EQ(fresh.status, 200);
  ASSERT_EQ(sessionCookies(fresh).size(), 1u);
  EXPECT_EQ(get("/index.html", {{"Cookie", sessionCookies(fresh)[0]}}).status, 200);
}

// At most 256 connections are served at once; the others wait in the listen queue and are
// served as connections end. Idle clients beyond the cap do not keep the GUI from answering.
TEST_F(ServiceTest, ConnectionsBeyondTheCapWaitTheirTurn) {
  read_timeout_ms = 500;
  const std::map<std::string, std::string> key = {{"X-API-Key", "apikey"}};
  auto gate = std::make_shared<Gate>();
  routes = [&](Service& s) { s.HandleGET("/rest/test/block", gate->handler()); };
  start();
  constexpr int kClients = 300;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(connect(addr));
    auto r = mkreq(http::verb::get, "/rest/test/block", addr, key);
    r.prepare_payload();
    http::write(clients.back(), r);
  }
  EXPECT_TRUE(gate->WaitInside(256));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for any beyond the cap
  EXPECT_EQ(gate->most.load(), 256);
  gate->Open();
  int answered = 0;
  for (auto& c : clients) {
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(c, buf, res);
    answered += res.result_int() == 200 && res.body() == "released";
  }
  EXPECT_EQ(answered, kClients);
  clients.clear();

  std::vector<tcp::socket> idle;
  for (int i = 0; i < kClients; i++) idle.push_back(connect(addr));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/rest/system/ping", key).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

// A handler that throws fails its own request; the service goes on answering.
TEST_F(ServiceTest, HandlerExceptionsFailOnlyTheirRequest) {
  const std::map<std::string, std::string> key = {{"X-API-Key", "apikey"}};
  routes = [&](Service& s) {
    s.HandleGET("/rest/test/throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
    s.HandleGET("/rest/test/throw-late", [](Request&, Response& w) {
      w.msg.body() = "partial";
      w.Flush();
      throw std::bad_alloc();
    });
  };
  start();
  Reply r = get("/rest/test/throw", key);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_EQ(r.headers["Connection"], "close");
  // An answer already begun is cut off: the client never sees its end.
  EXPECT_ANY_THROW(get("/rest/test/throw-late", key));
  EXPECT_EQ(get("/rest/system/ping", key).status, 200);
}

// Browsers with many cookies for 127.0.0.1 send large headers: up to 64 KiB are read.
TEST_F(ServiceTest, RequestHeadersUpTo64KiB) {
  start();
  // Written as text: the client library refuses a single header value this long.
  auto status = [&](size_t cookie_bytes) {
    auto s = connect(addr);
    std::string req = "GET /rest/system/ping HTTP/1.1\r\nHost: " + addr +
                      "\r\nX-API-Key: apikey\r\nCookie: big=" + std::string(cookie_bytes, 'c') +
                      "\r\n\r\n";
    asio::write(s, asio::buffer(req));
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.result_int();
  };
  EXPECT_EQ(status(60 * 1024), 200);
  EXPECT_EQ(status(65 * 1024), 400);
}

// The assembled chain: which security links are there for which settings, and in which
// order they answer (the host check before the CORS answer, the remote check before both,
// authentication before the identity headers).
TEST(Chain, SecurityLinksByTheSettings) {
  auto cfg = std::make_shared<MemoryConfig>();
  ServiceOptions o;
  o.assets = {{"default/index.html", ""}};
  Service svc(protocol::DeviceID{}, cfg, nullptr, nullptr, o);
  const std::string hash = BcryptHash("secret", 4);
  struct Setting {
    const char* name;
    bool creds;
    const char* address;
    bool skip_hostcheck;
    bool admin_access;
  };
  struct Probe {
    const char* name;
    http::verb method;
    const char* target;
    const char* host;
    const char* remote;
    bool key;
  };
  const Probe probes[] = {
      {"local", http::verb::get, "/rest/system/ping", "127.0.0.1:8384", "127.0.0.1:5000", true},
      {"foreign host", http::verb::get, "/rest/system/ping", "evil.example:8384", "127.0.0.1:5000",
       true},
      {"remote client", http::verb::get, "/rest/system/ping", "127.0.0.1:8384", "192.0.2.7:5000",
       true},
      {"pre-flight, foreign host", http::verb::options, "/rest/system/config", "evil.example",
       "127.0.0.1:5000", false},
      {"page", http::verb::get, "/index.html", "localhost:8384", "127.0.0.1:5000", false},
      {"page, remote client", http::verb::get, "/index.html", "localhost:8384",
       "[2001:db8::1]:5000", false},
  };
  constexpr int H = 1, F = 2;  // 403 "Host check error", 403 "Forbidden"
  constexpr size_t kProbes = std::size(probes);
  struct Row {
    Setting s;
    int want[kProbes];
  } rows[] = {
      {{"no credentials", false, "127.0.0.1:8384", false, false}, {200, H, F, H, 200, F}},
      {{"credentials", true, "127.0.0.1:8384", false, false}, {200, H, 200, H, 401, 401}},
      {{"credentials, all interfaces", true, "0.0.0.0:8384", false, false},
       {200, 200, 200, 204, 401, 401}},
      {{"no credentials, all interfaces", false, "0.0.0.0:8384", false, false},
       {200, H, F, H, 200, F}},
      {{"insecureSkipHostcheck", false, "127.0.0.1:8384", true, false}, {200, 200, F, 204, 200, F}},
      {{"insecureAdminAccess", false, "127.0.0.1:8384", false, true}, {200, H, 200, H, 200, 200}},
      {{"credentials, insecureSkipHostcheck", true, "127.0.0.1:8384", true, false},
       {200, 200, 200, 204, 401, 401}},
  };
  for (const auto& row : rows) {
    config::GUIConfiguration gui;
    gui.RawAddress = row.s.address;
    gui.APIKey = "apikey";
    gui.InsecureSkipHostCheck = row.s.skip_hostcheck;
    gui.InsecureAdminAccess = row.s.admin_access;
    if (row.s.creds) {
      gui.User = "admin";
      gui.Password = hash;
    }
    Handler chain = svc.BuildChain(gui);
    for (size_t i = 0; i < std::size(probes); i++) {
      const Probe& p = probes[i];
      Request r;
      r.msg.method(p.method);
      r.msg.target(p.target);
      r.msg.version(11);
      r.msg.set(http::field::host, p.host);
      if (p.key) r.msg.set("X-API-Key", "apikey");
      r.remote = p.remote;
      r.ParseTarget();
      Response w;
      chain(r, w);
      const int want = row.want[i];
      const std::string at = std::string(row.s.name) + " / " + p.name;
      EXPECT_EQ(w.Status(), want == H || want == F ? 403 : want) << at;
      if (want == H || want == F) {
        EXPECT_EQ(w.msg.body(), want == H ? "Host check error\n" : "Forbidden\n") << at;
      }
      // The identity headers come after authentication and the checks before it.
      EXPECT_EQ(w.msg.find("X-Quillmere-ID") != w.msg.end(), want == 200) << at;
    }
  }
}

// The service's info lines, as logged.
std::vector<std::string> serviceInfoLines() {
  static std::mutex mu;
  static auto* lines = [] {
    auto* v = new std::vector<std::string>;
    logger::DefaultLogger().AddHandler(logger::LevelInfo,
                                       [v](logger::LogLevel, const std::string& m) {
                                         std::lock_guard g(mu);
                                         v->push_back(m);
                                       });
    return v;
  }();
  std::lock_guard g(mu);
  return *lines;
}

TEST_F(ServiceTest, StartLineNamesThePortTheListenerGot) {
  serviceInfoLines();
  start();  // configured port 0
  const std::string port = addr.substr(addr.rfind(':') + 1);
  ASSERT_NE(port, "0");
  auto lines = serviceInfoLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Access the GUI via the following URL: http://127.0.0.1:" + port + "/"),
            lines.end());
  EXPECT_THAT(svc->String(), ::testing::MatchesRegex("apiService@0x[0-9a-f]+"));
}

// Every address the listener would refuse is refused before it can be saved, also when it is
// the address already configured.
TEST(Verify, GUIAddressesTheListenerCannotUseAreRefused) {
  auto cfg = std::make_shared<MemoryConfig>();
  ServiceOptions o;
  o.assets = {{"default/x", ""}};
  Service svc(protocol::DeviceID{}, cfg, nullptr, nullptr, o);
  struct {
    const char* address;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8384", true},
      {"[::1]:8384", true},
      {":8384", true},
      {"0.0.0.0:0", true},
      {"localhost:8384", true},
      {"127.0.0.1:99999", false},  // a lookup of the service would wrap it to 34463
      {"127.0.0.1:-1", false},
      {"::1:8384", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:http", false},
      {"127.0.0.1", false},
      {"", false},
      {"[::1:8384", false},
      {"no-such-host.invalid:8384", false},
  };
  for (const auto& c : cases) {
    config::Configuration from, to;
    to.GUI.RawAddress = c.address;
    Error err = svc.VerifyConfiguration(from, to);
    EXPECT_EQ(!err, c.ok) << c.address << ": " << err.message();
    EXPECT_EQ(!svc.VerifyConfiguration(to, to), c.ok) << c.address;
  }
}

}  // namespace
}  // namespace qm::api
