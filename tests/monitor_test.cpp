// The quillmere binary with its monitor and its diagnostics: the monitor around a real
// daemon, the audit file, the verbose lines and the profiling listener and heap profile.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "daemon_process.h"

namespace qm::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs the real binary in a throw-away home directory and judges it from outside, by its output,
// exit status, files and sockets. The fixture makes a fresh home for each test, and Start launches
// a process in it; the test waits for a known output line before it sends a signal. Without
// -no-restart the process is the monitor, which runs the daemon as a child, and the output of both
// is read through the one Process. With -no-restart the daemon runs alone.
class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-mon-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    PrepareHome(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Both parameters are copies, so the home can be added to them here. A HOME entry from the
  // caller is overwritten, while other entries such as PATH pass through.
  std::unique_ptr<Process> Start(std::vector<std::string> args,
                                 std::map<std::string, std::string> env = {}) {
    env["HOME"] = home_.string();
    args.insert(args.end(), {"-home", home_.string()});
    return std::make_unique<Process>(args, env);
  }
  // An empty dir stands for home_. The listing does not descend into subdirectories and has no
  // defined order, so callers check the size before they use an element.
  std::vector<fs::path> Files(const std::string& prefix, const fs::path& dir = {}) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.empty() ? home_ : dir))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping hits count too: "aa"
    // occurs twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
      n++;
    return n;
  }

  fs::path home_;
};

TEST_F(Home, MonitorRunsTheDaemonRestartsItOnHangUpAndStopsWithIt) {
  fs::path log = home_ / "quillmere.log";
  auto m = Start({"-logfile", log.string()});
  ASSERT_TRUE(m->WaitFor("My ID: ")) << m->Stdout() << m->Stderr();
  EXPECT_THAT(m->Stdout(), HasSubstr("[monitor] "));
  EXPECT_THAT(m->Stdout(), HasSubstr("Log output saved to file \"" + log.string() + "\""));
  EXPECT_EQ(Count(m->Stdout(), "Starting quillmere"), 1u);

  // The daemon answers the hang-up with status 3; the monitor starts it again.
  m->Signal(SIGHUP);
  ASSERT_TRUE(m->WaitFor("Signal 1 received; restarting"));
  // The first start has already printed this line, so its mere presence would prove nothing; the
  // loop counts to two instead, for about 30 s (600 polls of 50 ms).
  for (int i = 0; i < 600 && Count(m->Stdout(), "My ID: ") < 2; i++)
    std::this_thread::sleep_for(50ms);
  std::string out = m->Stdout();
  EXPECT_EQ(Count(out, "My ID: "), 2u) << out;
  EXPECT_THAT(out, HasSubstr("Quillmere exited: exit status 3"));

  m->Signal(SIGTERM);
  EXPECT_EQ(m->Wait(), 0) << m->Stdout();
  EXPECT_THAT(m->Stdout(), HasSubstr("Signal 15 received; exiting"));
  EXPECT_THAT(m->Stdout(), HasSubstr("Exiting"));

  // The daemon's lines, with CRLF ends; none of the monitor's own.
  std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("My ID: "));
  EXPECT_THAT(text, Not(HasSubstr("[monitor]")));
  // Each CRLF also contains a line feed, so equal counts mean that no line ends in a bare one:
  // "a\r\nb\n" would give 2 against 1.
  EXPECT_EQ(Count(text, "\n"), Count(text, "\r\n"));
  // An empty file would pass the comparison above with 0 on both sides, so at least three lines
  // are required.
  EXPECT_GT(Count(text, "\r\n"), 2u);
}

// One HTTP request to the GUI on 127.0.0.1:port; the status code, or 0 without an answer.
int Post(int port, const std::string& path, const std::string& key) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      // "HTTP/1.1 " takes nine characters, so the status digits sit at offsets 9 to 11; a shorter
      // read leaves the status at 0. Reading one byte less than the zeroed buffer holds keeps the
      // text terminated for atoi.
      if (::read(fd, buf, sizeof buf - 1) > 12) status = std::atoi(buf + 9);  // "HTTP/1.1 200"
    }
  }
  ::close(fd);
  return status;
}

