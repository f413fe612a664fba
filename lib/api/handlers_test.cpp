// The router, the chain links, authentication, CSRF and the static server, called in process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "api/middleware.h"
#include "api/mux.h"
#include "api/statics.h"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

// Headers go in with insert, so a name given twice stays twice. ParseTarget runs last because path
// and query are derived from the target. The peer is set to loopback and tls stays false; tests
// that need something else change the returned record.
Request req(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.msg.method_string(method);
  r.msg.target(target);
  r.msg.version(11);
  for (auto& [k, v] : headers) r.msg.insert(k, v);
  r.remote = "127.0.0.1:5000";
  r.ParseTarget();
  return r;
}

// The request is taken by value, so one record can be run several times whatever a handler does to
// it. The response has no writer, so the whole answer stays in w.msg for the checks.
Response run(const Handler& h, Request r) {
  Response w;
  h(r, w);
  return w;
}

// An absent header and an empty one both come back as "", so a check against "" cannot tell them
// apart.
std::string hdr(const Response& w, std::string_view name) {
  auto it = w.msg.find(name);
  return it == w.msg.end() ? "" : std::string(it->value());
}

// The innermost handler of the chains under test. It leaves the status at the default 200, so a
// 200 shows that the links in front let the request through, and the body shows which path
// arrived.
Handler echo() {
  return [](Request& r, Response& w) { w.msg.body() = "at " + r.path; };
}

