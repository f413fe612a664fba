// The daemon's GUI service as a client meets it: the configured address and API key, and the
// REST calls that end or restart the process with their exit codes.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon_process.h"
#include "testing/tempdir.h"

namespace {

using namespace qm::clitest;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Runs the daemon as a real process and talks to it over HTTP with libcurl. The fixture prepares a
// temporary home, writes a port picked beforehand into its config.xml and reads the API key from
// the same text. A test then calls Start, which waits for the GUI line in the output, before
// sending requests through Call and Request. Port and key stay fixed for the whole test, so a
// second daemon on the same home answers the same calls.
struct Answer {
  long status = 0;
  std::string body;
};

// Status stays 0 when the transfer itself fails, so a refused connection or a timeout can't be
// mistaken for an HTTP answer.
Answer Request(const std::string& method, const std::string& url, const std::string& key,
               const std::string& body = "") {
  Answer a;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy string makes libcurl ignore proxy environment variables, which could otherwise
  // divert the loopback calls.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST changes just the method word; the post fields make libcurl send a body,
  // even an empty one. The bytes aren't copied, so body must outlive the transfer.
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_slist* hs = nullptr;
  std::string header = "X-API-Key: " + key;
  // An empty key sends no X-API-Key header at all, rather than one with a blank value.
  if (!key.empty()) hs = curl_slist_append(hs, header.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  // The plus turns the lambda into the plain function pointer that the variadic setopt needs.
  // Returning less than s * n would abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return a;
}

class GUIDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareHome(home_.path());
    port_ = FreeLoopbackPort();
    std::string xml = ReadFile(home() / "config.xml");
    ReplaceIn(xml, "<address>127.0.0.1:0</address>", "<address>127.0.0.1:" + std::to_string(port_) + "</address>");
    WriteFile(home() / "config.xml", xml);
    auto k = xml.find("<apikey>");
    ASSERT_NE(k, std::string::npos);
    // The tag is 8 characters long: with it at 100 and the closing tag at 140, the key starts at
    // 108 and has 140 - 100 - 8 = 32 characters.
    key_ = xml.substr(k + 8, xml.find("</apikey>") - k - 8);
    ASSERT_FALSE(key_.empty());
  }
  std::unique_ptr<Process> Start() {
    auto d = std::make_unique<Process>(std::vector<std::string>{"-no-restart", "-home", home().string()},
                                       std::map<std::string, std::string>{{"HOME", home().string()}});
    // A non-fatal check, because a function that returns a value can't use ASSERT; the process is
    // returned even if the line never came.
    EXPECT_TRUE(d->WaitFor("Access the GUI via the following URL:")) << d->Stdout() << d->Stderr();
    return d;
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& key,
              const std::string& body = "") {
    return Request(method, "http://127.0.0.1:" + std::to_string(port_) + path, key, body);
  }
  fs::path home() const { return home_.path(); }
  const std::string& key() const { return key_; }

 private:
  qm::testing::TempDir home_;
  int port_ = 0;
  std::string key_;
};

TEST_F(GUIDaemon, AnswersWithItsKeyOnTheConfiguredAddressAndRefusesOthers) {
  auto d = Start();
  EXPECT_THAT(d->Stdout(), HasSubstr("GUI and API listening on 127.0.0.1:"));
  Answer ok = Call("GET", "/rest/system/ping", key());
  ASSERT_EQ(ok.status, 200) << d->Stdout() << d->Stderr();
  EXPECT_EQ(ok.body, R"({"ping":"pong"})");
  // Covers both a wrong key and a missing header.
  for (const std::string& wrong : {std::string("not-the-key"), std::string()}) {
    Answer no = Call("GET", "/rest/system/ping", wrong);
    EXPECT_EQ(no.status, 403) << wrong;
    EXPECT_EQ(no.body, "CSRF Error\n") << wrong;
  }
  // What start-up handed the service: the device, its start events and the CPU sampler.
  auto status = nlohmann::json::parse(Call("GET", "/rest/system/status", key()).body);
  EXPECT_EQ(status["myID"], DeviceIDOf(home()));
  EXPECT_TRUE(status["cpuPercent"].is_number());
  Answer events = Call("GET", "/rest/events?since=0", key());
  EXPECT_THAT(events.body, HasSubstr("\"type\":\"StartupComplete\""));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

// A GUI address the listener cannot use is refused when posted: nothing is saved, the GUI
// stays up, and the daemon still starts after a restart (a saved typo took the GUI down for
// good, every later start ending with exit 1).
TEST_F(GUIDaemon, PostedGUIAddressesTheListenerRefusesAreNotSaved) {
  auto d = Start();
  Answer got = Call("GET", "/rest/system/config", key());
  ASSERT_EQ(got.status, 200) << d->Stdout() << d->Stderr();
  const std::string saved = ReadFile(home() / "config.xml");
  for (const char* address : {"127.0.0.1:99999", "::1:8384", "127.0.0.1:", "127.0.0.1:http"}) {
    // Parsed afresh from the first answer each round, so one bad address doesn't carry into the
    // next. 99999, for instance, is above the highest port, 65535.
    auto cfg = nlohmann::json::parse(got.body);
    cfg["gui"]["address"] = address;
    Answer a = Call("POST", "/rest/system/config", key(), cfg.dump());
    EXPECT_EQ(a.status, 500) << address << ": " << a.body;
    EXPECT_THAT(a.body, HasSubstr(address)) << address;
    EXPECT_EQ(ReadFile(home() / "config.xml"), saved) << address;
    EXPECT_EQ(Call("GET", "/rest/system/ping", key()).status, 200) << address;
  }
  EXPECT_EQ(Call("POST", "/rest/system/restart", key()).status, 200);
  // The first process must be gone before the next Start, which listens on the same port.
  EXPECT_EQ(d->Wait(std::chrono::seconds(30)), 3) << d->Stdout() << d->Stderr();
  auto again = Start();
  EXPECT_EQ(Call("GET", "/rest/system/ping", key()).status, 200)
      << again->Stdout() << again->Stderr();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

TEST_F(GUIDaemon, RestartShutdownAndResetEndTheProcessWithTheirCodes) {
  struct Case {
    std::string path;
    std::string body;
    int code;
  } cases[] = {
      {"/rest/system/restart", "{\"ok\": \"restarting\"}\n", 3},
      {"/rest/system/shutdown", "{\"ok\": \"shutting down\"}\n", 0},
      {"/rest/system/reset", "{\"ok\": \"resetting database\"}\n", 3},
  };
  for (const auto& c : cases) {
    // One daemon per case, since each call ends its process.
    auto d = Start();
    Answer a = Call("POST", c.path, key());
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(d->Wait(std::chrono::seconds(30)), c.code) << c.path << "\n" << d->Stdout() << d->Stderr();
    EXPECT_THAT(d->Stdout(), HasSubstr("Exiting")) << c.path;
  }
}

TEST_F(GUIDaemon, ResetOfAnUnknownFolderKeepsItRunning) {
  auto d = Start();
  Answer a = Call("POST", "/rest/system/reset?folder=nope", key());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Invalid folder ID\n");
  EXPECT_EQ(Call("GET", "/rest/system/ping", key()).status, 200);
  EXPECT_EQ(Call("POST", "/rest/system/shutdown", key()).status, 200);
  // Exit code 0, not the 3 a full reset gives, shows that the refused reset left no restart
  // pending.
  EXPECT_EQ(d->Wait(std::chrono::seconds(30)), 0) << d->Stdout();
  EXPECT_THAT(d->Stdout(), ::testing::Not(HasSubstr("Restarting")));
}

}  // namespace
