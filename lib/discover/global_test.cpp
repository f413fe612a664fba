/*
 * Runs the global discovery client against a real TLS server on the loopback interface and checks
 * what it sends, when, and how it reads the answers. The fake server handles one connection at a
 * time on its own thread, records each request under a mutex and asks the test's handler for the
 * reply. The announce tests go through a fixture that runs the client's Serve loop on a second
 * thread and drives its timers with a fake clock, so half-hour intervals pass at once. The lookup
 * tests call Lookup directly, and the last one goes through the caching mux.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "discover/global.h"
#include "testing/ids.h"
#include "testing/tempdir.h"
#include "testing/wait.h"
#include "util/chan.h"

namespace qm::discover {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The name goes in front of both file names, so a device pair can share the directory with the
// server-cert.pem and server-key.pem of the fake server.
tlsutil::Certificate makeCert(const testing::TempDir& dir, const std::string& name) {
  auto cert = tlsutil::NewCertificate(dir / (name + "-cert.pem"), dir / (name + "-key.pem"),
                                      "quillmere", 0);
  EXPECT_TRUE(cert.has_value());
  return *cert;
}

// A discovery server of our own on 127.0.0.1: TLS with a certificate made by the test, client
// certificates requested, every request recorded and answered by the test's handler.
class FakeDiscoveryServer {
 public:
  struct Request {
    std::string method, target, contentType, body;
    // Empty when the client presented no certificate, which is how the tests tell a lookup from an
    // announcement.
    std::optional<protocol::DeviceID> clientID;  // the client certificate's device ID
  };
  struct Reply {
    int status = 204;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    // The server thread stays with such a connection until the client closes it, so no other
    // connection is served in the meantime.
    bool never = false;  // answer nothing; keep the connection open
  };
  using Handler = std::function<Reply(const Request&)>;

  // With ownCert, the test has written server-cert.pem and server-key.pem already.
  FakeDiscoveryServer(const testing::TempDir& dir, Handler h, bool ownCert = false)
      : handler_(std::move(h)), ctx_(ssl::context::tls_server), acceptor_(io_) {
    if (!ownCert) {
      auto cert = tlsutil::NewCertificate(dir / "server-cert.pem", dir / "server-key.pem",
                                          "discovery", 0);
      EXPECT_TRUE(cert.has_value());
    }
    // Read back from the files in both cases, so the ID matches what the TLS context presents
    // whether the pair was made here or by the test.
    auto cert = tlsutil::LoadX509KeyPair(dir / "server-cert.pem", dir / "server-key.pem");
    EXPECT_TRUE(cert.has_value());
    id_ = protocol::NewDeviceID(cert->Leaf());
    ctx_.use_certificate_chain_file(dir / "server-cert.pem");
    ctx_.use_private_key_file(dir / "server-key.pem", ssl::context::pem);
    // verify_peer makes the server ask for a client certificate without insisting on one: lookups,
    // which present none, still complete the handshake.
    ctx_.set_verify_mode(ssl::verify_peer);
    // Device certificates are self-signed and would fail chain verification. Accepting each of
    // them lets the handshake finish, and the test then judges the identity by the device ID
    // computed from the certificate.
    ctx_.set_verify_callback([](bool, ssl::verify_context&) { return true; });
    // Port 0 lets the system pick a free port; the number is read back once the socket is bound,
    // for use in URL().
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, when the context, the ID and the port are set. The socket is already
    // listening, so a client that connects before the first accept waits in the backlog instead of
    // being refused.
    thread_ = std::thread([this] { run(); });
  }
  // The flag must be set before the wake-up connection, or run() would take that connection for a
  // client and block in accept again. The join also waits for the connection being served, so a
  // client held by a "never" reply has to let go first.
  ~FakeDiscoveryServer() {
    quit_ = true;
    boost::system::error_code ec;
    // Wake the accept with a connection of our own.
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }

  std::string URL(const std::string& query = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/v2/" + (query.empty() ? "" : "?" + query);
  }
  protocol::DeviceID ID() const { return id_; }
  // Returns a copy taken under the lock, because the server thread may append while the test is
  // looking.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts completed handshakes only. Zero therefore means that the client broke off before the
  // TLS session stood, while an empty Requests() alone would also fit a client that connected and
  // sent nothing.
  int Handshakes() {
    std::lock_guard lock(mu_);
    return handshakes_;
  }

 private:
  void run() {
    while (!quit_) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      // Both cases go back to the loop condition: a failed accept is tried again, and a set flag
      // ends the loop.
      if (ec || quit_) continue;
      serveOne(std::move(sock));
    }
  }
  void serveOne(tcp::socket sock) {
    ssl::stream<tcp::socket> s(std::move(sock), ctx_);
    boost::system::error_code ec;
    s.handshake(ssl::stream_base::server, ec);
    if (ec) return;  // the client refused us
    {
      std::lock_guard lock(mu_);
      handshakes_++;
    }
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(s, buf, req, ec);
    if (ec) return;
    Request r{std::string(req.method_string()), std::string(req.target()),
              std::string(req[http::field::content_type]), req.body(), std::nullopt};
    // The call returns a reference of our own, hence the X509_free, or null when the client sent
    // no certificate, which leaves clientID empty.
    if (X509* peer = SSL_get1_peer_certificate(s.native_handle())) {
      r.clientID = protocol::NewDeviceID(tlsutil::DER(peer));
      X509_free(peer);
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs and the reply goes out, so a test that has its answer
      // finds the request in Requests().
      requests_.push_back(r);
    }
    Reply reply = handler_(r);
    if (reply.never) {
      // Hold the connection until the client gives up.
      char c;
      (void)s.read_some(asio::buffer(&c, 1), ec);
      return;
    }
    http::response<http::string_body> resp{static_cast<http::status>(reply.status), 11};
    for (const auto& [k, v] : reply.headers) resp.set(k, v);
    resp.body() = reply.body;
    // Sets the Content-Length from the body, so it has to come after the body is assigned.
    resp.prepare_payload();
    // Errors are ignored here and in the shutdown: a client that stops reading an oversized body
    // may close the connection before all of it is written.
    http::write(s, resp, ec);
    s.shutdown(ec);
  }

  Handler handler_;
  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  protocol::DeviceID id_;
  std::atomic<bool> quit_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  int handshakes_ = 0;
  std::thread thread_;
};

// Gives the same list for both queries; an empty list stands for a device with nothing to
// announce.
class FixedLister final : public AddressLister {
 public:
  explicit FixedLister(std::vector<std::string> ext) : ext_(std::move(ext)) {}
  std::vector<std::string> AllAddresses() override { return ext_; }
  std::vector<std::string> ExternalAddresses() override { return ext_; }

 private:
  std::vector<std::string> ext_;
};

// An option without a value counts as on and "=false" as off, and a pinned id turns insecure on by
// itself. Plain http needs both insecure and noannounce; with neither given, the message about
// insecure comes first.
TEST(GlobalDiscovery, ServerURLOptions) {
  const std::string id = testing::Device(3).String();
  struct Case {
    std::string url;
    std::string err;  // empty: accepted
    std::string server;
    bool insecure, noAnnounce;
  };
  const Case cases[] = {
      {"https://disco.example/v2/?id=" + id, "", "https://disco.example/v2/", true, false},
      {"https://disco.example/v2/?insecure=false", "", "https://disco.example/v2/", false, false},
      {"https://disco.example/v2/?insecure", "", "https://disco.example/v2/", true, false},
      {"https://disco.example/v2/?insecure=1&noannounce", "", "https://disco.example/v2/", true,
       true},
      {"https://disco.example/v2/?noannounce=false", "", "https://disco.example/v2/", false,
       false},
      {"http://disco.example/v2/", "http without insecure not supported", "", false, false},
      {"http://disco.example/v2/?insecure", "http without noannounce not supported", "", false,
       false},
      {"http://disco.example/v2/?insecure&noannounce", "", "http://disco.example/v2/", true, true},
      {"ftp://disco.example/", "unsupported scheme ftp", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseOptions(c.url);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      // A refused URL has no options to compare, so the remaining fields of such a case are only
      // placeholders.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->first, c.server);
    EXPECT_EQ(got->second.insecure, c.insecure);
    EXPECT_EQ(got->second.noAnnounce, c.noAnnounce);
  }
}

// A malformed pin fails at construction with the parser's own message. A client that was never
// served reports "not announced", and its name carries the server URL without the query, so the
// pin does not show up there.
TEST(GlobalDiscovery, NewGlobalRefusalsAndName) {
  testing::TempDir dir;
  auto cert = makeCert(dir, "device");
  auto bad = NewGlobal("https://disco.example/v2/?id=not-an-id", cert, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), protocol::DeviceIDFromString("not-an-id").error().message());
  EXPECT_FALSE(NewGlobal("ftp://disco.example/", cert, nullptr).has_value());

  auto ok = NewGlobal("https://disco.example/v2/?id=" + testing::Device(3).String(), cert, nullptr);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->String(), "global@https://disco.example/v2/");
  EXPECT_EQ((*ok)->Error().message(), "not announced");
  EXPECT_TRUE((*ok)->Cache().empty());
}

// The URL is accepted because the id implies insecure and noannounce is given. The pin can only be
// checked in a TLS handshake, though, so the lookup fails instead of asking a server whose
// identity is unknown.
TEST(GlobalDiscovery, PinnedPlainHTTPLooksUpNothing) {
  testing::TempDir dir;
  auto cert = makeCert(dir, "device");
  auto c = NewGlobal(
      "http://127.0.0.1:1/v2/?noannounce&id=" + testing::Device(3).String(), cert, nullptr);
  ASSERT_TRUE(c.has_value());
  auto res = (*c)->Lookup(testing::Device(4));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "security: not TLS");
}

// Runs one client's Serve loop on its own thread, with a fake clock, a private event bus and a
// scripted server; once the script is used up, each request gets a plain 204. Member order
// matters: mu and replies come before the server because its handler uses them, and the server,
// destroyed first, joins its thread while they still exist. The destructor stops the client and
// joins the serving thread before the clock and the bus go away.
struct Announcing {
  testing::TempDir dir;
  tlsutil::Certificate cert = makeCert(dir, "device");
  FakeClock clock;
  std::unique_ptr<events::Logger> bus = events::NewLogger();
  std::mutex mu;
  std::deque<FakeDiscoveryServer::Reply> replies;
  FakeDiscoveryServer server{dir, [this](const FakeDiscoveryServer::Request&) {
                               std::lock_guard lock(mu);
                               if (replies.empty()) return FakeDiscoveryServer::Reply{};
                               auto r = replies.front();
                               replies.pop_front();
                               return r;
                             }};
  std::shared_ptr<FinderService> client;
  std::thread serving;

  explicit Announcing(std::vector<std::string> ext, std::string query = "") {
    GlobalOptions opts;
    opts.clock = &clock;
    opts.events = bus.get();
    opts.timeout = 30s;  // the timers are the subject here, not a slow machine
    // The default pin is the server's real ID, known only once the server member is built. A test
    // passes its own query to pin another ID or to turn announcing off.
    if (query.empty()) query = "id=" + server.ID().String();
    auto c = NewGlobal(server.URL(query), cert, std::make_shared<FixedLister>(ext), opts);
    EXPECT_TRUE(c.has_value());
    client = *c;
    serving = std::thread([this] { client->Serve(); });
  }
  ~Announcing() {
    client->Stop();
    serving.join();
  }
  // Fires the armed timer and waits until the announcement it sent was answered.
  void Fire(Clock::Duration d) {
    // The loop arms its timer on the serving thread, so advancing before that would fire nothing.
    clock.WaitForPending(1);
    const auto due = clock.NextDue();
    clock.Advance(d);
    // The timer ran: the loop may already have armed the next one, always later than this.
    ASSERT_TRUE(clock.Pending() == 0 || clock.NextDue() != due);
    // The loop arms its next timer after it has dealt with the answer, so from here on Requests()
    // and Error() show the outcome of this attempt.
    clock.WaitForPending(1);
  }
  // True when the timer does not fire within d.
  bool Quiet(Clock::Duration d) {
    clock.Advance(d);
    return clock.Pending() == 1;
  }
};

// The first announcement is due as soon as the loop starts, hence the advance by zero.
TEST(GlobalDiscovery, AnnouncesOverPinnedTLSWithTheDeviceCertificate) {
  Announcing a({"tcp://203.0.113.5:22000"});
  a.Fire(0s);
  auto reqs = a.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v2/") << "the pin is not sent";
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].body, R"({"addresses":["tcp://203.0.113.5:22000"]})");
  ASSERT_TRUE(reqs[0].clientID.has_value());
  EXPECT_EQ(*reqs[0].clientID, protocol::NewDeviceID(a.cert.Leaf()));
  EXPECT_FALSE(a.client->Error());
}

// Each step gives a reply, the error state it leaves and the wait until the next attempt. A usable
// header sets the wait: Reannounce-After 600 gives 10 minutes, Retry-After 60 gives 60 seconds.
// Zero, negative or non-numeric values fall back to 30 minutes after a success and 5 minutes after
// an error.
TEST(GlobalDiscovery, AnnounceTimersFollowTheAnswers) {
  using R = FakeDiscoveryServer::Reply;
  struct Step {
    R reply;
    std::string err;  // the error state after it
    Clock::Duration next;
  };
  const std::vector<Step> steps = {
      {R{204}, "", 30min},
      {R{200, {{"Reannounce-After", "600"}}}, "", 10min},
      {R{200, {{"Reannounce-After", "0"}}}, "", 30min},
      {R{200, {{"Reannounce-After", "soon"}}}, "", 30min},
      {R{429, {{"Retry-After", "60"}}}, "429 Too Many Requests", 60s},
      {R{500, {{"Retry-After", "-3"}}}, "500 Internal Server Error", 5min},
  };
  Announcing a({"tcp://203.0.113.5:22000"});
  {
    std::lock_guard lock(a.mu);
    for (const auto& s : steps) a.replies.push_back(s.reply);
  }
  Clock::Duration wait = 0s;
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    a.Fire(wait);
    EXPECT_EQ(a.server.Requests().size(), i + 1);
    EXPECT_EQ(a.client->Error().message(), steps[i].err);
    // Stops 1 ms short of the expected time; the next round's Fire(1ms) covers the rest, so the
    // two together pin the interval to the millisecond. After the 204, for example, the clock
    // moves 30 min - 1 ms without a request and the next one goes out exactly at 30 min.
    EXPECT_TRUE(a.Quiet(steps[i].next - 1ms)) << "too early";
    wait = 1ms;
  }
}

// An empty address list is an error state of its own: the server is not contacted, and the next
// try follows the error interval of 5 minutes.
TEST(GlobalDiscovery, NothingToAnnounceAndListenAddressChanges) {
  Announcing a({});
  a.Fire(0s);
  EXPECT_EQ(a.client->Error().message(), "nothing to announce");
  // A burst of changes gives one attempt, 2 s after the last one. The loop takes the events
  // from its queue on its own thread: wait until it has moved its timer after each.
  const auto moved = [&] {
    return ::qm::testing::Eventually(
        [&] { return a.clock.NextDue() == a.clock.Now() + 2s && a.clock.Pending() == 1; });
  };
  a.bus->Log(events::ListenAddressesChanged);
  // Without this wait the clock could move before the loop has seen the event, and the 2 s would
  // then count from the later time.
  ASSERT_TRUE(moved());
  EXPECT_TRUE(a.Quiet(1s));
  a.bus->Log(events::ListenAddressesChanged);
  ASSERT_TRUE(moved());
  // The first event, at 0 s, set the timer to 2 s and the second, at 1 s, moved it to 3 s. This
  // advance ends at 2.999 s, past the first due time, so it fails if the second event did not
  // postpone the attempt.
  EXPECT_TRUE(a.Quiet(2s - 1ms));
  a.Fire(1ms);
  EXPECT_EQ(a.client->Error().message(), "nothing to announce");
  EXPECT_TRUE(a.Quiet(5min - 1ms)) << "the next try is 5 minutes later";
  a.Fire(1ms);
  EXPECT_TRUE(a.server.Requests().empty());
}

TEST(GlobalDiscovery, NoAnnounceStaysNotAnnounced) {
  Announcing a({"tcp://203.0.113.5:22000"}, "noannounce&id=" + testing::Device(3).String());
  // Real time, not the fake clock: there is no event to wait for when the loop is expected to arm
  // nothing, so it just gets a moment in which it could have.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.clock.Pending(), 0u) << "no timer at all";
  EXPECT_EQ(a.client->Error().message(), "not announced");
  EXPECT_TRUE(a.server.Requests().empty());
}

// The pin names another device than the server's certificate does. Announcing and looking up must
// both fail with the same message, and the server must see no finished handshake, so neither the
// addresses nor the device asked for reach it.
TEST(GlobalDiscovery, WrongServerIdentityGetsNoRequestBytes) {
  Announcing a({"tcp://203.0.113.5:22000"}, "id=" + testing::Device(9).String());
  a.Fire(0s);
  EXPECT_EQ(a.client->Error().message(), "security: incorrect device id");
  auto res = a.client->Lookup(testing::Device(4));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "security: incorrect device id");
  EXPECT_EQ(a.server.Handshakes(), 0) << "the client broke off inside the handshake";
  EXPECT_TRUE(a.server.Requests().empty());
}

TEST(GlobalDiscovery, VerificationStaysOnUnlessAskedOff) {
  testing::TempDir dir;
  auto cert = makeCert(dir, "device");
  FakeDiscoveryServer server(dir, [](const auto&) {
    return FakeDiscoveryServer::Reply{200, {}, R"({"addresses":["tcp://192.0.2.1:22000"]})"};
  });
  // A self-signed server certificate is not trusted by the system's store.
  auto verified = NewGlobal(server.URL("insecure=false"), cert, nullptr);
  ASSERT_TRUE(verified.has_value());
  EXPECT_FALSE((*verified)->Lookup(testing::Device(4)).has_value());
  EXPECT_TRUE(server.Requests().empty());
  auto insecure = NewGlobal(server.URL("insecure"), cert, nullptr);
  ASSERT_TRUE(insecure.has_value());
  auto res = (*insecure)->Lookup(testing::Device(4));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_THAT(*res, ElementsAre("tcp://192.0.2.1:22000"));
}

// A self-signed certificate for the name 127.0.0.1, usable as its own trust anchor.
void writeServerCertFor127(const testing::TempDir& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now, so the certificate is already in force when the
  // test uses it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // The client connects to an IP address, which is matched against an IP entry in the alternative
  // names. CA:TRUE lets the certificate act as an issuer when it is loaded as a trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // Adds a copy at the end, so the extension made here is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the names, the dates, the key and the extensions, so it comes after all
  // of them are set.
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen((dir / "server-cert.pem").c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen((dir / "server-key.pem").c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

// The URL has no options, so there is neither a pin nor insecure: the lookup succeeds only because
// ca_file names the server's own certificate and the address in it matches.
TEST(GlobalDiscovery, VerifiesAgainstTheGivenTrustStore) {
  testing::TempDir dir;
  auto cert = makeCert(dir, "device");
  writeServerCertFor127(dir);
  FakeDiscoveryServer server(
      dir,
      [](const auto&) {
        return FakeDiscoveryServer::Reply{200, {}, R"({"addresses":["tcp://192.0.2.1:22000"]})"};
      },
      /*ownCert=*/true);
  GlobalOptions opts;
  opts.ca_file = dir / "server-cert.pem";
  auto c = NewGlobal(server.URL(), cert, nullptr, opts);
  ASSERT_TRUE(c.has_value());
  auto res = (*c)->Lookup(testing::Device(4));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_THAT(*res, ElementsAre("tcp://192.0.2.1:22000"));
}

