// links: qm_api qm_events qm_testing
// The REST API under load over loopback: status requests by wrk (Debian's HTTP load tool),
// with ping beside it as the anchor; and the event stream: many long polls waiting at once,
// and polls following a fast publisher.
//
//   build/rel/bench/rest_sys_bench --benchmark_filter=Wrk
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "api/service.h"
#include "testing/tempdir.h"

// Drives a REST service in this process from outside, through real TCP connections. The throughput
// benchmarks spawn wrk and pick their numbers out of its text report. The event benchmarks open
// raw sockets and poll /rest/events themselves. For those, a logger and its buffered subscription
// are made first and the subscription is handed to the service, so a logged event travels from the
// bus through the ring to the waiting sockets. Each benchmark function builds its own service,
// which stops when the function returns.
extern char** environ;

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

// The GUI service on 127.0.0.1 with an API key and the given event ring.
struct Served {
  // Returns only once the service has an address, so callers can connect at once. The wrk
  // benchmarks pass no subscription.
  explicit Served(std::shared_ptr<events::BufferedSubscription> sub = nullptr) {
    config::Configuration c;
    c.GUI.Enabled = true;
    c.GUI.RawAddress = "127.0.0.1:0";
    c.GUI.APIKey = "benchkey";
    api::ServiceOptions o;
    o.cert_file = dir / "cert.pem";
    o.key_file = dir / "key.pem";
    o.csrf_file = dir / "csrftokens.txt";
    o.assets = {{"default/index.html", std::string()}};
    o.system.event_sub = std::move(sub);
    svc = std::make_shared<api::Service>(protocol::DeviceID{}, std::make_shared<api::MemoryConfig>(c), nullptr,
                                         nullptr, o);
    runner = std::thread([s = svc] {
      while (!s->Serve().Is(api::ErrStopped)) {
      }
    });
    svc->WaitStarted();
    while (svc->ListenAddr().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    addr = svc->ListenAddr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~Served() {
    // Stop has to precede the join, since the runner leaves its loop only on ErrStopped.
    svc->Stop();
    runner.join();
  }
  qm::testing::TempDir dir{"restbench"};
  std::shared_ptr<api::Service> svc;
  std::thread runner;
  std::string addr;
  int port = 0;
};

// Runs wrk against url for seconds with 64 connections on 4 threads; returns its report.
std::string runWrk(const std::string& url, int seconds) {
  int out[2];
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string dur = std::to_string(seconds) + "s";
  // The key must equal the one set in Served, or the requests would lack valid credentials.
  std::vector<std::string> args = {"wrk", "-t4", "-c64", "-d" + dur, "--latency", "-H", "X-API-Key: benchkey", url};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "wrk", &fa, nullptr, argv.data(), environ) != 0) {
    close(out[0]);
    close(out[1]);
    return "";
  }
  // The parent's copy of the write end must go, or the read loop would never see end of file.
  // Reading to the end before waitpid also keeps wrk from blocking on a full pipe.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st;
  waitpid(pid, &st, 0);
  return text;
}

// "250us" becomes 0.25 and "1.5s" becomes 1500; a value in ms passes through unchanged.
double toMs(const std::string& v, const std::string& unit) {
  double x = std::stod(v);
  if (unit == "us") return x / 1000;
  if (unit == "s") return x * 1000;
  return x;
}

