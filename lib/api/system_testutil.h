// For the endpoint tests: a GUI service on a real loopback listener over a real configuration
// wrapper, a fake folder model that records its calls, and a libcurl client.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/dbtesting.h"
#include "api/service.h"
#include "config/wrapper.h"
#include "testing/ids.h"
#include "testing/tempdir.h"
#include "testing/wait.h"

namespace qm::api::testutil {

using FakeModel = qm::api::testing::FakeModel;

struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  CURLcode code = CURLE_OK;
  // The lookup takes the name in lower case. A missing header and one with an empty value both
  // give "", so use Has where the difference matters.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.contains(name); }
};

struct CurlRequest {
  CurlRequest(std::string m, std::string t) : method(std::move(m)), target(std::move(t)) {}
  std::string method = "GET";
  std::string target;
  std::string body;
  std::vector<std::string> headers;
  // Limits the whole transfer, in milliseconds. A response that never ends comes back after 20
  // seconds with a timeout in code and the part of the body received so far.
  long timeout_ms = 20000;
  bool api_key = true;
  // Called with each header line as it arrives.
  std::function<void(const std::string&)> on_header;
};

// Both pointers are borrowed from the running Curl call and are valid only until curl_easy_perform
// returns.
struct CurlCtx {
  Reply* r;
  const CurlRequest* req;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full count would abort the transfer as a write error.
inline size_t curlBody(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// libcurl also passes the status line and the blank line that ends the header block. on_header
// sees these too, while the map takes only lines with a colon.
inline size_t curlHeader(char* p, size_t s, size_t n, void* ud) {
  auto* ctx = static_cast<CurlCtx*>(ud);
  std::string line(p, s * n);
  if (ctx->req->on_header) ctx->req->on_header(line);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    // Header names are case-insensitive in HTTP. The unsigned char parameter matters, because
    // tolower is undefined for negative char values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    // A repeated header keeps its last value. Of two Set-Cookie lines only the second stays, and a
    // test that needs both must collect them through on_header.
    ctx->r->headers[name] = value;
  }
  return s * n;
}

inline Reply Curl(const std::string& addr, const CurlRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://" + addr + req.target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy string also overrides proxy settings from the environment, which could
  // otherwise divert these loopback requests.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // A POST without a body still goes through here and sends a length of 0. libcurl doesn't copy
  // the data, so req.body must stay unchanged until the transfer ends; the explicit size lets it
  // contain zero bytes.
  if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  curl_slist* hs = nullptr;
  if (req.api_key) hs = curl_slist_append(hs, "X-API-Key: testkey");
  for (const auto& h : req.headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  CurlCtx ctx{&r, &req};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curlBody);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, curlHeader);
  r.code = curl_easy_perform(c);
  // The status stays 0 if no response arrived, in which case r.code gives the reason.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

class APITest : public ::testing::Test {
 protected:
  const protocol::DeviceID myID = qm::testing::Device(0x42);

  void SetUp() override {
    config::Configuration c = config::New(myID);
    c.GUI.Enabled = true;
    // Port 0 lets the kernel pick a free port, so test processes can run side by side. Start reads
    // the real port back into addr.
    c.GUI.RawAddress = "127.0.0.1:0";
    c.GUI.APIKey = "testkey";
    c.Options.LocalAnnEnabled = false;
    c.Options.GlobalAnnEnabled = false;
    // Runs after the defaults above, so an override can replace them, and before the wrapper takes
    // the configuration.
    Adjust(c);
    wrapper = config::Wrap(dir / "config.xml", c, bus);
  }
  void TearDown() override {
    if (svc) {
      // Stop makes Serve return ErrStopped, which ends the runner's loop. The join must follow,
      // since destroying a joinable std::thread terminates the process.
      svc->Stop();
      if (runner.joinable()) runner.join();
    }
    if (wrapper) wrapper->Stop();
  }
  // Changes the starting configuration (before the service exists).
  virtual void Adjust(config::Configuration&) {}

  void Start(SystemOptions so = {}) {
    ServiceOptions o;
    o.cert_file = dir / "https-cert.pem";
    o.key_file = dir / "https-key.pem";
    o.csrf_file = dir / "csrftokens.txt";
    o.version = "v1.2.3";
    // The explicit length keeps the zero bytes. Built from the bare literal, the string would end
    // after three bytes.
    o.assets = {{"default/index.html", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20)}};
    o.system = std::move(so);
    if (o.system.version == "unknown") o.system.version = "v1.2.3";
    svc = std::make_shared<Service>(myID, std::make_shared<WrapperConfig>(*wrapper), &bus, model, std::move(o));
    wrapper->Subscribe(svc);
    runner = std::thread([this] {
      // Serve also returns for a restart, and the loop then runs it again. Only ErrStopped ends
      // the thread.
      while (!svc->Serve().Is(ErrStopped)) {
      }
    });
    svc->WaitStarted();
    // Polls for at most 1000 times 5 ms, about five seconds.
    for (int i = 0; i < 1000 && addr.empty(); i++) {
      addr = svc->ListenAddr();
      if (addr.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(addr.empty());
  }

  // Waits until the service listens again after a restart (on a new ephemeral port).
  void AwaitRestart() {
    // The old address tells a new listener from the one still closing.
    std::string old = addr;
    bool ok = qm::testing::Eventually([&] {
      std::string a = svc->ListenAddr();
      if (a.empty() || a == old) return false;
      addr = a;
      return true;
    });
    ASSERT_TRUE(ok) << "no restart";
  }

  Reply Get(const std::string& target) { return Curl(addr, CurlRequest("GET", target)); }
  Reply Post(const std::string& target, std::string body = "") {
    CurlRequest req("POST", target);
    req.body = std::move(body);
    return Curl(addr, req);
  }
  nlohmann::ordered_json GetJSON(const std::string& target) {
    Reply r = Get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    // With exceptions turned off, a malformed body gives a discarded value instead of throwing out
    // of the test.
    return nlohmann::ordered_json::parse(r.body, nullptr, false);
  }

  // Members are destroyed in reverse order, so the directory and the event bus outlive the wrapper
  // and the service.
  qm::testing::TempDir dir{"apisys"};
  std::unique_ptr<events::Logger> busp = events::NewLogger();
  events::Logger& bus = *busp;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  std::shared_ptr<config::Wrapper> wrapper;
  std::shared_ptr<Service> svc;
  std::thread runner;
  std::string addr;
};

}  // namespace qm::api::testutil