// A browser keeps whatever descriptors its opener hands it. Given the daemon's output, it
// held the monitor's pipes open, so the monitor never saw the daemon end: not after a REST
// restart, and not when it was told to stop.
TEST_F(Home, ABrowserNeverHoldsTheMonitorsPipes) {
  fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  fs::path opened = home_ / "opened", child = home_ / "browser.pid";
  WriteFile(bin / "xdg-open", "#!/bin/sh\nsleep 120 &\necho $! > " + child.string() +
                                  "\necho \"$1\" > " + opened.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string xml = ReadFile(home_ / "config.xml");
  ReplaceIn(xml, "<startBrowser>false</startBrowser>", "<startBrowser>true</startBrowser>");
  WriteFile(home_ / "config.xml", xml);
  auto k = xml.find("<apikey>");
  // The tag "<apikey>" is 8 characters long: with k at 100 and the closing tag at 140, the key is
  // the 32 characters from 108.
  std::string key = xml.substr(k + 8, xml.find("</apikey>") - k - 8);

  const char* path = std::getenv("PATH");
  // The stub's directory comes first so that it wins over an installed xdg-open; the rest of PATH
  // stays because the script still has to find sleep.
  auto m = Start({}, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(m->WaitFor("GUI and API listening on 127.0.0.1:")) << m->Stdout() << m->Stderr();
  for (int i = 0; i < 400 && !fs::exists(child); i++) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(child)) << "the browser was not opened";
  // A destructor also runs when an ASSERT leaves the test early, and it runs before TearDown
  // deletes the pid file. The check for a positive pid matters because kill with pid 0 would
  // signal the test's own process group.
  struct KillBrowser {
    fs::path pid_file;
    ~KillBrowser() {
      int pid = std::atoi(ReadFile(pid_file).c_str());
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_browser{child};
  std::string out = m->Stdout();
  auto at = out.find("GUI and API listening on 127.0.0.1:");
  int port = std::atoi(out.c_str() + at + std::strlen("GUI and API listening on 127.0.0.1:"));

  EXPECT_EQ(Post(port, "/rest/system/restart", key), 200);
  for (int i = 0; i < 400 && Count(m->Stdout(), "My ID: ") < 2; i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count(m->Stdout(), "My ID: "), 2u) << "the monitor did not start the daemon again\n"
                                               << m->Stdout();
  EXPECT_THAT(m->Stdout(), HasSubstr("Quillmere exited: exit status 3"));

  auto t0 = std::chrono::steady_clock::now();
  m->Signal(SIGTERM);
  // Both limits lie well below the 120 s of the sleep, so a monitor that waited for the browser to
  // let go of its pipes would fail here.
  EXPECT_EQ(m->Wait(20s), 0) << m->Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST_F(Home, AuditFileStartsWithStartingAndHidesTheGUISecrets) {
  // Accepted usage reporting without an ID makes the start-up save the configuration, which
  // publishes it whole.
  std::string xml = ReadFile(home_ / "config.xml");
  auto open = xml.find("<apikey>"), close = xml.find("</apikey>");
  ASSERT_NE(open, std::string::npos) << xml;
  const std::string apiKey = xml.substr(open + 8, close - open - 8);
  // An empty string is a substring of any text, so with an empty key the search for a leak further
  // down would fail whatever the file held.
  ASSERT_FALSE(apiKey.empty());
  ReplaceIn(xml, "<urAccepted>0</urAccepted>", "<urAccepted>3</urAccepted>");
  WriteFile(home_ / "config.xml", xml);

  auto d = Start({"-no-restart", "-audit"});
  ASSERT_TRUE(d->WaitFor("Audit log in ")) << d->Stdout();
  auto files = Files("audit-");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(),
              ::testing::MatchesRegex(R"(audit-[0-9]{8}-[0-9]{6}\.log)"));
  EXPECT_THAT(d->Stdout(), HasSubstr("Audit log in " + files[0].string()));
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text;
  for (int i = 0; i < 600 && text.find("\"type\":\"ConfigSaved\"") == std::string::npos; i++) {
    std::this_thread::sleep_for(50ms);
    text = ReadFile(files[0]);
  }
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
  // Read again after the exit, since the snapshot from the loop may lack events written after
  // ConfigSaved.
  text = ReadFile(files[0]);
  ASSERT_THAT(text, HasSubstr("\"type\":\"ConfigSaved\""));
  EXPECT_THAT(
      text.substr(0, text.find('\n')),
      ::testing::ContainsRegex(
          R"(^\{"id":1,"globalID":[0-9]+,"time":"[^"]+","type":"Starting","data":\{"home":)"));
  EXPECT_THAT(text, Not(HasSubstr(apiKey)));
  // Shows that the key's field did reach the file with its value replaced; the absence of the key
  // alone would also hold if the configuration had been left out.
  EXPECT_THAT(text, HasSubstr("\"apiKey\":\"--redacted--\""));
  EXPECT_THAT(text, HasSubstr("\"type\":\"StartupComplete\""));
}

TEST_F(Home, VerboseShowsTheEventsAtVerboseLevel) {
  auto d = Start({"-no-restart", "-verbose"});
  ASSERT_TRUE(d->WaitFor("VERBOSE: Startup complete")) << d->Stdout();
  d->Signal(SIGINT);
  EXPECT_EQ(d->Wait(), 0);
}

// Returns the whole response, headers included, or an empty string when the connection fails. It
// reads until the peer closes, so it does not return while the server keeps the connection open.
std::string httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string resp;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, size_t(n));
  }
  ::close(fd);
  return resp;
}

TEST_F(Home, ProfilerNeverShowsTheAPIKeyAndABusyAddressIsFatal) {
  int port = FreeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto d = Start({"-no-restart", "-gui-apikey=TopSecretKey"}, {{"QMPROFILER", addr}});
  ASSERT_TRUE(d->WaitFor("My ID: ")) << d->Stdout();
  std::string cmdline;
  // An empty answer means the listener is not up yet, so it is asked again for about 10 s.
  for (int i = 0; i < 200 && cmdline.empty(); i++) {
    cmdline = httpGet(port, "/debug/pprof/cmdline");
    if (cmdline.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(cmdline, ::testing::StartsWith("HTTP/1.1 200 OK"));
  // The flag's name must survive while its value is gone, which shows that the command line was
  // reported and not just left out.
  EXPECT_THAT(cmdline, HasSubstr("-gui-apikey="));
  EXPECT_THAT(cmdline, Not(HasSubstr("TopSecretKey")));
  EXPECT_THAT(httpGet(port, "/debug/pprof/"), HasSubstr("cmdline"));

  // A second daemon on the same profiler address ends at once with status 1.
  fs::path other = home_ / "other";
  PrepareHome(other);
  // The first daemon still runs and holds the port. The second gets a home of its own, so that the
  // two do not also share a configuration.
  Process second({"-no-restart", "-home", other.string()},
                 {{"HOME", other.string()}, {"QMPROFILER", addr}});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Stdout(), HasSubstr("address already in use"));

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

TEST_F(Home, HeapProfileIsWrittenByTheDaemonChildOnly) {
  // Profiles go to the working directory: run from a fresh one.
  fs::path work = home_ / "work";
  fs::create_directory(work);
  fs::path before = fs::current_path();
  fs::current_path(work);
  auto m = Start({}, {{"QMHEAPPROFILE", "1"}});
  // The working directory belongs to the whole test process, so it is changed only around the
  // launch and put back before TearDown removes the fresh one.
  fs::current_path(before);
  ASSERT_TRUE(m->WaitFor("My ID: ")) << m->Stdout();
  std::vector<fs::path> heaps;
  for (int i = 0; i < 200 && heaps.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    heaps = Files("heap-", work);
  }
  m->Signal(SIGTERM);
  EXPECT_EQ(m->Wait(), 0);
  // Listed again after the exit, so that a profile written by either process while stopping is
  // counted too.
  heaps = Files("heap-", work);
  ASSERT_EQ(heaps.size(), 1u);
  char monitorName[32];
  // The name carries the writer's pid padded to five digits: 812 gives heap-00812.pprof. With
  // exactly one file present, a name other than the monitor's leaves the daemon as its writer.
  std::snprintf(monitorName, sizeof monitorName, "heap-%05d.pprof", int(m->pid()));
  EXPECT_NE(heaps[0].filename().string(), monitorName) << "the monitor wrote a heap profile";
  EXPECT_THAT(ReadFile(heaps[0]), HasSubstr("<malloc version="));
}

}  // namespace
}  // namespace qm::clitest
