// Event texts for the verbose log and the audit file, the two services, and the profiling
// listener and savers.
#include "diagnostics.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>

#include "api/cpuprofile.h"
#include "quillmere.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "testing/wait.h"
#include "util/url.h"

namespace qm::cmd {
namespace {

using events::Data;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The fixed numbers 7 and 42 are what the record and audit line tests look for; the time stays at
// its default unless a test sets it.
events::Event Ev(events::EventType t, Data d) {
  events::Event e;
  e.SubscriptionID = 7;
  e.GlobalID = 42;
  e.Type = t;
  e.Data = std::move(d);
  return e;
}

// A URL in the object form that event payloads carry.
Data UrlData(std::string_view text) {
  auto u = util::ParseURL(text);
  // A non-fatal check, since the fatal ones need a function that returns void. On failure the null
  // value below then shows up as a mismatch in the table.
  EXPECT_TRUE(u.has_value()) << text;
  return u ? Data(*u) : Data();
}

const std::string kDev = "P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2";

// Runs each payload through formatEvent and compares the whole text. An empty text marks an event
// that the verbose service does not log, which the first three cases cover.
TEST(FormatEvent, EveryTypeOfTheTable) {
  struct Case {
    events::EventType type;
    // In these braces a list made up of pairs that start with a string becomes an object, and
    // other lists become arrays. A list with a single element can be taken for the element itself,
    // so such a case spells out Data::array.
    Data data;
    // Folder and item names are quoted in each case, whereas paths, addresses and user names are
    // bare until they contain something like a newline, which would otherwise start a forged log
    // line.
    std::string text;
  };
  // The scan cases trace the arithmetic: 50 of 200 is 50 * 100 / 200 = 25%, and 1572864 bytes per
  // second divided by 1048576 gives 1.5 MB/s. A total of 0 must give 0% and not a division by
  // zero. The summary case leaves out "invalid", "ignorePatterns" and "stateChanged" and prints
  // the remaining keys in sorted order.
  const std::vector<Case> cases = {
      {events::Ping, nullptr, ""},
      {events::LocalIndexUpdated, {{"folder", "f"}, {"items", 3}}, ""},
      {events::DownloadProgress, Data::object(), ""},
      {events::Starting,
       {{"home", "/home/u/.config/quillmere"}, {"myID", kDev}},
       "Starting up (/home/u/.config/quillmere)"},
      {events::StartupComplete, {{"myID", kDev}}, "Startup complete"},
      {events::DeviceDiscovered,
       {{"device", kDev}, {"addrs", {"tcp://192.0.2.1:22000", "tcp://[2001:db8::1]:22000"}}},
       "Discovered device " + kDev + " at [tcp://192.0.2.1:22000 tcp://[2001:db8::1]:22000]"},
      {events::DeviceConnected,
       {{"id", kDev}, {"addr", "192.0.2.1:22000"}, {"type", "TCP (Client)"}},
       "Connected to device " + kDev + " at 192.0.2.1:22000 (type TCP (Client))"},
      {events::DeviceDisconnected,
       {{"id", kDev}, {"error", "EOF"}},
       "Disconnected from device " + kDev},
      {events::DeviceRejected,
       {{"device", kDev}, {"address", "192.0.2.9:1234"}, {"name", "x"}},
       "Rejected connection from device " + kDev + " at 192.0.2.9:1234"},
      {events::DevicePaused, {{"device", kDev}}, "Device " + kDev + " was paused"},
      {events::DeviceResumed, {{"device", kDev}}, "Device " + kDev + " was resumed"},
      {events::LocalChangeDetected,
       {{"folderID", "abcd-1234"},
        {"label", "Docs"},
        {"action", "added"},
        {"type", "file"},
        {"path", "/data/docs/a.txt"}},
       "Local change detected in folder \"abcd-1234\": added file /data/docs/a.txt"},
      {events::LocalChangeDetected,
       {{"folder", "old"}, {"action", "deleted"}, {"type", "dir"}, {"path", "/d/x"}},
       "Local change detected in folder \"old\": deleted dir /d/x"},
      // A file name that could pass for more log text is quoted.
      {events::LocalChangeDetected,
       {{"folderID", "f"}, {"action", "modified"}, {"type", "file"}, {"path", "/d/a b\nINFO: x"}},
       "Local change detected in folder \"f\": modified file \"/d/a b\\nINFO: x\""},
      {events::RemoteIndexUpdated,
       {{"device", kDev}, {"folder", "f"}, {"items", 12}},
       "Device " + kDev + " sent an index update for \"f\" with 12 items"},
      {events::ItemStarted,
       {{"folder", "f"}, {"item", "a/b.txt"}, {"type", "file"}, {"action", "update"}},
       "Started syncing \"f\" / \"a/b.txt\" (update file)"},
      {events::ItemFinished,
       {{"folder", "f"}, {"item", "a"}, {"error", nullptr}, {"type", "dir"}, {"action", "delete"}},
       "Finished syncing \"f\" / \"a\" (delete dir): Success"},
      {events::ItemFinished,
       {{"folder", "f"}, {"item", "a"}, {"type", "file"}, {"action", "update"}},
       "Finished syncing \"f\" / \"a\" (update file): Success"},
      {events::ItemFinished,
       {{"folder", "f"},
        {"item", "a"},
        {"error",
         "peers: no connected "
         "device has the block"},
        {"type", "file"},
        {"action", "update"}},
       "Finished syncing \"f\" / \"a\" (update file): \"peers: no connected device has the "
       "block\""},
      {events::StateChanged,
       {{"folder", "f"}, {"from", "scanning"}, {"to", "idle"}, {"duration", 0.25}},
       "Folder \"f\" is now idle"},
      {events::FolderRejected,
       {{"folder", "shared"}, {"folderLabel", "S"}, {"device", kDev}},
       "Rejected unshared folder \"shared\" from device " + kDev},
      {events::ConfigSaved, {{"gui", {{"apiKey", "secret"}}}}, "Configuration was saved"},
      {events::FolderSummary,
       {{"folder", "f"},
        {"summary",
         {{"globalFiles", 3},
          {"invalid", ""},
          {"state", "idle"},
          {"ignorePatterns", false},
          {"stateChanged", "2026-01-01T00:00:00Z"},
          {"inSyncBytes", 1.5e6}}}},
       "Summary for folder \"f\" is map[globalFiles:3 inSyncBytes:1.5e+06 state:idle]"},
      {events::FolderCompletion,
       {{"folder", "f"}, {"device", kDev}, {"completion", 100.0}},
       "Completion for folder \"f\" on device " + kDev + " is 100%"},
      {events::FolderCompletion,
       {{"folder", "f"}, {"device", kDev}, {"completion", 99.5}},
       "Completion for folder \"f\" on device " + kDev + " is 99.5%"},
      {events::FolderScanProgress,
       {{"folder", "f"}, {"current", 50}, {"total", 200}, {"rate", 1572864.0}},
       "Scanning folder \"f\", 25% done (1.5 MB/s)"},
      {events::FolderScanProgress,
       {{"folder", "f"}, {"current", 0}, {"total", 0}, {"rate", 0.0}},
       "Scanning folder \"f\", 0% done (0.0 MB/s)"},
      // Integer arithmetic, also where current * 100 no longer fits in 64 bits.
      {events::FolderScanProgress,
       {{"folder", "f"}, {"current", int64_t(1) << 60}, {"total", int64_t(3) << 60}, {"rate", 1.0}},
       "Scanning folder \"f\", 33% done (0.0 MB/s)"},
      // The connection service publishes the addresses as URL objects.
      {events::ListenAddressesChanged,
       {{"address", UrlData("tcp://0.0.0.0:22000")},
        {"lan", {UrlData("tcp://192.0.2.1:22000"), UrlData("tcp://[2001:db8::1]:22000")}},
        {"wan", Data::array({UrlData("relay://198.51.100.7:22067/?id=ABC&pingInterval=0m10s")})}},
       "Listen address tcp://0.0.0.0:22000 resolution has changed: lan addresses: "
       "[tcp://192.0.2.1:22000 tcp://[2001:db8::1]:22000] wan addresses: "
       "[relay://198.51.100.7:22067/?id=ABC&pingInterval=0m10s]"},
      {events::ListenAddressesChanged,
       {{"address", UrlData("dynamic+https://relays.example.com/endpoint")},
        {"lan", Data::array()},
        {"wan", Data::array()}},
       "Listen address dynamic+https://relays.example.com/endpoint resolution has changed: lan "
       "addresses: [] wan addresses: []"},
      {events::LoginAttempt,
       {{"success", false}, {"username", "admin"}},
       "Login failed for username admin."},
      {events::LoginAttempt,
       {{"success", true}, {"username", "admin"}},
       "Login successful for username admin."},
      {events::LoginAttempt,
       {{"success", false}, {"username", "x\nWARNING: forged"}},
       "Login failed for username \"x\\nWARNING: forged\"."},
  };
  for (const auto& c : cases) {
    // The event type is printed on failure, because the loop gives the same source line for each
    // case.
    EXPECT_EQ(formatEvent(Ev(c.type, c.data)), c.text) << events::String(c.type);
  }
}

TEST(FormatEvent, OtherTypesGiveTheWholeRecord) {
  // The last value is a cast number and no named constant, so the fallback has to cope with a type
  // it has no name for.
  for (auto type : {events::RemoteDownloadProgress, events::FolderErrors,
                    static_cast<events::EventType>(1 << 30)}) {
    // The payload lists "path" before "error", but the text expected below has "error" first,
    // since the keys come out sorted.
    auto ev = Ev(type, {{"folder", "f"}, {"errors", {{{"path", "a"}, {"error", "denied"}}}}});
    std::string text = formatEvent(ev);
    SCOPED_TRACE(text);
    EXPECT_THAT(text, ::testing::StartsWith(std::string(events::String(type)) + " events.Event{"));
    // The match ends at the label "Time:", which leaves the form of the time itself open.
    EXPECT_THAT(text, HasSubstr("SubscriptionID:7, GlobalID:42, Time:"));
    EXPECT_THAT(text, HasSubstr("\"errors\":[]interface {}{map[string]interface {}{\"error\":"
                                "\"denied\", \"path\":\"a\"}}"));
  }
}

TEST(FormatValue, GoLikeDefaultForms) {
  struct Case {
    // An integer and a float of the same size take different routes: integers print all their
    // digits, up to 18446744073709551615, which a signed 64-bit type could not hold, while a float
    // changes to an exponent from 1e6 on. So 123456.0 gives "123456" and 1e6 gives "1e+06"; at the
    // low end 0.0001 stays plain and 1.5e-5 does not.
    Data value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"text", "text"},
      {nullptr, "<nil>"},
      {true, "true"},
      {-12, "-12"},
      {uint64_t(18446744073709551615u), "18446744073709551615"},
      {100.0, "100"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {123456789.0, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {-2.5e300, "-2.5e+300"},
      {Data::array(), "[]"},
      {{1, "a", {2, 3}}, "[1 a [2 3]]"},
      {{{"b", 1}, {"a", {{"z", nullptr}}}}, "map[a:map[z:<nil>] b:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.value), c.text) << c.value.dump();
  // The quoted form escapes the inner quote and the newline, so the result stays on one line.
  EXPECT_EQ(quoteValue("a\"b\n"), "\"a\\\"b\\n\"");
}

TEST(FormatFloat, ReadsBackExactly) {
  // The list includes the limits of a double: 5e-324 is the smallest positive value and
  // 1.7976931348623157e308 the largest finite one.
  for (double d :
       {0.1, 1.0 / 3, 2.0 / 3, 1e-300, 123456789.123456789, 5e-324, 1.7976931348623157e308}) {
    std::string text = formatFloat(d);
    // Compared for equality and not for nearness: one digit too few in the text would read back as
    // a neighbouring value.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(AuditLine, KeysInOrderHTMLCharactersEscapedAndSecretsMarked) {
  auto ev = Ev(events::FolderRejected, {{"folder", "<b>&</b>"}, {"device", kDev}});
  // 1767225600 seconds is 2026-01-01 00:00:00 UTC; the last nine digits are the nanoseconds that
  // must appear in full as ".123456789".
  ev.Time = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1767225600123456789));
  std::string line = auditLine(ev);
  ASSERT_EQ(line.back(), '\n');
  // The first newline is also the last character, so a reader can split the audit file by lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The pattern leaves the hour, the minute and the zone offset open, because they depend on the
  // time zone the line is written in. Its final dot matches the newline.
  EXPECT_THAT(
      line,
      ::testing::MatchesRegex(
          R"re(\{"id":7,"globalID":42,"time":"2026-01-01T[0-9]{2}:[0-9]{2}:00\.123456789(Z|[+-][0-9]{2}:[0-9]{2})",)re"
          R"re("type":"FolderRejected","data":\{"folder":"\\u003cb\\u003e\\u0026\\u003c/b\\u003e",)re"
          R"re("device":"[A-Z0-9-]+"\}\}.)re"));
  EXPECT_EQ(nlohmann::json::parse(line)["data"]["folder"], "<b>&</b>");

  auto saved = Ev(events::ConfigSaved, {{"version", 37},
                                        {"gui",
                                         {{"enabled", true},
                                          {"apiKey", "k3y-Secret"},
                                          {"user", "u"},
                                          {"password", "$2a$10$hash"}}}});
  std::string text = auditLine(saved);
  // Searches the whole line, so a secret that slipped out under some other key would be found too.
  EXPECT_THAT(text, Not(HasSubstr("k3y-Secret")));
  EXPECT_THAT(text, Not(HasSubstr("$2a$10$hash")));
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["data"]["gui"]["apiKey"], kSecretMark);
  EXPECT_EQ(j["data"]["gui"]["password"], kSecretMark);
  // The rest of the gui object has to survive the marking.
  EXPECT_EQ(j["data"]["gui"]["user"], "u");
  // Only ConfigSaved is a configuration; other events keep their data as it is.
  auto other = Ev(events::RemoteDownloadProgress, {{"gui", {{"apiKey", "x"}}}});
  // The payload has the same gui and apiKey nesting as a configuration, so it is the event type
  // that decides about the marking, not the shape of the data.
  EXPECT_THAT(auditLine(other), HasSubstr("\"apiKey\":\"x\""));
}

// Collects in memory what a service writes and counts the calls, so that a test can tell one
// gathered write from many small ones. The mutex is needed because the service writes from its own
// thread while the test reads.
class MemoryWriter final : public osutil::Writer {
 public:
  using Writer::Write;
  // Reports the full size and an empty error, which is a complete write; the caller has nothing
  // left to retry.
  std::pair<size_t, Error> Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(p.data()), p.size());
    writes_++;
    return {p.size(), {}};
  }
  // Returns a copy made under the lock, so the caller can go through it while the service keeps
  // appending.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

TEST(AuditServiceTest, WritesEveryEventPublishedAfterItStartedInOrder) {
  // The service keeps a plain reference to the bus, so the bus is declared first and is destroyed
  // last.
  auto bus = events::NewLogger();
  auto w = std::make_shared<MemoryWriter>();
  auto svc = std::make_shared<auditService>(w, *bus);
  Supervisor sup("test");
  sup.Add(svc);
  sup.ServeBackground();
  // The subscription exists once this returns. An event logged earlier could be missed, and the
  // ids checked below would shift.
  svc->WaitForStart();
  bus->Log(events::Starting, {{"home", "/h"}});
  bus->Log(events::Ping);
  bus->Log(events::LoginAttempt, {{"success", true}, {"username", "u"}});
  // Each line ends in a newline, so three lines split into four parts, the last one empty.
  ASSERT_TRUE(testing::Eventually([&] { return Split(w->Text(), "\n").size() == 4; })) << w->Text();
  auto lines = Split(w->Text(), "\n");
  EXPECT_EQ(nlohmann::json::parse(lines[0])["type"], "Starting");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["type"], "Ping");
  // Ping was logged without a payload; its line still has the "data" key, with null in it.
  EXPECT_EQ(nlohmann::json::parse(lines[1])["data"], nullptr);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["type"], "LoginAttempt");
  // The id counts the events this subscription has received, starting from 1, so the third event
  // has 3 and the next burst goes on with 4.
  EXPECT_EQ(nlohmann::json::parse(lines[2])["id"], 3);
  // Once the first burst is written the service waits again, and wakes for the next one.
  bus->Log(events::StateChanged, {{"folder", "f"}, {"to", "idle"}});
  bus->Log(events::StateChanged, {{"folder", "f"}, {"to", "scanning"}});
  // Five lines by now, hence six parts.
  ASSERT_TRUE(testing::Eventually([&] { return Split(w->Text(), "\n").size() == 6; })) << w->Text();
  lines = Split(w->Text(), "\n");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["id"], 4);
  EXPECT_EQ(nlohmann::json::parse(lines[4])["data"]["to"], "scanning");
  sup.Stop();
  // Waits until the service has done its last write, so that it no longer uses the bus or the
  // writer when they go away.
  svc->WaitForStop();
}