void wrkBench(benchmark::State& state, const char* path) {
  Served s;
  for (auto _ : state) {
    std::string report = runWrk("http://" + s.addr + path, 5);
    std::smatch m;
    // This line of the report is required, while the percentiles below are optional and simply
    // leave their counter unset when absent.
    if (!std::regex_search(report, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
      state.SkipWithError("wrk did not run (is it installed?)");
      return;
    }
    state.counters["req_per_s"] = std::stod(m[1]);
    if (std::regex_search(report, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
      state.counters["p99_ms"] = toMs(m[1], m[2]);
    if (std::regex_search(report, m, std::regex(R"(50%\s+([0-9.]+)(us|ms|s))")))
      state.counters["p50_ms"] = toMs(m[1], m[2]);
    // Error answers can be quicker than real ones, so a run containing them must not pass as a
    // throughput figure.
    if (std::regex_search(report, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")))
      state.SkipWithError("error answers under load");
  }
}

void BM_WrkPing(benchmark::State& state) { wrkBench(state, "/rest/system/ping"); }
void BM_WrkStatus(benchmark::State& state) { wrkBench(state, "/rest/system/status"); }

// Client and service share this process, so the figure covers both sides of each connection. stoll
// skips the blanks after "VmRSS:" and stops at the unit. The result is 0 if the line is not found.
int64_t rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Turns off Nagle's algorithm, so small requests are not held back waiting for an
  // acknowledgement.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// HTTP/1.1 keeps the connection open by default, so the same fd can carry the next poll after the
// answer has been read in full.
void sendPoll(int fd, int port, int64_t since) {
  std::string req = "GET /rest/events?since=" + std::to_string(since) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nX-API-Key: benchkey\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
}

// Reads from every fd until each has got text that holds marker; the time each one got it.
std::vector<double> waitAll(const std::vector<int>& fds, const std::string& marker, Clock::time_point t0,
                            std::chrono::seconds limit) {
  std::vector<std::string> got(fds.size());
  // -1 marks a socket still waiting, and it stays in the result for one that misses the limit.
  // Times are milliseconds since t0.
  std::vector<double> when(fds.size(), -1);
  size_t left = fds.size();
  std::vector<pollfd> pfds(fds.size());
  auto deadline = Clock::now() + limit;
  while (left > 0 && Clock::now() < deadline) {
    // poll skips negative descriptors, so a finished socket with more data to read cannot keep
    // waking the loop.
    for (size_t i = 0; i < fds.size(); i++) pfds[i] = {when[i] < 0 ? fds[i] : -1, POLLIN, 0};
    // The 100 ms timeout lets the loop check its deadline even when no socket has data.
    if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(pfds[i].revents & POLLIN)) continue;
      char buf[4096];
      ssize_t n = read(fds[i], buf, sizeof buf);
      if (n <= 0) continue;
      got[i].append(buf, static_cast<size_t>(n));
      // The search covers the text gathered so far, because a marker can be split between two
      // reads. That text is local to this call and is not carried over to the next.
      if (got[i].find(marker) != std::string::npos) {
        when[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        left--;
      }
    }
  }
  return when;
}

// Both ends of each connection live in this process, so 1000 polls need at least 2000 descriptors.
// The soft limit can be raised to the hard one without privileges.
void raiseFdLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// n long polls wait on the ring; one event is published; how soon each poll has it, and
// what each waiting poll costs in resident memory.
void BM_LongPolls(benchmark::State& state) {
  raiseFdLimit();
  const int n = static_cast<int>(state.range(0));
  auto bus = events::NewLogger();
  // The subscription has to exist before the ping is logged, or the ring would not receive it.
  auto sub = events::NewBufferedSubscription(bus->Subscribe(events::AllEvents), 1000);
  bus->Log(events::Ping);
  (void)sub->Since(0, {}, {});
  Served s(sub);
  for (auto _ : state) {
    int64_t before = rssKiB();
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
      int fd = connectTo(s.port);
      if (fd < 0) {
        state.SkipWithError("connect failed");
        return;
      }
      // The base of 1 allows for the ping logged during set-up, and the iteration count for the
      // one event that each round publishes. The poll thus asks for something newer than what is
      // there, and waits.
      sendPoll(fd, s.port, 1 + static_cast<int64_t>(state.iterations()));
      fds.push_back(fd);
    }
    // Every poll has its headers: it waits in the server now.
    auto heads = waitAll(fds, "\r\n\r\n", Clock::now(), std::chrono::seconds(60));
    // Comparing doubles exactly is fine here, as waitAll leaves the initial -1 untouched.
    if (std::count(heads.begin(), heads.end(), -1.0) > 0) {
      state.SkipWithError("not every poll was accepted");
      return;
    }
    // The second memory reading falls after the headers have arrived and before the publish, while
    // the polls are still held open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t waiting = rssKiB();
    // Taken before the event is logged, so the latency includes the publishing itself.
    auto t0 = Clock::now();
    bus->Log(events::StateChanged, events::Data{{"folder", "f"}});
    auto when = waitAll(fds, "StateChanged", t0, std::chrono::seconds(30));
    for (int fd : fds) close(fd);
    std::sort(when.begin(), when.end());
    // After sorting, a missed poll's -1 comes first, so checking the front covers the whole list.
    if (when.front() < 0) {
      state.SkipWithError("a poll got no event");
      return;
    }
    state.counters["KiB_per_poll"] = static_cast<double>(waiting - before) / n;
    // With 1000 polls this is element 500; with one poll it is the same value as the maximum.
    state.counters["p50_ms"] = when[when.size() / 2];
    state.counters["max_ms"] = when.back();
  }
}

// 100 clients poll in a loop while events are published at 10,000 per second.
void BM_PollsFollowingPublisher(benchmark::State& state) {
  raiseFdLimit();
  const int clients = 100;
  const int rate = 10000;
  const auto span = std::chrono::seconds(2);
  auto bus = events::NewLogger();
  auto sub = events::NewBufferedSubscription(bus->Subscribe(events::AllEvents), 1000);
  Served s(sub);
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<int64_t> answers{0}, seen_total{0};
    std::vector<int64_t> last_seen(clients, 0);
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++) {
      // c is captured by value because the loop variable changes while the threads run. The
      // captured references stay valid because the threads are joined within the same iteration.
      ts.emplace_back([&, c] {
        int fd = connectTo(s.port);
        int64_t since = 0;
        std::string buf;
        while (!done) {
          sendPoll(fd, s.port, since);
          // Read one chunked answer to its end.
          buf.clear();
          char b[65536];
          // A zero-length chunk ends a chunked HTTP answer. Reading up to it keeps leftovers of
          // this answer out of the next one on the same connection.
          while (buf.find("\r\n0\r\n\r\n") == std::string::npos) {
            ssize_t n = read(fd, b, sizeof b);
            if (n <= 0) return;
            buf.append(b, static_cast<size_t>(n));
          }
          answers++;
          // The last "id" of the list is the newest event.
          size_t pos = buf.rfind("{\"id\":");
          // An answer without events leaves since as it was, and the next poll repeats the
          // question.
          if (pos != std::string::npos) {
            // The matched text is six characters long, so {"id":42 yields 42.
            int64_t id = std::stoll(buf.substr(pos + 6));
            // Counts how far the ids advanced, not how many events the answer held: going from 40
            // to 45 adds 5, even if the ring had already dropped some of them.
            seen_total += id - since;
            since = id;
          }
        }
        last_seen[c] = since;
        close(fd);
      });
    }
    auto t0 = Clock::now();
    int64_t published = 0;
    while (Clock::now() - t0 < span) {
      // The target follows elapsed time, 5000 events after half a second, so a sleep that runs
      // long is made up by a burst and the average rate holds.
      auto due = static_cast<int64_t>(std::chrono::duration<double>(Clock::now() - t0).count() * rate);
      for (; published < due; published++) bus->Log(events::StateChanged, events::Data{{"n", published}});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Measured before the final ping and the joins, so shutting down does not lengthen the
    // publishing time.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    bus->Log(events::Ping);  // lets every waiting poll end
    done = true;
    // The counters below and the thread-shared locals depend on this join: afterwards no client is
    // still writing to them.
    for (auto& t : ts) t.join();
    state.counters["published_per_s"] = static_cast<double>(published) / secs;
    state.counters["answers_per_s"] = static_cast<double>(answers) / secs;
    // If the clients keep up, 2 seconds give about 2,000,000 ids over 100 clients, which comes to
    // 10,000 per second each.
    state.counters["events_seen_per_client_per_s"] = static_cast<double>(seen_total) / clients / secs;
  }
}

// Each iteration is already a full load run of several seconds, so the library is told not to
// repeat it.
BENCHMARK(BM_WrkPing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WrkStatus)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LongPolls)->Arg(1)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PollsFollowingPublisher)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
