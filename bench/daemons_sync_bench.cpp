// links: qm_testing qm::curl nlohmann_json::nlohmann_json fmt::fmt
// Two daemons on loopback (TLS, one send-receive folder) against `rsync -a src/ dst/` of the
// same tree in the same run: the time of B's pull from its "Established secure connection"
// line to tree equality, the peak resident memory of both daemons, and a pull that is killed
// half-way and resumed. The "as users see it" cases time the pull up to the moment B's REST
// API says the folder is complete, on four and on eight cores (daemons and rsync alike pinned
// there). Run through scripts/bench-sync on a release build; the program exits 1 when a limit
// is not met.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/printf.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../tests/daemon_process.h"
#include "../tests/folder_tree.h"
#include "testing/tempdir.h"

namespace qm::clitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kFolder[] = "bench";
constexpr int64_t kBlock = 128 << 10;
constexpr int64_t kMemoryLimitKB = 500 * 1000;  // 500 MB

std::vector<std::string> failures;

void Fail(const std::string& what) {
  failures.push_back(what);
  std::fprintf(stderr, "LIMIT NOT MET: %s\n", what.c_str());
}

// Fast distinct bytes: content that neither compresses nor repeats between files.
void FillRandom(std::string& buf, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(buf.data() + i, &x, 8);
  }
}

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// prefix followed by the decimal number.
std::string Numbered(const char* prefix, int n, const char* suffix = "") {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%d%s", prefix, n, suffix);
  return buf;
}

// 1,024 files of 1 MiB in 32 directories.
void MakeLargeTree(const fs::path& root) {
  std::string buf(1 << 20, '\0');
  for (int i = 0; i < 1024; i++) {
    FillRandom(buf, static_cast<uint64_t>(i) + 1);
    Write(root / Numbered("d", i % 32) / Numbered("f", i), buf);
  }
}

// 20,000 files from 1 KiB to 256 KiB, the sizes spread evenly on a log scale (as a home
// directory has many small files and fewer large ones), in 100 directories two levels deep.
void MakeManyFilesTree(const fs::path& root) {
  std::string buf;
  uint64_t x = 42;
  for (int i = 0; i < 20000; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const double unit = static_cast<double>(x % 1000000) / 1000000.0;  // [0, 1)
    const size_t size = static_cast<size_t>(1024.0 * std::pow(256.0, unit));
    buf.assign(size, '\0');
    FillRandom(buf, static_cast<uint64_t>(i) + 7);
    Write(root / Numbered("a", i % 10) / Numbered("b", i % 100) / Numbered("file", i, ".dat"), buf);
  }
}

// files of size bytes each, spread evenly over dirs directories.
void MakeEvenTree(const fs::path& root, int files, int dirs, size_t size) {
  std::string buf(size, '\0');
  for (int i = 0; i < files; i++) {
    FillRandom(buf, static_cast<uint64_t>(i) + 11);
    Write(root / Numbered("d", i % dirs) / Numbered("f", i), buf);
  }
}
void Make4KiBTree(const fs::path& root) { MakeEvenTree(root, 20000, 100, 4096); }
void Make100kTree(const fs::path& root) { MakeEvenTree(root, 100000, 1000, 1024); }
void Make1MTree(const fs::path& root) { MakeEvenTree(root, 1000000, 10000, 1024); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double TimeRsync(const fs::path& src, const fs::path& dst) {
  auto start = Clock::now();
  const std::string cmd = "rsync -a '" + src.string() + "/' '" + dst.string() + "/'";
  if (std::system(cmd.c_str()) != 0) {
    Fail("rsync failed");
    return 0;
  }
  return Seconds(Clock::now() - start);
}

int64_t VmHWMkB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// The processor time (user and system, all threads, ended ones too) a process has used so far:
// what a pull costs, which the rest of the machine's load changes far less than the time.
struct Usage {
  double cpuS = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)),
                             std::istream_iterator<std::string>());
  if (f.size() > 12) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    u.cpuS = static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / tick;
  }
  return u;
}