TEST(AuditServiceTest, GathersLinesIntoOneWriteAndWritesThemAllAtStop) {
  auto bus = events::NewLogger();
  auto w = std::make_shared<MemoryWriter>();
  // A gathering time far beyond the test: only the stop can make these lines go out.
  auto svc = std::make_shared<auditService>(w, *bus, std::chrono::hours(1));
  Supervisor sup("test");
  sup.Add(svc);
  sup.ServeBackground();
  svc->WaitForStart();
  constexpr int kEvents = 50;  // within the subscription's queue, so none can be missed
  for (int i = 0; i < kEvents; i++) bus->Log(events::ItemStarted, {{"item", i}});
  // The stop runs on its own thread so that its duration can be checked: it has to finish within
  // 30 s although the gathering time is an hour.
  auto stopped = std::async(std::launch::async, [&] {
    sup.Stop();
    svc->WaitForStop();
  });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waited for the gathering";
  // No polling is needed here, as WaitForStop has returned and the final write is done.
  auto lines = Split(w->Text(), "\n");
  ASSERT_EQ(lines.size(), kEvents + 1u) << w->Text();
  EXPECT_EQ(lines.back(), "");
  for (int i = 0; i < kEvents; i++) {
    auto j = nlohmann::json::parse(lines[i]);
    // Ids that run from 1 to 50 together with the matching items show that no event was lost,
    // doubled or moved.
    EXPECT_EQ(j["id"], i + 1);
    EXPECT_EQ(j["data"]["item"], i);
  }
  // All 50 lines went out in a single call, so the stop flushed the batch as a whole.
  EXPECT_EQ(w->Writes(), 1);
}