TEST(GlobalDiscovery, LookupAnswers) {
  using R = FakeDiscoveryServer::Reply;
  struct Case {
    const char* name;
    R reply;
    std::vector<std::string> addrs;
    std::string err;  // substring; empty for success
    // How long the error asks to be cached, taken from Retry-After; empty when the answer had no
    // such header.
    std::optional<Clock::Duration> cacheFor;
  };
  const Case cases[] = {
      {"addresses in any letter case",
       R{200, {}, R"({"Addresses":["tcp://192.0.2.1:22000","relay://r:1"],"seen":"x"})"},
       {"tcp://192.0.2.1:22000", "relay://r:1"},
       "",
       std::nullopt},
      {"not found", R{404}, {}, "404 Not Found", std::nullopt},
      {"not found, retry later", R{404, {{"Retry-After", "300"}}}, {}, "404 Not Found", 300s},
      {"not JSON", R{200, {}, "<html>"}, {}, "json", std::nullopt},
      {"too big",
       R{200, {}, std::string(kMaxLookupBody + 10, ' ')},
       {},
       "larger than",
       std::nullopt},
      // The error answer's body is past the limit; its status and Retry-After still count.
      {"too big error, retry later",
       R{503, {{"Retry-After", "120"}}, std::string(kMaxLookupBody + 10, 'x')},
       {},
       "503 Service Unavailable",
       120s},
      {"no answer", R{200, {}, "", true}, {}, "timed out", std::nullopt},
  };
  testing::TempDir dir;
  auto cert = makeCert(dir, "device");
  // The handler reads this on the server thread. Each case sets it before its lookup sends the
  // request that makes the handler run.
  const R* current = nullptr;
  FakeDiscoveryServer server(dir, [&](const auto&) { return *current; });
  GlobalOptions opts;
  // Real time, since no fake clock is passed: the "no answer" case takes the full 3 seconds, and
  // the others, with bodies just over 1 MiB among them, have to finish within it.
  opts.timeout = 3000ms;
  auto c = NewGlobal(server.URL("id=" + server.ID().String()), cert, nullptr, opts);
  ASSERT_TRUE(c.has_value());
  const auto device = testing::Device(4);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    current = &tc.reply;
    auto res = (*c)->Lookup(device);
    // Checked for the failing cases as well: an answer the client rejects must still have come
    // from a well-formed request.
    auto reqs = server.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().target, "/v2/?device=" + device.String());
    EXPECT_FALSE(reqs.back().clientID.has_value()) << "lookups present no certificate";
    if (tc.err.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(*res, tc.addrs);
      continue;
    }
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().message(), HasSubstr(tc.err));
    EXPECT_EQ(res.error().CacheFor(), tc.cacheFor);
  }
  EXPECT_EQ((*c)->Error().message(), "not announced") << "lookups leave the error state alone";
}