// The context switches (voluntary and not) of each live thread of a process, by thread ID.
std::map<pid_t, int64_t> SwitchesByThread(pid_t pid) {
  std::map<pid_t, int64_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    int64_t n = 0;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos)
        n += std::stoll(line.substr(line.find(':') + 1));
    }
    out[static_cast<pid_t>(std::stol(task.path().filename().string()))] = n;
  }
  return out;
}

// The context switches both daemons' threads make while a pull runs. The stage threads of a
// pull pass end with the pass and the process's own counters hold only its live threads, so
// every thread is sampled (each 50 ms) and counted up to its last sample; one that starts and
// ends between two samples is missed.
class SwitchSampler {
 public:
  SwitchSampler(pid_t a, pid_t b) : pids_{a, b} {
    for (int i = 0; i < 2; i++) {
      for (const auto& [tid, n] : SwitchesByThread(pids_[i])) seen_[i][tid] = {n, n};
    }
    thread_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (!cv.wait_for(lock, stop, std::chrono::milliseconds(50),
                          [&] { return stop.stop_requested(); })) {
        Sample();
      }
    });
  }
  ~SwitchSampler() { (void)Stop(); }

  // Ends the sampling; the switches of A's threads and of B's since the start.
  std::pair<int64_t, int64_t> Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
      Sample();
    }
    int64_t total[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
      for (const auto& [tid, s] : seen_[i]) total[i] += s.last - s.first;
    }
    return {total[0], total[1]};
  }

 private:
  struct Seen {
    int64_t first = 0, last = 0;  // a thread born after the start counts from 0
  };
  void Sample() {
    for (int i = 0; i < 2; i++) {
      for (const auto& [tid, n] : SwitchesByThread(pids_[i])) {
        auto [it, added] = seen_[i].try_emplace(tid, Seen{0, n});
        if (!added) it->second.last = n;
      }
    }
  }

  const pid_t pids_[2];
  std::map<pid_t, Seen> seen_[2];  // touched by the sampling thread until it is joined
  std::jthread thread_;
};

// The entries that matter for "has B got it": names, kinds, sizes and times.
Tree Shallow(const fs::path& root) { return ReadTree(root, false); }

uint64_t HashFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string buf(1 << 20, '\0');
  uint64_t h = 1469598103934665603ull;  // FNV-1a, 64 bits
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    for (std::streamsize i = 0; i < in.gcount(); i++) {
      h ^= static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
      h *= 1099511628211ull;
    }
  }
  return h;
}

// The shallow tree with each file's size replaced by a hash of its bytes: a byte-for-byte
// comparison that does not hold a gigabyte in memory.
Tree Fingerprint(const fs::path& root) {
  Tree t = Shallow(root);
  for (auto& [name, e] : t) {
    if (e.kind == 'f') e.data += ":" + std::to_string(HashFile(root / name));
  }
  return t;
}

// Two homes sharing one folder; A's folder is the source tree.
class Pair {
 public:
  Pair(const fs::path& base, const fs::path& src) : base_(base), src_(src) {
    homeA_ = base / "home-a", homeB_ = base / "home-b", dst_ = base / "qm-dst";
    fs::create_directories(dst_);
    std::tie(idA_, idB_) = PrepareLinkedHomes(homeA_, homeB_);
    // A long rescan interval: the source does not change, and B's folder is checked by us.
    AddFolder(homeA_, kFolder, src_, {idA_, idB_}, 3600);
    AddFolder(homeB_, kFolder, dst_, {idA_, idB_}, 3600);
    // QM_BENCH_GUI=1: both daemons run their GUI and REST services (on a port of their own),
    // as a daemon does by default; no client connects to them.
    if (const char* g = std::getenv("QM_BENCH_GUI"); g != nullptr && std::string(g) == "1") {
      for (const auto& home : {homeA_, homeB_}) {
        std::string xml = ReadFile(home / "config.xml");
        ReplaceIn(xml, "<gui enabled=\"false\"", "<gui enabled=\"true\"");
        WriteFile(home / "config.xml", xml);
      }
    }
    // QM_BENCH_FSYNC=1: B syncs every pulled file and directory to disk before recording it.
    if (const char* f = std::getenv("QM_BENCH_FSYNC"); f != nullptr && std::string(f) == "1") {
      std::string xml = ReadFile(homeB_ / "config.xml");
      const std::string anchor = "<maxConflicts>-1</maxConflicts>";
      const size_t at = xml.find(anchor);
      if (at == std::string::npos) std::abort();
      xml.insert(at + anchor.size(), "<fsync>true</fsync>");
      WriteFile(homeB_ / "config.xml", xml);
    }
  }