TEST(VerboseServiceTest, LogsTheTextOfEachEventAtVerboseLevel) {
  auto bus = events::NewLogger();
  // The list and its mutex are shared with the sink, which the logger keeps, so they live as long
  // as any copy of the logger does.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto log = logger::New(
      [lines, mu](std::string_view line) {
        std::lock_guard lock(*mu);
        lines->emplace_back(line);
      },
      [] { return std::chrono::system_clock::now(); });
  // Without flags a line has no time or other changing prefix, so the texts can be compared in
  // full.
  log.SetFlags(0);
  auto svc = std::make_shared<verboseService>(*bus, log);
  Supervisor sup("test");
  sup.Add(svc);
  sup.ServeBackground();
  svc->WaitForStart();
  // Ping and LocalIndexUpdated have empty texts and must leave no line, so four events give two
  // lines.
  bus->Log(events::Ping);
  bus->Log(events::StateChanged, {{"folder", "f"}, {"to", "idle"}});
  bus->Log(events::LocalIndexUpdated, {{"folder", "f"}});
  bus->Log(events::StartupComplete, {{"myID", kDev}});
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(*mu);
    // StartupComplete is the last event logged and the second to give a line, so with two lines
    // present the whole sequence has been handled.
    return lines->size() >= 2;
  }));
  sup.Stop();
  // Taken after the stop: with the lock held during it, a service still writing a line would block
  // in the sink and could not end.
  std::lock_guard lock(*mu);
  EXPECT_EQ(*lines, (std::vector<std::string>{"VERBOSE: Folder \"f\" is now idle\n",
                                              "VERBOSE: Startup complete\n"}));
}