// A ".." with nothing left to drop is ignored, so "/../x" gives "/x". A final ".." names a
// directory and keeps a slash: in "/a/b/.." it drops b, and the result is "/a/", not "/a".
TEST(CleanPath, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},           {"", "/"},          {"//a//b", "/a/b"},      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},    {"/../x", "/x"},    {"/a/b/", "/a/b/"},      {"/a/b/..", "/a/"},
      {"/rest//system", "/rest/system"}, {"/a/.", "/a/"},
  };
  for (auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// A pattern that ends in "/" covers its whole subtree, and one without it matches only that exact
// path. That is why "/rest/system/ping/x" falls back to "/rest/" and "/meta.jsx" to "/". A path
// that lacks only the final slash of a subtree, or that is not clean, is answered with a 301, and
// the query is carried over.
TEST(Mux, RoutingTable) {
  Mux m;
  m.Handle("/rest/", [](Request&, Response& w) { w.msg.body() = "rest"; });
  m.Handle("/rest/system/ping", [](Request&, Response& w) { w.msg.body() = "ping"; });
  m.Handle("/rest/debug/", [](Request&, Response& w) { w.msg.body() = "debug"; });
  m.Handle("/", [](Request&, Response& w) { w.msg.body() = "root"; });
  m.Handle("/meta.js", [](Request&, Response& w) { w.msg.body() = "meta"; });
  Handler h = m.AsHandler();
  struct {
    const char* target;
    int status;
    const char* body_or_location;
  } cases[] = {
      {"/rest/system/ping", 200, "ping"},
      {"/rest/system/ping/x", 200, "rest"},       // longest subtree wins over nothing exact
      {"/rest/debug/cpuprof", 200, "debug"},
      {"/meta.js", 200, "meta"},
      {"/meta.jsx", 200, "root"},
      {"/rest", 301, "/rest/"},
      {"/rest/debug", 301, "/rest/debug/"},
      {"/rest//system/./ping?a=1&b=2", 301, "/rest/system/ping?a=1&b=2"},
      {"/a/../meta.js", 301, "/meta.js"},
  };
  for (auto& c : cases) {
    Response w = run(h, req("GET", c.target));
    EXPECT_EQ(w.Status(), c.status) << c.target;
    // The third column is the expected Location in the 301 rows and the expected body in the
    // others.
    if (c.status == 301) {
      EXPECT_EQ(hdr(w, "Location"), c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(w.msg.body(), c.body_or_location) << c.target;
    }
  }
  // The first table registers "/", which catches every miss, so the 404 answer needs a mux without
  // that pattern.
  Mux only;
  only.Handle("/x", echo());
  Response w = run(only.AsHandler(), req("GET", "/y"));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.msg.body(), "404 page not found\n");
  EXPECT_EQ(hdr(w, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(hdr(w, "X-Content-Type-Options"), "nosniff");
}

// The whole host is compared, not a prefix, so a name that merely begins with localhost fails.
// Brackets are accepted only together with a port: "[::1]:8384" passes and "[::1]" does not, while
// the bare "::1" does.
TEST(Middleware, AddressIsLocalhostTable) {
  struct {
    const char* addr;
    bool local;
  } cases[] = {
      {"localhost:8384", true}, {"LOCALHOST:8384", true}, {"[::1]:8384", true}, {"127.0.0.1", true},
      {"::1", true},            {"localhost", true},      {"[::1]", false},     {"127.0.0.2:8384", false},
      {"example.com:8384", false}, {"", false},         {"localhost.evil.com:80", false},
  };
  for (auto& c : cases) EXPECT_EQ(addressIsLocalhost(c.addr), c.local) << c.addr;
}

TEST(Middleware, HostCheckCorsRedirectDetails) {
  Handler host = localhostMiddleware(echo());
  EXPECT_EQ(run(host, req("GET", "/", {{"Host", "localhost:8384"}})).Status(), 200);
  Response bad = run(host, req("GET", "/", {{"Host", "evil.example:8384"}}));
  EXPECT_EQ(bad.Status(), 403);
  EXPECT_EQ(bad.msg.body(), "Host check error\n");
  EXPECT_EQ(run(host, req("GET", "/")).Status(), 403);  // no Host header at all

  // The CORS link is outermost. It answers OPTIONS itself with 204, and the missing X-Quillmere-ID
  // on that answer shows that the inner links did not run. The GET that follows does reach them.
  Handler cors = corsMiddleware(withDetailsMiddleware("DEVID", "v1.2.3", echo()));
  Response pre = run(cors, req("OPTIONS", "/rest/system/config"));
  EXPECT_EQ(pre.Status(), 204);
  EXPECT_EQ(hdr(pre, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(hdr(pre, "Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(hdr(pre, "Access-Control-Allow-Headers"), "Content-Type, X-API-Key");
  EXPECT_EQ(hdr(pre, "Access-Control-Max-Age"), "600");
  EXPECT_EQ(hdr(pre, "X-Quillmere-ID"), "");
  Response get = run(cors, req("GET", "/x"));
  EXPECT_EQ(hdr(get, "X-Quillmere-ID"), "DEVID");
  EXPECT_EQ(hdr(get, "X-Quillmere-Version"), "v1.2.3");

  // The new location is built from the Host header, port included, and the full target with its
  // query. A 307 makes the client repeat the same method and body.
  Handler https = redirectToHTTPSMiddleware(echo());
  Response red = run(https, req("GET", "/index.html?x=1", {{"Host", "127.0.0.1:8384"}}));
  EXPECT_EQ(red.Status(), 307);
  EXPECT_EQ(hdr(red, "Location"), "https://127.0.0.1:8384/index.html?x=1");
  // This request has no Host header; with tls set, the link passes it on without needing one.
  Request tls = req("GET", "/index.html");
  tls.tls = true;
  EXPECT_EQ(run(https, tls).Status(), 200);

  Handler remote = remoteAccessMiddleware(echo());
  // Neither request carries a Host header, so the different outcomes come from the peer address in
  // remote alone.
  Request far = req("GET", "/");
  far.remote = "192.0.2.7:4000";
  EXPECT_EQ(run(remote, far).Status(), 403);
  far.remote = "[::1]:4000";
  EXPECT_EQ(run(remote, far).Status(), 200);
}

// Timers are kept by request path in a registry shared by the process. The counts are checked
// exactly, so no other test in this binary may request these two paths.
TEST(Middleware, NoCacheAndTimers) {
  Handler h = noCacheMiddleware(metricsMiddleware(echo()));
  auto before = std::chrono::system_clock::now();
  Response w = run(h, req("GET", "/rest/t/status"));
  run(h, req("GET", "/rest/t/status"));
  run(h, req("GET", "/rest/t/version"));
  EXPECT_EQ(hdr(w, "Cache-Control"), "max-age=0, no-cache, no-store");
  EXPECT_EQ(hdr(w, "Pragma"), "no-cache");
  std::string e = hdr(w, "Expires");
  // The date has a resolution of one second, and the clock may tick over between taking before and
  // running the handler. Either of the two seconds is therefore right.
  EXPECT_TRUE(e == HTTPDate(before) || e == HTTPDate(before + std::chrono::seconds(1))) << e;
  EXPECT_TRUE(e.ends_with(" GMT")) << e;
  auto timers = Metrics::Default().Snapshot();
  EXPECT_EQ(timers.at("/rest/t/status")->count.load(), 2);
  EXPECT_EQ(timers.at("/rest/t/version")->count.load(), 1);
  EXPECT_EQ(HTTPDate(std::chrono::system_clock::from_time_t(1136214245)), "Mon, 02 Jan 2006 15:04:05 GMT");
}

// --- Authentication

std::string b64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes are packed into 24 bits and written as four digits of 6 bits, highest first. The
  // test is written as i + 2 < size because size - 2 would wrap around for texts shorter than two
  // bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts matter: where char is signed, a byte such as \xe9 would be negative, and its sign
    // bits would spill over the neighbouring bytes.
    uint32_t n = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8 | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[n >> k & 63];
  }
  // One leftover byte has 8 bits, which fill two digits with four zero bits at the end. For "x",
  // 0x78, the digits are 30 and 0, giving "eA==".
  if (s.size() - i == 1) {
    uint32_t n = uint8_t(s[i]) << 16;
    out += a[n >> 18 & 63];
    out += a[n >> 12 & 63];
    out += "==";
  } else if (s.size() - i == 2) {
    // Two leftover bytes have 16 bits, which need three digits, the last padded with two zero
    // bits, and a single "=".
    uint32_t n = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8;
    out += a[n >> 18 & 63];
    out += a[n >> 12 & 63];
    out += a[n >> 6 & 63];
    out += '=';
  }
  return out;
}

TEST(Auth, Base64IsStrict) {
  EXPECT_EQ(Base64Decode(b64("user:pa:ss")), "user:pa:ss");
  EXPECT_EQ(Base64Decode(""), "");
  // Mostly damaged forms of "dXNlcg==", which is "user": no padding, a blank inside, a line feed
  // in the padding, text after it. In "dXNlch==" the digit h is 33, so the bits that the padding
  // discards are not zero. The last has no digit of the alphabet at all.
  for (auto bad : {"dXNlcg", "dXNl cg==", "dXNlcg=\n", "dXNlcg==x", "dXNlch==", "****"})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

// Each byte from 0x80 up becomes two. For 0xe9 the top two bits give 0xc0 | 3 = 0xc3 and the low
// six give 0x80 | 0x29 = 0xa9.
TEST(Auth, Iso88591) {
  EXPECT_EQ(iso88591ToUTF8("abc"), "abc");
  EXPECT_EQ(iso88591ToUTF8("caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(iso88591ToUTF8("\xff"), "\xc3\xbf");
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static makes the hash once for all tests of this fixture. The password holds a colon and
    // a non-ASCII letter, so credentials must be split at the first colon only, and both encodings
    // can be tried against it.
    static const std::string hash = BcryptHash("p\xc3\xa9ss:word", 4);  // cost 4 keeps tests fast
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // password hash.
    ASSERT_FALSE(hash.empty());
    gui.User = "r\xc3\xa9mi";
    gui.Password = hash;
    gui.APIKey = "the-api-key";
    // The subscription is taken before any request runs, so attempts() sees every login event of
    // the test.
    sub = bus.Subscribe(events::LoginAttempt);
    h = basicAuthAndSessionMiddleware("sessionid-ABCDE", gui, &bus, echo());
  }
  Request basic(std::string creds, std::string scheme = "Basic ") {
    return req("GET", "/rest/x", {{"Authorization", scheme + b64(creds)}});
  }
  // The LoginAttempt events sent so far: (success, username).
  std::vector<std::pair<bool, std::string>> attempts() {
    std::vector<std::pair<bool, std::string>> out;
    // Reads until 20 ms pass without an event. This also empties the queue, so each call reports
    // only what happened since the one before.
    while (auto e = sub->Poll(std::chrono::milliseconds(20)))
      out.emplace_back(e->Data["success"].get<bool>(), e->Data["username"].get<std::string>());
    return out;
  }
  config::GUIConfiguration gui;
  events::Logger bus;
  std::shared_ptr<events::Subscription> sub;
  // h was given a pointer to bus. Members are destroyed in reverse order, so declaring h last lets
  // it go before the bus it points to.
  Handler h;
};

// Credentials may arrive as UTF-8 or ISO-8859-1, but events carry the user name in UTF-8. The
// ISO-8859-1 row expects a single success, so trying the bytes under one encoding first must not
// report a failure. Rows without readable credentials expect no event, and neither does the API
// key row, although its Basic header is wrong.
TEST_F(AuthTest, Outcomes) {
  using A = std::vector<std::pair<bool, std::string>>;
  struct {
    const char* name;
    Request r;
    int status;
    A events;
  } cases[] = {
      {"utf-8 credentials", basic("r\xc3\xa9mi:p\xc3\xa9ss:word"), 200, A{{true, "r\xc3\xa9mi"}}},
      {"iso-8859-1 credentials", basic("r\xe9mi:p\xe9ss:word"), 200, A{{true, "r\xc3\xa9mi"}}},
      {"wrong password", basic("r\xc3\xa9mi:nope"), 401, A{{false, "r\xc3\xa9mi"}}},
      {"wrong user", basic("bob\xe9:p\xc3\xa9ss:word"), 401, A{{false, "bob\xc3\xa9"}}},
      {"lower-case scheme", basic("r\xc3\xa9mi:p\xc3\xa9ss:word", "basic "), 401, A{}},
      {"no blank", req("GET", "/", {{"Authorization", "Basic"}}), 401, A{}},
      {"no colon", basic("r\xc3\xa9mi"), 401, A{}},
      {"bad base64", req("GET", "/", {{"Authorization", "Basic !!!!"}}), 401, A{}},
      {"nothing", req("GET", "/"), 401, A{}},
      {"api key beats bad basic",
       req("GET", "/", {{"X-API-Key", "the-api-key"}, {"Authorization", "Basic " + b64("x:y")}}), 200, A{}},
  };
  for (auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    Response w = run(h, c.r);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(attempts(), c.events) << c.name;
    // Every refusal must look alike whatever its cause: the same challenge, the same body, no
    // cookie and a delay. A client then cannot tell an unknown user from a wrong password.
    if (c.status == 401) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100)) << c.name;
      EXPECT_EQ(hdr(w, "WWW-Authenticate"), "Basic realm=\"Authorization Required\"") << c.name;
      EXPECT_EQ(w.msg.body(), "Not Authorized\n") << c.name;
      EXPECT_EQ(hdr(w, "Set-Cookie"), "") << c.name;
    }
  }
}

TEST_F(AuthTest, SessionsAreIssuedDistinctAndCleared) {
  // "sessionid-ABCDE=" has 16 characters, so the 32 after it are the session id. An answer without
  // the cookie would make substr throw, because the EXPECT lines do not stop the test.
  auto login = [&] {
    Response w = run(h, basic("r\xc3\xa9mi:p\xc3\xa9ss:word"));
    std::string c = hdr(w, "Set-Cookie");
    EXPECT_TRUE(c.starts_with("sessionid-ABCDE=")) << c;
    EXPECT_TRUE(c.ends_with("; HttpOnly; SameSite=Strict")) << c;
    return c.substr(16, 32);
  };
  std::string a = login(), b = login();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // The second login must not end the first session. The leading "x=1; " makes the session cookie
  // the second in the header, so it has to be found by name.
  for (auto& s : {a, b}) EXPECT_EQ(run(h, req("GET", "/", {{"Cookie", "x=1; sessionid-ABCDE=" + s}})).Status(), 200);
  EXPECT_EQ(run(h, req("GET", "/", {{"Cookie", "sessionid-ABCDE=unknown"}})).Status(), 401);
  // The id is valid, but the cookie name belongs to another instance, so it opens nothing.
  EXPECT_EQ(run(h, req("GET", "/", {{"Cookie", "sessionid-OTHER=" + a}})).Status(), 401);

  Request tls = basic("r\xc3\xa9mi:p\xc3\xa9ss:word");
  tls.tls = true;
  EXPECT_TRUE(hdr(run(h, tls), "Set-Cookie").ends_with("; Secure"));

  Sessions::Default().Clear();
  EXPECT_EQ(run(h, req("GET", "/", {{"Cookie", "sessionid-ABCDE=" + a}})).Status(), 401);
}

// The set is bounded, and a client that logs in with every request and never sends the
// cookie back replaces only sessions that nobody uses: a browser's session survives it.
TEST_F(AuthTest, SessionSetIsBounded) {
  Sessions::Default().Clear();
  // The chain made in SetUp predates the Clear above and would open no sessions, which leaves
  // login() without a cookie to cut. A new chain belongs to the current generation.
  h = basicAuthAndSessionMiddleware("sessionid-ABCDE", gui, &bus, echo());
  auto login = [&] {
    std::string c = hdr(run(h, basic("r\xc3\xa9mi:p\xc3\xa9ss:word")), "Set-Cookie");
    return c.substr(16, 32);
  };
  auto passes = [&](const std::string& id) {
    return run(h, req("GET", "/", {{"Cookie", "sessionid-ABCDE=" + id}})).Status() == 200;
  };
  std::string browser = login();
  // Coming back with the cookie is what marks the session as used. Without this request it would
  // count as unused and be pushed out by the logins below.
  ASSERT_TRUE(passes(browser));
  for (size_t i = 0; i < Sessions::kMaxUnused + 50; i++) login();
  // The 50 logins beyond the limit each replaced an older unused session. What remains is
  // kMaxUnused unused ones and the browser's.
  EXPECT_EQ(Sessions::Default().Size(), Sessions::kMaxUnused + 1);
  EXPECT_TRUE(passes(browser));
  attempts();

  // A chain built before a clear opens no session after it.
  Sessions::Default().Clear();
  // The password is right, so the request itself still succeeds; only the session is withheld.
  Response w = run(h, basic("r\xc3\xa9mi:p\xc3\xa9ss:word"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(hdr(w, "Set-Cookie"), "");
  EXPECT_EQ(Sessions::Default().Size(), 0u);
}

// The oldest sessions go first once the set is full, used or not.
TEST(Auth, SessionsOldestGoFirst) {
  // Room for 5 sessions, of which 2 may be unused. The generation is read before any Add, and Add
  // refuses an id whose generation is older than the last Clear.
  Sessions s(5, 2);
  uint64_t gen = s.Generation();
  auto id = [](int i) { return fmt::format("{:032}", i); };
  for (int i = 0; i < 7; i++) {
    ASSERT_TRUE(s.Add(id(i), gen));
    // Contains is more than a query: it also marks the session as used, which the limit on unused
    // sessions depends on.
    ASSERT_TRUE(s.Contains(id(i)));
  }
  EXPECT_EQ(s.Size(), 5u);
  for (int i = 0; i < 7; i++) EXPECT_EQ(s.Contains(id(i)), i >= 2) << i;
  // Unused ones beyond their share push out the oldest unused, not the used ones.
  for (int i = 7; i < 10; i++) ASSERT_TRUE(s.Add(id(i), gen));
  // The set held 2 to 6, all used. Adding 7 and 8 exceeds the total of 5 and drops 2 and 3. Adding
  // 9 makes three unused, one over their share, so 7 goes and 4 survives although it is older.
  EXPECT_FALSE(s.Contains(id(7)));
  for (int i : {4, 5, 6, 8, 9}) EXPECT_TRUE(s.Contains(id(i))) << i;
  s.Clear();
  EXPECT_FALSE(s.Add(id(11), gen));
  EXPECT_EQ(s.Size(), 0u);
}

TEST(Auth, BcryptRejectsMalformedHashes) {
  std::string good = BcryptHash("secret", 4);
  EXPECT_TRUE(BcryptMatches(good, "secret"));
  EXPECT_FALSE(BcryptMatches(good, "Secret"));
  // The explicit length keeps the zero byte and the x after it. A comparison that stopped at the
  // zero byte would see "secret" and accept it.
  EXPECT_FALSE(BcryptMatches(good, std::string("secret\0x", 8)));
  // The entry "secret" equals the password, so a stored plain text must not match itself.
  for (auto bad : {"", "*0", "*1", "$2a$04$short", "secret", "$1$abc$def"})
    EXPECT_FALSE(BcryptMatches(bad, "secret")) << bad;
}

// --- CSRF

class CsrfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token store is shared by the process, so tokens from an earlier test would otherwise
    // still be valid here.
    CsrfTokens::Default().Reset();
    dir = fs::temp_directory_path() / ("csrf-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = (dir / "csrftokens.txt").string();
    fs::remove(file);
    gui.APIKey = "key";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Building the chain reads the token file, so each call stands for a start of the service.
  Handler chain() { return csrfMiddleware("ABCDE", "/rest", gui, file, echo()); }
  std::string issue(const Handler& h) {
    Response w = run(h, req("GET", "/index.html"));
    std::string c = hdr(w, "Set-Cookie");
    EXPECT_TRUE(c.starts_with("CSRF-Token-ABCDE=")) << c;
    // "CSRF-Token-ABCDE=" has 17 characters and the rest is taken as the token, so the cookie must
    // carry no attributes after it.
    return c.substr(17);
  }
  std::vector<std::string> fileLines() {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path dir;
  std::string file;
  config::GUIConfiguration gui;
};

TEST_F(CsrfTest, RestNeedsTokenPagesGetOne) {
  Handler h = chain();
  std::string t = issue(h);
  EXPECT_EQ(t.size(), 32u);
  // The protected part is a plain prefix, so "/restx" needs a token as well. The token is compared
  // whole, in the header named after this instance, and the API key takes its place.
  struct {
    const char* name;
    Request r;
    int status;
  } cases[] = {
      {"token", req("GET", "/rest/system/status", {{"X-CSRF-Token-ABCDE", t}}), 200},
      {"no token", req("GET", "/rest/system/status"), 403},
      {"wrong token", req("GET", "/rest/system/status", {{"X-CSRF-Token-ABCDE", t + "x"}}), 403},
      {"other instance's header", req("GET", "/rest/system/status", {{"X-CSRF-Token-ZZZZZ", t}}), 403},
      {"prefix only", req("GET", "/restx"), 403},
      {"debug paths too", req("GET", "/rest/debug/httpmetrics"), 403},
      {"api key", req("GET", "/rest/system/status", {{"X-API-Key", "key"}}), 200},
  };
  for (auto& c : cases) {
    Response w = run(h, c.r);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(w.msg.body(), "CSRF Error\n") << c.name;
    }
  }
  EXPECT_EQ(hdr(run(h, req("GET", "/rest/x", {{"X-API-Key", "key"}})), "Access-Control-Allow-Origin"), "*");
  // A page request with a valid cookie keeps it; one with an unknown cookie gets a new one.
  EXPECT_EQ(hdr(run(h, req("GET", "/", {{"Cookie", "CSRF-Token-ABCDE=" + t}})), "Set-Cookie"), "");
  EXPECT_NE(hdr(run(h, req("GET", "/", {{"Cookie", "CSRF-Token-ABCDE=stale"}})), "Set-Cookie"), "");
}

TEST_F(CsrfTest, MostRecentlyUsedOrderAndLimit) {
  Handler h = chain();
  // The four calls run from left to right, so d is the oldest. The file lists the newest first.
  std::string d = issue(h), c = issue(h), b = issue(h), a = issue(h);
  EXPECT_EQ(fileLines(), (std::vector<std::string>{a, b, c, d}));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A successful check moves the token to the front, so c now stands before a.
  EXPECT_TRUE(CsrfTokens::Default().Valid(c));
  EXPECT_EQ(CsrfTokens::Default().List(), (std::vector<std::string>{c, a, b, d}));

  CsrfTokens::Default().Reset();
  std::string oldest = issue(h);
  // With the first token this makes 25, exactly the limit, so nothing has been dropped yet.
  for (int i = 0; i < 24; i++) issue(h);
  EXPECT_EQ(run(h, req("GET", "/rest/x", {{"X-CSRF-Token-ABCDE", oldest}})).Status(), 200);
  // Using it made it the newest; the oldest is now the second token issued.
  std::string second = CsrfTokens::Default().List().back();
  // The oldest token was just used and moved to the front, which leaves second at the back, so it
  // is the one this issue drops.
  issue(h);  // the 26th
  EXPECT_EQ(CsrfTokens::Default().List().size(), 25u);
  EXPECT_EQ(run(h, req("GET", "/rest/x", {{"X-CSRF-Token-ABCDE", second}})).Status(), 403);
  EXPECT_EQ(fileLines().size(), 25u);
}

TEST_F(CsrfTest, TokensSurviveRestartsWithoutRepeats) {
  std::string t;
  {
    Handler h = chain();
    t = issue(h);
    issue(h);
  }
  CsrfTokens::Default().Reset();  // a new process
  Handler h = chain();
  chain();
  chain();  // service restarts read the file again
  // The file was read three times into the same store, yet its two tokens appear once each.
  EXPECT_EQ(CsrfTokens::Default().List().size(), 2u);
  EXPECT_EQ(run(h, req("GET", "/rest/x", {{"X-CSRF-Token-ABCDE", t}})).Status(), 200);

  // CRLF lines are accepted; a line of 64 KiB ends the read.
  {
    // Binary mode writes the line ends exactly as given on every platform.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "aaa\r\nbbb\n" << std::string(64 * 1024, 'x') << "\nccc\n";
  }
  CsrfTokens::Default().Reset();
  chain();
  EXPECT_EQ(CsrfTokens::Default().List(), (std::vector<std::string>{"aaa", "bbb"}));
}

// A blank line in the file (a hand edit, a line end doubled) must not become a token that
// every request without the header matches.
TEST_F(CsrfTest, EmptyLinesAreNoTokens) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The lone "\r\n" is empty only after its "\r" is removed, so the test for blank lines has to
    // come after that step.
    out << "aaa\n\n\r\nbbb\n\n";
  }
  Handler h = chain();
  EXPECT_EQ(CsrfTokens::Default().List(), (std::vector<std::string>{"aaa", "bbb"}));
  EXPECT_EQ(run(h, req("GET", "/rest/system/status")).Status(), 403);
  EXPECT_EQ(run(h, req("GET", "/rest/system/status", {{"X-CSRF-Token-ABCDE", ""}})).Status(), 403);
  EXPECT_EQ(run(h, req("GET", "/rest/system/status", {{"X-CSRF-Token-ABCDE", "bbb"}})).Status(),
            200);
}

// --- Static files

std::string gz(const std::string& s) {
  z_stream zs{};
  // The 31 is a 15-bit window plus 16, which tells zlib to write a gzip header and trailer instead
  // of its own format.
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after the init, so it fits the chosen settings. The buffer then holds
  // the whole output, and one deflate call with Z_FINISH is enough.
  std::string out(deflateBound(&zs, s.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class StaticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("statics-" + std::to_string(::getpid()));
    // A directory left by an aborted run with the same process id would make create_symlink throw.
    fs::remove_all(dir);
    fs::create_directories(dir / "dark/assets/css");
    fs::create_directories(dir / "mine");
    std::ofstream(dir / "dark/assets/css/theme.css") << "disk dark";
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside/secret.txt") << "secret";
    // The link lies inside the theme's directory but its target does not, so a check of the path
    // text alone would let it through.
    fs::create_symlink(dir / "outside/secret.txt", dir / "dark/leak.txt");
  }
  void TearDown() override { fs::remove_all(dir); }
  // The built-in files, packed with gzip and keyed by theme and path. Only "default" has
  // overrides.css and the index page, so other themes must fall back to it.
  std::map<std::string, std::string> table() {
    return {{"default/index.html", gz("<html>index</html>")},
            {"default/assets/css/theme.css", gz("default theme")},
            {"default/assets/css/overrides.css", gz("overrides")},
            {"default/quillmere/app.js", gz("app")},
            {"dark/assets/css/theme.css", gz("dark theme")},
            {"black/assets/css/theme.css", gz("black theme")}};
  }
  fs::path dir;
};

TEST_F(StaticsTest, ThemeFallbackAndEncoding) {
  StaticsServer s("dark", "", table());
  // s is captured by reference, so the setTheme calls below affect requests through this same
  // handler.
  Handler h = [&](Request& r, Response& w) { s.ServeHTTP(r, w); };
  struct {
    const char* method;
    const char* path;
    const char* accept;
    int status;
    const char* body;
    const char* type;
  } cases[] = {
      {"GET", "/", "", 200, "<html>index</html>", "text/html"},
      {"GET", "/index.html", "", 200, "<html>index</html>", "text/html"},
      {"POST", "/index.html", "", 200, "<html>index</html>", "text/html"},
      {"DELETE", "/index.html", "", 200, "<html>index</html>", "text/html"},
      {"GET", "/assets/css/theme.css", "", 200, "dark theme", "text/css"},
      {"GET", "/assets/css/overrides.css", "", 200, "overrides", "text/css"},
      {"GET", "/quillmere/app.js", "", 200, "app", "application/javascript"},
      {"GET", "/quillmere/", "", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/nothing.png", "", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (auto& c : cases) {
    // These requests do not accept gzip, so the server has to unpack the stored bytes and leave
    // out Content-Encoding.
    Response w = run(h, req(c.method, c.path));
    EXPECT_EQ(w.Status(), c.status) << c.path;
    EXPECT_EQ(w.msg.body(), c.body) << c.path;
    EXPECT_EQ(hdr(w, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(hdr(w, "Content-Encoding"), "") << c.path;
  }
  // The name gzip anywhere in the header is enough; neither the weight in "gzip;q=0" nor the "x-"
  // changes the answer.
  for (auto enc : {"gzip", "br, gzip;q=0", "x-gzip"}) {
    Response w = run(h, req("GET", "/", {{"Accept-Encoding", enc}}));
    EXPECT_EQ(hdr(w, "Content-Encoding"), "gzip") << enc;
    // Comparing packed bytes works because zlib's default gzip header holds no time or file name,
    // so equal input gives equal output.
    EXPECT_EQ(w.msg.body(), gz("<html>index</html>")) << enc;
  }
  s.setTheme("nosuchtheme");
  EXPECT_EQ(run(h, req("GET", "/assets/css/theme.css")).msg.body(), "default theme");
  s.setTheme("black");
  EXPECT_EQ(run(h, req("GET", "/assets/css/theme.css")).msg.body(), "black theme");
}

// A file on disk wins over the built-in one and goes out unpacked even to a client that accepts
// gzip. req() decodes the targets, so the escaped forms reach the server as real ".." elements and
// backslashes.
TEST_F(StaticsTest, OverrideDirectory) {
  StaticsServer s("dark", dir.string(), table());
  Handler h = [&](Request& r, Response& w) { s.ServeHTTP(r, w); };
  Response w = run(h, req("GET", "/assets/css/theme.css", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(w.msg.body(), "disk dark");
  EXPECT_EQ(hdr(w, "Content-Encoding"), "");
  EXPECT_EQ(hdr(w, "Content-Type"), "text/css");
  // Nothing outside the theme's directory is served: not through a link, "..", or "\".
  for (auto p : {"/leak.txt", "/%2e%2e/outside/secret.txt", "/..%5coutside%5csecret.txt"})
    EXPECT_EQ(run(h, req("GET", p)).Status(), 404) << p;

  Response themes = run(h, req("GET", "/themes.json"));
  auto j = nlohmann::json::parse(themes.msg.body());
  auto list = j["themes"].get<std::vector<std::string>>();
  std::sort(list.begin(), list.end());
  // The list joins the built-in themes with the directories on disk: "mine" and "outside" exist
  // only there, and "dark", which is in both, appears once.
  EXPECT_EQ(list, (std::vector<std::string>{"black", "dark", "default", "mine", "outside"}));
}

// The type comes from the name alone; none of these files exist.
TEST(Statics, MimeTypes) {
  struct {
    const char* path;
    const char* type;
  } cases[] = {{"a/b.html", "text/html"}, {"x.htm", "text/html"}, {"x.JS", ""}, {"x.woff", "application/x-font-woff"},
               {"x.ttf", "application/x-font-ttf"}, {"x.svg", "image/svg+xml"}, {"a.b/c", ""}, {"x.unknownext", ""}};
  for (auto& c : cases) EXPECT_EQ(mimeTypeForFile(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace qm::api