  std::unique_ptr<Process> Start(const fs::path& home, bool debug) {
    std::map<std::string, std::string> env{{"HOME", home.string()}};
    if (debug) env["VUVOZAR"] = "model";
    // QM_BENCH_CPUPROFILE=1: each daemon writes a CPU profile, cpu-<pid>.pprof in the working
    // directory, when it exits.
    if (const char* p = std::getenv("QM_BENCH_CPUPROFILE"); p != nullptr && std::string(p) == "1")
      env["QMCPUPROFILE"] = "1";
    // QM_BENCH_BINARY=<path>: another build of the daemon, to compare two builds in turn.
    const char* binary = std::getenv("QM_BENCH_BINARY");
    return std::make_unique<Process>(
        std::vector<std::string>{"-no-restart", "-home", home.string()}, env,
        binary != nullptr && *binary != '\0' ? std::string(binary) : std::string(QM_BINARY));
  }

  // Starts A and waits for its initial scan, so that B's pull is all that is timed.
  bool StartA() {
    a_ = Start(homeA_, false);
    return a_->WaitFor("Completed initial scan (rw) of folder " + std::string(kFolder), 600s);
  }
  // Starts B; the time its connection to A was established.
  std::optional<Clock::time_point> StartB(bool debug) {
    b_ = Start(homeB_, debug);
    if (!b_->WaitFor("Established secure connection to " + idA_, 120s)) return std::nullopt;
    return Clock::now();
  }

  // Turns B's GUI and REST service on at a loopback port of its own; its API key.
  void EnableRestOnB() {
    restPort_ = FreeLoopbackPort();
    std::string xml = ReadFile(homeB_ / "config.xml");
    ReplaceIn(xml, "<gui enabled=\"false\"", "<gui enabled=\"true\"");
    ReplaceIn(xml, "<address>127.0.0.1:0</address>",
              "<address>127.0.0.1:" + std::to_string(restPort_) + "</address>");
    WriteFile(homeB_ / "config.xml", xml);
    const auto k = xml.find("<apikey>");
    if (k == std::string::npos) std::abort();
    apiKey_ = xml.substr(k + 8, xml.find("</apikey>") - k - 8);
  }
  int restPort() const { return restPort_; }
  const std::string& apiKey() const { return apiKey_; }

  Process& a() { return *a_; }
  Process& b() { return *b_; }
  std::unique_ptr<Process>& bHandle() { return b_; }
  const fs::path& dst() const { return dst_; }

  void StopBoth() {
    for (auto* p : {&a_, &b_}) {
      if (!*p) continue;
      (*p)->Signal(SIGTERM);
      if ((*p)->Wait(120s) != 0) Fail("a daemon did not exit 0 on SIGTERM");
      p->reset();
    }
  }

 private:
  fs::path base_, src_, homeA_, homeB_, dst_;
  std::string idA_, idB_;
  std::unique_ptr<Process> a_, b_;
  int restPort_ = 0;
  std::string apiKey_;
};

// The shallow entry of one path, as Shallow records it; nullopt when it cannot be read.
std::optional<TreeEntry> ShallowEntry(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  TreeEntry e;
  e.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    e.kind = 'l', e.mode = 0, e.data = target;
  } else if (S_ISDIR(st.st_mode)) {
    e.kind = 'd';
  } else if (S_ISREG(st.st_mode)) {
    e.kind = 'f', e.mtime = st.st_mtim.tv_sec, e.data = std::to_string(st.st_size);
  }
  return e;
}