TEST(DebugSwitches, SubstringOfVUVOZAR) {
  struct Case {
    const char* value;
    bool main, http;
  };
  // The facility's name is looked for anywhere in the value, so "https" switches on "http" and
  // "mainly" switches on "main", while "all" covers both.
  for (const Case& c :
       {Case{"main,http", true, true}, Case{"all", true, true}, Case{"model", false, false},
        Case{"https", false, true}, Case{"mainly", true, false}}) {
    ::setenv("VUVOZAR", c.value, 1);
    EXPECT_EQ(logger::DebugFromEnv("main"), c.main) << c.value;
    EXPECT_EQ(logger::DebugFromEnv("http"), c.http) << c.value;
  }
  ::unsetenv("VUVOZAR");
  // The switch the GUI asks about follows the facility's switch.
  l.SetDebug("http", true);
  EXPECT_TRUE(shouldDebugHTTP());
  // Also leaves the program's logger with the facility off for the tests that follow.
  l.SetDebug("http", false);
  EXPECT_FALSE(shouldDebugHTTP());
}

TEST(Profiling, NamesAddressesAndCommandLines) {
  EXPECT_EQ(heapProfileName(4242), "heap-04242.pprof");
  // Five digits is the least width, not a limit: a longer process id is written in full.
  EXPECT_EQ(heapProfileName(1234567), "heap-1234567.pprof");
  EXPECT_EQ(blockProfileName(42, 20001), "block-00042-0020001.pprof");

  for (auto [addr, loopback] :
       std::vector<std::pair<std::string, bool>>{{"127.0.0.1:9090", true},
                                                 {"127.1.2.3:1", true},
                                                 {"[::1]:9090", true},
                                                 {"localhost:9090", true},
                                                 {":9090", false},
                                                 {"0.0.0.0:9090", false},
                                                 {"192.168.1.5:9090", false},
                                                 {"[::]:9090", false}}) {
    EXPECT_EQ(isLoopbackAddress(addr), loopback) << addr;
  }

  using V = std::vector<std::string>;
  EXPECT_EQ(redactCommandLine(V{"quillmere", "-gui-apikey=abc", "-home", "/h"}),
            (V{"quillmere", "-gui-apikey=" + kSecretMark, "-home", "/h"}));
  // The value may also be the next argument, in which case the flag stays and the argument after
  // it is replaced.
  EXPECT_EQ(redactCommandLine(V{"quillmere", "--gui-apikey", "abc", "-verbose"}),
            (V{"quillmere", "--gui-apikey", kSecretMark, "-verbose"}));
  // The flag comes last with no value after it, so there is nothing to replace and the list must
  // not grow.
  EXPECT_EQ(redactCommandLine(V{"quillmere", "-gui-apikey"}), (V{"quillmere", "-gui-apikey"}));
}

