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
  for (auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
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
    o.assets = {{"default/index.html", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9"
                                                   "\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25)}};  // "hello"
    o.fatal = [this](const std::string& m) { fatal.set_value(m); };
    return o;
  }
  void start() {
    svc = std::make_shared<Service>(protocol::DeviceID{}, cfg, nullptr, nullptr, opts());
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
};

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

TEST(Verify, UnresolvableGUIAddressIsRefused) {
  auto cfg = std::make_shared<MemoryConfig>();
  ServiceOptions o;
  o.assets = {{"default/x", ""}};
  Service svc(protocol::DeviceID{}, cfg, nullptr, nullptr, o);
  config::Configuration from, to;
  to.GUI.RawAddress = "no-such-host.invalid:8384";
  EXPECT_TRUE(svc.VerifyConfiguration(from, to));
  to.GUI.RawAddress = "127.0.0.1:8384";
  EXPECT_FALSE(svc.VerifyConfiguration(from, to));
  to.GUI.RawAddress = "127.0.0.1";
  EXPECT_TRUE(svc.VerifyConfiguration(from, to));
}

}  // namespace
}  // namespace qm::api