// Polls every 100 ms until B's folder has the source's names, sizes and times, then compares
// byte for byte with the source's fingerprint (polling on if the bytes still differ). Returns
// the moment of the poll that found the tree equal, so that the time of the byte comparison
// itself (which reads both trees) is not charged to the pull; nullopt after the limit. A poll
// looks only at the names that did not match yet, in order, and stops at the first that still
// differs: the tree is equal only once all of them match, so the rest can wait for a later
// poll, and the checker does not take the daemons' processors for thousands of lookups ten
// times a second. Once every name matched, the whole tree is read and compared (which also
// finds entries the source does not have), and a mismatch there starts the names over.
std::optional<Clock::time_point> AwaitEqual(const fs::path& dst, const Tree& shallowSrc,
                                            const Tree& fullSrc, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<const Tree::value_type*> pending;
  auto restart = [&] {
    pending.clear();
    for (const auto& entry : shallowSrc) pending.push_back(&entry);
  };
  restart();
  while (Clock::now() < deadline) {
    const auto polled = Clock::now();
    size_t matched = 0;
    while (matched < pending.size() &&
           ShallowEntry(dst / pending[matched]->first) == pending[matched]->second) {
      matched++;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(matched));
    if (pending.empty()) {
      if (Shallow(dst) == shallowSrc && Fingerprint(dst) == fullSrc) return polled;
      restart();
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

void SyncAgainstRsync(benchmark::State& state, void (*make)(const fs::path&), const char* name) {
  for (auto _ : state) {
    testing::TempDir tmp("qm-bench-sync");
    const fs::path base = tmp.path(), src = base / "src";
    make(src);
    const Tree shallowSrc = Shallow(src), fullSrc = Fingerprint(src);

    const double rsyncS = TimeRsync(src, base / "rsync-dst");
    fs::remove_all(base / "rsync-dst");

    Pair pair(base, src);
    if (!pair.StartA()) {
      state.SkipWithError("A did not complete its initial scan");
      return;
    }
    // QM_BENCH_B_LOG=<file>: B runs with the model's debug lines, written there at the end.
    const char* bLog = std::getenv("QM_BENCH_B_LOG");
    auto connected = pair.StartB(bLog != nullptr);
    if (!connected) {
      state.SkipWithError("B did not connect");
      return;
    }
    const Usage startA = UsageOf(pair.a().pid()), startB = UsageOf(pair.b().pid());
    SwitchSampler switches(pair.a().pid(), pair.b().pid());
    const auto equal = AwaitEqual(pair.dst(), shallowSrc, fullSrc, 600s);
    if (!equal) {
      Fail(std::string(name) + ": B's folder never equalled the source");
      state.SkipWithError("no convergence");
      pair.StopBoth();
      return;
    }
    const double qmS = Seconds(*equal - *connected);
    // Measured after the byte comparison: the little the daemons do meanwhile is idle time.
    const Usage endA = UsageOf(pair.a().pid()), endB = UsageOf(pair.b().pid());
    const auto [switchesA, switchesB] = switches.Stop();
    const int64_t hwmA = VmHWMkB(pair.a().pid()), hwmB = VmHWMkB(pair.b().pid());
    if (bLog != nullptr) {
      std::ofstream(bLog) << "# converged " << qmS << " s after the connection\n"
                          << pair.b().Stdout() << "# standard error\n"
                          << pair.b().Stderr();
    }
    pair.StopBoth();

    state.SetIterationTime(qmS);
    state.counters["quillmere_s"] = qmS;
    state.counters["rsync_s"] = rsyncS;
    state.counters["vmhwm_a_MB"] = static_cast<double>(hwmA) / 1000.0;
    state.counters["vmhwm_b_MB"] = static_cast<double>(hwmB) / 1000.0;
    const double cpuA = endA.cpuS - startA.cpuS, cpuB = endB.cpuS - startB.cpuS;
    state.counters["cpu_a_s"] = cpuA;
    state.counters["cpu_b_s"] = cpuB;
    state.counters["switches_a"] = static_cast<double>(switchesA);
    state.counters["switches_b"] = static_cast<double>(switchesB);
    std::printf(
        "%s: quillmere pull %.2f s, rsync -a %.2f s, VmHWM A %.1f MB, B %.1f MB; during the pull "
        "processor time A %.2f s, B %.2f s, context switches A %lld, B %lld\n",
        name, qmS, rsyncS, hwmA / 1000.0, hwmB / 1000.0, cpuA, cpuB,
        static_cast<long long>(switchesA), static_cast<long long>(switchesB));
    if (qmS > rsyncS) Fail(std::string(name) + ": the pull took longer than rsync");
    if (hwmA > kMemoryLimitKB || hwmB > kMemoryLimitKB)
      Fail(std::string(name) + ": a daemon's peak resident memory reached 500 MB");
  }
}

// One GET of B's REST API on loopback, through one reused handle; the body, or nullopt when
// the request failed or answered other than 200.
class RestClient {
 public:
  RestClient(int port, const std::string& key)
      : base_("http://127.0.0.1:" + std::to_string(port)), header_("X-API-Key: " + key) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, header_.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
          static_cast<std::string*>(ud)->append(p, s * n);
          return s * n;
        });
  }
  ~RestClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  std::optional<std::string> Get(const std::string& path) {
    body_.clear();
    const std::string url = base_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK) return std::nullopt;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return std::nullopt;
    return body_;
  }

 private:
  std::string base_, header_, body_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// Polls every 50 ms until every name of the source stands in dst with its kind, size and time