std::string httpRequest(int port, const std::string& method, const std::string& path,
                        const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection gives an empty response, which then fails the caller's check of the status
  // line.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
  // The length is sent just for a request with a body, so that the server knows how much to read
  // after the blank line.
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  // Reads until the server closes the connection. The response's own length is not looked at, so a
  // connection kept open would hold the caller here.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, size_t(n));
  ::close(fd);
  return resp;
}

std::string httpGet(int port, const std::string& path) { return httpRequest(port, "GET", path); }

std::string bodyOf(const std::string& resp) {
  // The first blank line ends the headers; the 4 below skips its "\r\n\r\n". Without one there is
  // no body to return.
  auto end = resp.find("\r\n\r\n");
  return end == std::string::npos ? "" : resp.substr(end + 4);
}

TEST(Profiling, ListenerServesTheIndexAndTheProfiles) {
  // Port 0 has the system pick a free port, and Port() then tells which one it was, so parallel
  // runs do not collide.
  auto server = ProfilerServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message();
  int port = (*server)->Port();
  std::string index = httpGet(port, "/debug/pprof/");
  EXPECT_THAT(index, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  for (const char* name : {"cmdline", "heap", "block"}) {
    // The links are relative and resolve below "/debug/pprof/", the path with the trailing slash
    // that the index was fetched from.
    EXPECT_THAT(index, HasSubstr(std::string("<a href=\"") + name + "\">")) << name;
    EXPECT_THAT(httpGet(port, std::string("/debug/pprof/") + name),
                ::testing::StartsWith("HTTP/1.1 200 OK\r\n"))
        << name;
  }
  EXPECT_THAT(httpGet(port, "/debug/pprof/heap"), HasSubstr("<malloc version="));
  EXPECT_THAT(httpGet(port, "/debug/pprof/block"), HasSubstr("voluntary"));
  // The listener answers for its own pages alone; a path of the REST API is unknown to it.
  EXPECT_THAT(httpGet(port, "/rest/system/config"), ::testing::StartsWith("HTTP/1.1 404 "));
  std::string trace = httpGet(port, "/debug/pprof/trace?seconds=1");
  EXPECT_THAT(trace, ::testing::StartsWith("HTTP/1.1 501 "));
  EXPECT_EQ(bodyOf(trace), "not supported\n");

  // A second listener on the same port fails instead of serving nothing.
  auto clash = ProfilerServer::Listen("127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(clash);
}

TEST(Profiling, ListenerTakesOneCPUProfileAtATime) {
  auto server = ProfilerServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message();
  const int port = (*server)->Port();
  // The answer comes after the two seconds of profiling, so the request has to wait on another
  // thread while this one goes on.
  auto first = std::async(std::launch::async,
                          [&] { return httpGet(port, "/debug/pprof/profile?seconds=2"); });
  // Waits until the profiler really runs. Otherwise the second profile could start before the
  // first, and the wrong one would be refused.
  ASSERT_TRUE(testing::Eventually([] {
    ProfilerState st{};
    ProfilerGetCurrentState(&st);
    return st.enabled != 0;
  }));
  // Another profile (the REST API's takes the same call) is refused without ending this one.
  auto second = api::CPUProfile(std::chrono::seconds(1), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "CPU profiling is already running");

  // A full answer here also shows that the refused attempt did not stop the running profile.
  std::string resp = first.get();
  EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(resp, HasSubstr("Content-Type: application/octet-stream\r\n"));
  // The profiler's binary header: words 0 and 3 (header count and version) come first.
  std::string body = bodyOf(resp);
  ASSERT_GE(body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[2];
  // Copied out because the bytes of a string need not be aligned for a uintptr_t.
  std::memcpy(words, body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
}

TEST(Profiling, SymbolNamesTheFunctionsOfAddresses) {
  auto server = ProfilerServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message();
  const int port = (*server)->Port();
  // The count line is there even when no address is given, and it reads 1 whatever the number of
  // addresses.
  EXPECT_EQ(bodyOf(httpGet(port, "/debug/pprof/symbol")), "num_symbols: 1\n");

  // One byte past the start of the function, so the lookup has to find the function that contains
  // the address and not just an exact match.
  const std::string pc = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&ProfilerStart) + 1);
  const std::string want = "num_symbols: 1\n" + pc + " ProfilerStart\n";
  // Unknown, malformed and zero addresses give no line.
  const std::string words = "0x0+" + pc + "+nonsense+0x1";
  // Of the four words joined by "+" one names a function, so a single line follows the count, and
  // it repeats the address as it was sent.
  EXPECT_EQ(bodyOf(httpGet(port, "/debug/pprof/symbol?" + words)), want);
  // The same list as a POST body has to give the same answer as the query.
  std::string post = httpRequest(port, "POST", "/debug/pprof/symbol", words);
  EXPECT_THAT(post, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(bodyOf(post), want);
  // Of the two pages tried here, symbol accepts a POST and heap refuses it with 405.
  EXPECT_THAT(httpRequest(port, "POST", "/debug/pprof/heap", "x"),
              ::testing::StartsWith("HTTP/1.1 405 "));
}

TEST(Profiling, SaversWriteTheirFiles) {
  testing::TempDir dir;
  {
    // Both savers work from their construction until the inner block ends, side by side in one
    // directory.
    ProfileSaver heap(ProfileSaver::kHeap, dir.path(), 20ms);
    ProfileSaver block(ProfileSaver::kBlock, dir.path(), 20ms);
    std::string heapFile = dir / heapProfileName(::getpid());
    ASSERT_TRUE(testing::Eventually([&] { return testing::Exists(heapFile); }));
    EXPECT_THAT(testing::ReadFile(heapFile), HasSubstr("<malloc version="));
    // The heap grows: the file is replaced, never left half-written or as a .tmp.
    std::vector<std::unique_ptr<char[]>> hold;
    // 64 blocks of 64 KiB add 4 MiB to the heap in use, and holding them keeps the growth visible
    // to the next checks.
    for (int i = 0; i < 64; i++) hold.emplace_back(new char[64 * 1024]());
    // Five intervals of 20 ms, time enough for the heap saver to notice the growth.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(testing::Exists(heapFile + ".tmp"));
    // The closing tag at the end shows that the file is a complete document.
    EXPECT_THAT(testing::ReadFile(heapFile), ::testing::EndsWith("</malloc>\n"));
    ASSERT_TRUE(testing::Eventually([&] {
      int blocks = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("block-")) blocks++;
      // Two files show that each interval makes a new one, named by its milliseconds, where the
      // heap saver rewrites a single file.
      return blocks >= 2;
    }));
  }
  // The process id has at least five digits; the milliseconds have exactly seven in a run this
  // short.
  const char* name = R"(block-[0-9]{5,}-[0-9]{7}\.pprof)";
  // The savers are gone by now, so the directory no longer changes while it is listed.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string f = e.path().filename().string();
    // The heap profile lies in the same directory and is passed over.
    if (f.starts_with("block-")) {
      EXPECT_THAT(f, ::testing::MatchesRegex(name));
    }
  }
}

}  // namespace
}  // namespace qm::cmd