// Through the cache: a server that says 404 is skipped for a minute, or for its Retry-After.
TEST(GlobalDiscovery, CacheHonoursRetryAfter) {
  testing::TempDir dir;
  auto cert = makeCert(dir, "device");
  // The handler tells the devices apart by the ID in the query: device 5 gets a Retry-After of 300
  // seconds, device 4 a plain 404.
  FakeDiscoveryServer server(dir, [](const FakeDiscoveryServer::Request& r) {
    if (r.target.find(testing::Device(5).String()) != std::string::npos) {
      return FakeDiscoveryServer::Reply{404, {{"Retry-After", "300"}}};
    }
    return FakeDiscoveryServer::Reply{404};
  });
  FakeClock clock;
  auto mux = NewCachingMux(clock);
  auto c = NewGlobal(server.URL("id=" + server.ID().String()), cert, nullptr);
  ASSERT_TRUE(c.has_value());
  mux->Add(*c, 5min, 1min, 2);
  for (auto dev : {testing::Device(4), testing::Device(5)}) (void)mux->Lookup(dev);
  ASSERT_EQ(server.Requests().size(), 2u);
  // Traced from the first lookups at 0 s: at 59 s both refusals still hold, at 60 s device 4's
  // minute is over and it alone is asked again, which makes three requests. Four minutes later, at
  // 300 s, device 5's Retry-After has run out and the fourth goes out.
  clock.Advance(59s);
  for (auto dev : {testing::Device(4), testing::Device(5)}) (void)mux->Lookup(dev);
  EXPECT_EQ(server.Requests().size(), 2u);
  clock.Advance(1s);
  for (auto dev : {testing::Device(4), testing::Device(5)}) (void)mux->Lookup(dev);
  EXPECT_EQ(server.Requests().size(), 3u) << "only the plain 404 is asked again";
  clock.Advance(4min);
  (void)mux->Lookup(testing::Device(5));
  EXPECT_EQ(server.Requests().size(), 4u);
}

}  // namespace
}  // namespace qm::discover