// (in order, each poll going on from the first name that still differs). Cheap for the daemons:
// it only looks at B's folder. False after the deadline.
bool AwaitNamesInPlace(const fs::path& dst, const Tree& shallowSrc, Clock::time_point deadline) {
  auto next = shallowSrc.begin();
  while (Clock::now() < deadline) {
    while (next != shallowSrc.end() && ShallowEntry(dst / next->first) == next->second) ++next;
    if (next == shallowSrc.end()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The moment B's /rest/db/status of the folder first says every file is local: as many global
// files as the source holds, none needed, all of them local, and the folder idle; nullopt after
// the limit. Each status answer costs B a walk of its need, so the API is asked (every 20 ms)
// only once the files stand in B's folder, which they do before B can record them: polling it
// all along would charge the pull with walks that no user's page makes ten times a second.
std::optional<Clock::time_point> AwaitRestComplete(RestClient& rest, const fs::path& dst,
                                                   const Tree& shallowSrc, int64_t files,
                                                   std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  if (!AwaitNamesInPlace(dst, shallowSrc, deadline)) return std::nullopt;
  const std::string path = std::string("/rest/db/status?folder=") + kFolder;
  while (Clock::now() < deadline) {
    if (auto body = rest.Get(path)) {
      const auto j = nlohmann::json::parse(*body, nullptr, false);
      if (j.is_object() && j.value("globalFiles", int64_t{-1}) == files &&
          j.value("localFiles", int64_t{-1}) == files && j.value("needFiles", int64_t{-1}) == 0 &&
          j.value("state", std::string()) == "idle") {
        return Clock::now();
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Pins this process, and so every process it starts from now on, to the first n processors
// (from QM_BENCH_CORE_OFFSET on, when set, so two runs on one machine can keep apart);
// restores the old set when it goes.
class PinnedCores {
 public:
  explicit PinnedCores(int n) {
    sched_getaffinity(0, sizeof old_, &old_);
    int first = 0;
    if (const char* o = std::getenv("QM_BENCH_CORE_OFFSET")) first = std::max(0, std::atoi(o));
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = first; i < first + n && i < CPU_SETSIZE; i++) CPU_SET(i, &set);
    ok_ = sched_setaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == n &&
          CPU_COUNT(&old_) >= first + n;
  }
  ~PinnedCores() { sched_setaffinity(0, sizeof old_, &old_); }
  PinnedCores(const PinnedCores&) = delete;
  PinnedCores& operator=(const PinnedCores&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

// The pull as a user sees it, on state.range(0) cores: from B's connection line to the first
// REST answer that says every file is local, beside rsync -a of the same tree on the same
// cores. Limits: at most 0.8 of rsync's time on eight cores, 1.0 on four; peak resident memory
// under maxMemoryKB when that is above 0.
void SyncAsUsersSee(benchmark::State& state, void (*make)(const fs::path&), const char* name,
                    int64_t maxMemoryKB) {
  const int cores = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testing::TempDir tmp("qm-bench-rest");
    const fs::path base = tmp.path(), src = base / "src";
    make(src);
    const Tree shallowSrc = Shallow(src), fullSrc = Fingerprint(src);
    int64_t files = 0;
    for (const auto& [n, e] : shallowSrc) files += e.kind == 'f' ? 1 : 0;

    PinnedCores pin(cores);
    if (!pin.ok()) {
      state.SkipWithError("this machine has fewer processors than the case needs");
      return;
    }
    const double rsyncS = TimeRsync(src, base / "rsync-dst");
    fs::remove_all(base / "rsync-dst");

    Pair pair(base, src);
    pair.EnableRestOnB();
    if (!pair.StartA()) {
      state.SkipWithError("A did not complete its initial scan");
      return;
    }
    const char* bLog = std::getenv("QM_BENCH_B_LOG");
    auto connected = pair.StartB(bLog != nullptr && std::getenv("QM_BENCH_B_DEBUG") != nullptr);
    if (!connected) {
      state.SkipWithError("B did not connect");
      return;
    }
    const Usage startA = UsageOf(pair.a().pid()), startB = UsageOf(pair.b().pid());
    SwitchSampler switches(pair.a().pid(), pair.b().pid());
    RestClient rest(pair.restPort(), pair.apiKey());
    const auto done = AwaitRestComplete(rest, pair.dst(), shallowSrc, files, 1800s);
    const Usage endA = UsageOf(pair.a().pid()), endB = UsageOf(pair.b().pid());
    const auto [swA, swB] = switches.Stop();
    const int64_t hwmA = VmHWMkB(pair.a().pid()), hwmB = VmHWMkB(pair.b().pid());
    if (!done) {
      Fail(std::string(name) + ": B's REST API never said the folder was complete");
      state.SkipWithError("no completion");
      pair.StopBoth();
      return;
    }
    // What B's API called complete must be the source, byte for byte.
    if (Shallow(pair.dst()) != shallowSrc || Fingerprint(pair.dst()) != fullSrc)
      Fail(std::string(name) + ": B's folder differs from the source when its API says complete");
    if (bLog != nullptr) {
      std::ofstream(bLog) << "# complete " << Seconds(*done - *connected)
                          << " s after the connection\n"
                          << pair.b().Stdout() << "# standard error\n"
                          << pair.b().Stderr();
    }
    pair.StopBoth();

    const double qmS = Seconds(*done - *connected), ratio = qmS / rsyncS;
    const double cpuA = endA.cpuS - startA.cpuS, cpuB = endB.cpuS - startB.cpuS;
    const double perFile = static_cast<double>(files);
    const double switchesA = static_cast<double>(swA) / perFile;
    const double switchesB = static_cast<double>(swB) / perFile;
    state.SetIterationTime(qmS);
    state.counters["quillmere_s"] = qmS;
    state.counters["rsync_s"] = rsyncS;
    state.counters["ratio"] = ratio;
    state.counters["vmhwm_a_MB"] = static_cast<double>(hwmA) / 1000.0;
    state.counters["vmhwm_b_MB"] = static_cast<double>(hwmB) / 1000.0;
    state.counters["cpu_a_us_per_file"] = cpuA * 1e6 / perFile;
    state.counters["cpu_b_us_per_file"] = cpuB * 1e6 / perFile;
    state.counters["switches_a_per_file"] = switchesA;
    state.counters["switches_b_per_file"] = switchesB;
    std::printf(
        "%s on %d cores: quillmere pull %.2f s, rsync -a %.2f s, ratio %.2f; VmHWM A %.1f MB, "
        "B %.1f MB; per file processor time A %.1f us, B %.1f us, context switches A %.2f, "
        "B %.2f\n",
        name, cores, qmS, rsyncS, ratio, hwmA / 1000.0, hwmB / 1000.0, cpuA * 1e6 / perFile,
        cpuB * 1e6 / perFile, switchesA, switchesB);
    const double limit = cores >= 8 ? 0.8 : 1.0;
    if (ratio > limit) {
      Fail(fmt::sprintf("%s on %d cores: the pull took %.2f of rsync's time (limit %.1f)", name,
                        cores, ratio, limit));
    }
    if (maxMemoryKB > 0 && (hwmA > maxMemoryKB || hwmB > maxMemoryKB)) {
      Fail(fmt::sprintf("%s on %d cores: a daemon's peak resident memory passed %lld MB", name,
                        cores, static_cast<long long>(maxMemoryKB / 1000)));
    }
  }
}

void BM_Pull_1GiB_1024Files(benchmark::State& state) {
  SyncAsUsersSee(state, MakeLargeTree, "1 GiB in 1,024 files", 0);
}
void BM_Pull_20000Files_4KiB(benchmark::State& state) {
  SyncAsUsersSee(state, Make4KiBTree, "20,000 files of 4 KiB", 0);
}
void BM_Pull_100000Files_1KiB(benchmark::State& state) {
  SyncAsUsersSee(state, Make100kTree, "100,000 files of 1 KiB", 300 * 1000);
}
// The scale users grow into: time and memory reported, no limit on either.
void BM_Pull_1000000Files_1KiB(benchmark::State& state) {
  SyncAsUsersSee(state, Make1MTree, "1,000,000 files of 1 KiB", 0);
}

void BM_Sync_1GiB_1024Files(benchmark::State& state) {
  SyncAgainstRsync(state, MakeLargeTree, "1 GiB of 1 MiB files");
}
void BM_Sync_20000Files(benchmark::State& state) {
  SyncAgainstRsync(state, MakeManyFilesTree, "20,000 files");
}

// Watches B's folder during a pull: every file at its final name must be absent or equal to
// the source's. Files are read again only when their size, time or inode changed.
class FinalNameWatch {
 public:
  FinalNameWatch(const fs::path& src, const fs::path& dst) : src_(src), dst_(dst) {}

  // Bytes at final names that equal the source; records a violation.
  int64_t Check() {
    int64_t complete = 0;
    eachFinal([&](const fs::path& path, const std::string& rel, const struct stat& st) {
      if (rel.find(".sync-conflict-") != std::string::npos) conflicts_.insert(rel);
      auto key = std::make_tuple(st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino);
      auto& seen = seen_[rel];
      if (seen != key) {
        seen = key;
        std::ifstream a(src_ / rel, std::ios::binary), b(path, std::ios::binary);
        std::stringstream sa, sb;
        sa << a.rdbuf();
        sb << b.rdbuf();
        if (sa.str() != sb.str()) bad_.insert(rel);
      }
      if (!bad_.contains(rel)) complete += st.st_size;
    });
    return complete;
  }
  // Bytes at final names, by size alone: cheap enough to poll often, which the content check
  // (it reads every new file) is not on a fast machine.
  int64_t Arrived() const {
    int64_t bytes = 0;
    eachFinal(
        [&](const fs::path&, const std::string&, const struct stat& st) { bytes += st.st_size; });
    return bytes;
  }
  const std::set<std::string>& bad() const { return bad_; }
  const std::set<std::string>& conflicts() const { return conflicts_; }
  // The final names that hold the source's bytes.
  std::set<std::string> Complete() const {
    std::set<std::string> out;
    for (const auto& [name, key] : seen_)
      if (!bad_.contains(name) && fs::exists(dst_ / name)) out.insert(name);
    return out;
  }

 private:
  // Calls fn(path, rel, stat) for each regular file at a final name in B's folder.
  template <typename Fn>
  void eachFinal(Fn fn) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dst_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string rel = it->path().lexically_relative(dst_).generic_string();
      const std::string last = it->path().filename().string();
      if (FolderBookkeeping(rel) || last.starts_with("~quillmere~")) continue;
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0) continue;
      fn(it->path(), rel, st);
    }
  }

  fs::path src_, dst_;
  std::map<std::string, std::tuple<off_t, time_t, long, ino_t>> seen_;
  std::set<std::string> bad_, conflicts_;
};

void BM_Resume_1GiB_AfterSIGKILL(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir tmp("qm-bench-resume");
    const fs::path base = tmp.path(), src = base / "src";
    MakeLargeTree(src);
    const Tree before = Fingerprint(src);
    const Tree shallowSrc = Shallow(src);
    int64_t total = 0;
    for (const auto& [n, e] : shallowSrc) total += e.kind == 'f' ? std::stoll(e.data) : 0;

    Pair pair(base, src);
    if (!pair.StartA() || !pair.StartB(true)) {
      state.SkipWithError("the daemons did not start");
      return;
    }
    FinalNameWatch watch(src, pair.dst());
    // Kill B once half of the bytes are at their final names. The sizes are polled on a thread
    // of their own, so that the content checks of this one (each reads every new file) cannot
    // let B run on to the end before the kill.
    const auto deadline = Clock::now() + 600s;
    std::atomic<bool> killed{false};
    {
      std::jthread killer([&] {
        while (watch.Arrived() < total / 2 && Clock::now() < deadline) {
          std::this_thread::sleep_for(5ms);
        }
        pair.b().Signal(SIGKILL);
        killed = true;
      });
      while (!killed) {
        watch.Check();
        std::this_thread::sleep_for(100ms);
      }
    }
    (void)pair.b().Wait();
    watch.Check();  // what the kill left at final names
    const std::set<std::string> done = watch.Complete();
    int64_t remainingBlocks = 0;
    for (const auto& [n, e] : shallowSrc) {
      if (e.kind == 'f' && !done.contains(n))
        remainingBlocks += (std::stoll(e.data) + kBlock - 1) / kBlock;
    }

    auto restarted = pair.StartB(true);
    if (!restarted) {
      state.SkipWithError("B did not come back");
      return;
    }
    bool equal = false;
    const auto limit = Clock::now() + 600s;
    while (Clock::now() < limit) {
      watch.Check();
      if (Shallow(pair.dst()) == shallowSrc && Fingerprint(pair.dst()) == before) {
        equal = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    const double secondRunS = Seconds(Clock::now() - *restarted);
    const int64_t requested = static_cast<int64_t>(CountOf(pair.b().Stdout(), "REQ(out)"));
    const bool aUntouched = Fingerprint(src) == before;
    pair.StopBoth();

    state.SetIterationTime(secondRunS);
    state.counters["killed_with_files_done"] = static_cast<double>(done.size());
    state.counters["remaining_blocks"] = static_cast<double>(remainingBlocks);
    state.counters["requested_blocks_2nd_run"] = static_cast<double>(requested);
    std::printf(
        "resume: killed with %zu of 1024 files done; second run requested %lld blocks of the "
        "%lld the remaining files hold, converged in %.2f s\n",
        done.size(), static_cast<long long>(requested), static_cast<long long>(remainingBlocks),
        secondRunS);
    if (!equal) Fail("resume: B's folder never equalled A's");
    if (!aUntouched) Fail("resume: A's folder changed");
    if (!watch.conflicts().empty()) Fail("resume: a conflict copy appeared");
    if (!watch.bad().empty())
      Fail("resume: a file at its final name differed from A's: " + *watch.bad().begin());
    if (remainingBlocks == 0) Fail("resume: B had every file before it was killed");
    if (requested >= remainingBlocks)
      Fail("resume: the second run requested as many blocks as the remaining files hold");
  }
}

BENCHMARK(BM_Sync_1GiB_1024Files)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Sync_20000Files)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Pull_1GiB_1024Files)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Pull_20000Files_4KiB)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Pull_100000Files_1KiB)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Pull_1000000Files_1KiB)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Resume_1GiB_AfterSIGKILL)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qm::clitest

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& f : qm::clitest::failures) std::fprintf(stderr, "FAILED: %s\n", f.c_str());
  return qm::clitest::failures.empty() ? 0 : 1;
}
