// Debug switches, the profiling listener and the heap and blocking profile savers.
#include <arpa/inet.h>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>

#include "api/cpuprofile.h"
#include "diagnostics.h"
#include "osutil/osutil.h"
#include "quillmere.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qm::cmd {

// Exposes a process's CPU, heap and thread-blocking figures through an HTTP listener, through
// background threads that save profiles to files, and through a CPU profile that runs between a
// start and a stop call. Listener and savers share the functions that build the heap and blocking
// texts. In the listener a single thread accepts a connection, reads one request, lets profilePage
// build the answer and sends it before it takes the next. Background threads end by stop token:
// they look at it between short waits, and their owners' destructors request the stop and join.
extern logger::Logger httpl;

namespace {

// The error of the failed call op, with the system's words for errno in lower case.
Error errnoError(const std::string& op) {
  // errno is saved first because the string work that follows may overwrite it.
  int e = errno;
  std::string text = std::strerror(e);
  // The cast matters: tolower is undefined for negative char values, which bytes outside ASCII can
  // be.
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::FromErrno(e, op + ": " + text);
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Read before main runs, so the monitor's own marks in its environment do not count.
const bool kInnerProcess = envSet("QMNORESTART") || envSet("QMMONITORED");

// Reads to the end of the stream rather than by file size, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty string, which blockProfileText takes as a
// thread that has ended.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string statusField(const std::string& status, std::string_view key) {
  // This is a plain substring search, and "voluntary_ctxt_switches:" also occurs inside
  // "nonvoluntary_ctxt_switches:". The right line is found because the kernel writes the voluntary
  // one first.
  size_t pos = status.find(std::string(key) + ":");
  if (pos == std::string::npos) return "?";
  pos += key.size() + 1;
  size_t end = status.find('\n', pos);
  // If no line end follows, end is npos and the difference is still large enough for substr to
  // take the rest.
  return std::string(TrimSpace(std::string_view(status).substr(pos, end - pos)));
}

std::vector<std::string> ownCommandLine() {
  std::string raw = readFile("/proc/self/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    // The kernel ends every argument with a zero byte, so pushing at each one keeps empty
    // arguments and needs no step after the loop.
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      // Quotes are escaped as well because the result is also placed inside a quoted href
      // attribute.
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes the whole text to path; false on any failure.
bool writeWhole(const std::string& path, const std::string& text) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    // An interrupted write has written nothing, so it is repeated with the same rest; a short
    // write just moves rest forward.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(size_t(n));
  }
  // The result of closing counts too, because some file systems report a failed write only then.
  return fd.Close() == 0;
}

}  // namespace

bool shouldDebugHTTP() { return httpl.ShouldDebug("http"); }

bool innerProcess() { return kInnerProcess; }

// Padded to five digits: process 123 gives "heap-00123.pprof". The name has no time in it, so each
// save replaces the one before.
std::string heapProfileName(int pid) { return fmt::format("heap-{:05d}.pprof", pid); }

// Process 123 after 20 seconds gives "block-00123-0020000.pprof"; the padding keeps the files of
// one process in time order when sorted by name, up to seven digits.
std::string blockProfileName(int pid, int64_t millis) {
  return fmt::format("block-{:05d}-{:07d}.pprof", pid, millis);
}

// Present when an address sanitizer has taken over the allocator, which leaves the
// allocator's own statistics at zero.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// Adds the bytes in use inside the arenas and those in blocks mapped separately, since large
// allocations appear only in the second figure.
size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  size_t n = mi.uordblks + mi.hblkhd;
  // The weak symbol has a null address when no sanitizer is linked in, so it must be compared
  // before it is called.
  if (n == 0 && __sanitizer_get_current_allocated_bytes != nullptr)
    n = __sanitizer_get_current_allocated_bytes();
  return n;
}

std::string heapProfileText() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  if (mem == nullptr) return {};
  (void)malloc_info(0, mem);
  // buf and len are only final after the stream is flushed or closed, so closing has to come
  // before they are read. The buffer then belongs to this function and is freed below.
  std::fclose(mem);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// Lists the kernel's context switch counters for each thread, counted since that thread started.
// If the task directory cannot be opened, the result is just the two header lines.
std::string blockProfileText() {
  std::string out = fmt::format(
      "# blocking of process {}: per thread, the times it waited "
      "(voluntary switches) and was preempted\n",
      ::getpid());
  out += "# tid name voluntary nonvoluntary\n";
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  std::vector<long> tids;
  while (dirent* e = ::readdir(dir)) {
    // Keeps the numeric names, which are the thread IDs, and so skips "." and "..".
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(std::atol(e->d_name));
  }
  ::closedir(dir);
  std::sort(tids.begin(), tids.end());
  for (long tid : tids) {
    std::string base = fmt::format("/proc/self/task/{}/", tid);
    std::string status = readFile(base + "status");
    // A thread may end between the listing and this read; it is then left out.
    if (status.empty()) continue;
    std::string name = std::string(TrimSpace(readFile(base + "comm")));
    out += fmt::format("{} {} {} {}\n", tid, Quote(name),
                       statusField(status, "voluntary_ctxt_switches"),
                       statusField(status, "nonvoluntary_ctxt_switches"));
  }
  return out;
}

// The thread is started in the body, after dir_ and interval_ have been set, because it reads both
// right away.
ProfileSaver::ProfileSaver(Kind kind, std::string dir, std::chrono::milliseconds interval)
    : dir_(std::move(dir)), interval_(interval) {
  if (kind == kHeap) {
    thread_ = std::jthread([this](std::stop_token st) { saveHeap(st); });
  } else {
    thread_ = std::jthread([this](std::stop_token st) { saveBlock(st); });
  }
}

// Requesting the stop wakes the saver from its sleep, so the join waits at most for a save in
// progress and not for the rest of the interval.
ProfileSaver::~ProfileSaver() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

namespace {
// Sleeps d unless a stop is requested first; false when stopped.
bool sleepFor(std::stop_token st, std::chrono::milliseconds d) {
  // The mutex and condition variable are local and nothing notifies them; they exist only so that
  // the wait can be ended by the token.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so a spurious wake-up goes back to waiting. wait_for then
  // returns false both on timeout and on stop, and the second test tells the two apart.
  return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}
}  // namespace

// Saves only at a new peak: with readings of 10, 8 and 12 MB it writes at 10 and 12. The file thus
// shows the heap at the largest use seen so far, not the latest.
void ProfileSaver::saveHeap(std::stop_token st) {
  const std::string name = osutil::Join(dir_, heapProfileName(::getpid()));
  size_t last = 0;
  while (sleepFor(st, interval_)) {
    size_t now = heapInUse();
    if (now <= last) continue;
    // The text goes to a temporary name first, so a write that fails halfway leaves the previous
    // profile in place.
    const std::string tmp = name + ".tmp";
    if (!writeWhole(tmp, heapProfileText())) {
      (void)::unlink(tmp.c_str());
      continue;
    }
    (void)::unlink(name.c_str());
    if (::rename(tmp.c_str(), name.c_str()) != 0) {
      (void)::unlink(tmp.c_str());
      continue;
    }
    // Set only after the file is in place; after a failure the same amount of memory still counts
    // as a new peak at the next round.
    last = now;
  }
}

void ProfileSaver::saveBlock(std::stop_token st) {
  // The steady clock keeps the times in the file names rising even if the system clock is set
  // back.
  const auto start = std::chrono::steady_clock::now();
  while (sleepFor(st, interval_)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    (void)writeWhole(osutil::Join(dir_, blockProfileName(::getpid(), ms)), blockProfileText());
  }
}

void startProfileSavers() {
  // The monitor process starts no savers, although it has the same variables in its environment.
  if (!kInnerProcess) return;
  // Savers run for the life of the process; they are never stopped before it ends.
  static std::unique_ptr<ProfileSaver> block, heap;
  if (envSet("QMBLOCKPROFILE")) {
    l.Debugln("Starting block profiling");
    block = std::make_unique<ProfileSaver>(ProfileSaver::kBlock, ".", std::chrono::seconds(20));
  }
  if (envSet("QMHEAPPROFILE")) {
    // The allocator has no sampling rate to set: every allocation counts, whatever the value.
    l.Debugln("Starting heap profiling");
    heap = std::make_unique<ProfileSaver>(ProfileSaver::kHeap, ".", std::chrono::milliseconds(250));
  }
}

// Unlike the heap and block names the process ID is not padded here: 123 gives "cpu-123.pprof".
std::string cpuProfileName(int pid) { return fmt::format("cpu-{}.pprof", pid); }

namespace {
// True from a successful start until the first stop, so that ProfilerStop is called only for a
// profile that was started.
std::atomic<bool> cpuProfileRunning{false};
}  // namespace

void startCPUProfile() {
  std::string name = cpuProfileName(::getpid());
  // Created here rather than by the profiler, which would only say that it failed, not why.
  util::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) l.Fatalln(Error::PathError("open", name, errno).message());
  // Closed again at once: the profiler opens the file itself by name, and this descriptor only
  // served to get a precise error.
  fd.Reset();
  if (!ProfilerStart(name.c_str())) l.Fatalln("CPU profiling could not start:", name);
  cpuProfileRunning = true;
}

// The exchange lets just one caller see true, so repeated or concurrent calls stop the profiler
// once.
void stopCPUProfile() {
  if (cpuProfileRunning.exchange(false)) ProfilerStop();
}

// Hides the API key in both forms, "-gui-apikey KEY" and "-gui-apikey=KEY", with one or two
// dashes. It works on its own copy of the arguments. An option that comes last without a value has
// nothing to hide and stays as it is.
std::vector<std::string> redactCommandLine(std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); i++) {
    std::string& a = args[i];
    for (std::string_view opt : {"-gui-apikey", "--gui-apikey"}) {
      if (a == opt && i + 1 < args.size()) {
        args[i + 1] = kSecretMark;
        i++;
        break;
      }
      if (a.starts_with(std::string(opt) + "=")) {
        a = std::string(opt) + "=" + kSecretMark;
        break;
      }
    }
  }
  return args;
}

bool isLoopbackAddress(std::string_view addr) {
  std::string host(addr);
  // The last colon is the one before the port, since an IPv6 host has colons of its own.
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

// The "seconds" of a profile request: a positive whole number, else 30.
std::chrono::seconds profileSeconds(std::string_view query) {
  // The first "seconds=" decides: "seconds=5" gives 5, while "seconds=0", "seconds=5s" and
  // "seconds=x&seconds=5" all give 30.
  for (const auto& pair : Split(std::string(query), "&")) {
    if (!pair.starts_with("seconds=")) continue;
    std::string_view v = std::string_view(pair).substr(8);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && n > 0) return std::chrono::seconds(n);
    break;
  }
  return std::chrono::seconds(30);
}

// The name of the function that holds the address, when the program's symbol table has it.
std::optional<std::string> symbolName(uintptr_t pc) {
  Dl_info info{};
  // dladdr can find the module of an address and still know no symbol for it, so both results are
  // checked.
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr)
    return std::nullopt;
  int status = -1;
  // __cxa_demangle allocates the result with malloc, which is why the pointer is given free as its
  // deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
  // Demangling fails for plain C names, which are then returned as they stand.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
}

// Addresses separated by "+" ("0x4a1b2c+0x4a1d00") to one line per known address.
std::string symbolPage(std::string_view addresses) {
  // The pprof tool reads a number above 0 here as a sign that symbols can be looked up; it is not
  // a count of the lines that follow.
  std::string body = "num_symbols: 1\n";
  for (const auto& word : Split(std::string(addresses), "+")) {
    if (word.empty()) continue;
    errno = 0;
    char* end = nullptr;
    unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    // Words that are not wholly a number are passed over, so one bad entry does not spoil the
    // rest. Base 0 above means that hexadecimal addresses need their "0x".
    if (errno != 0 || end != word.c_str() + word.size() || pc == 0) continue;
    if (auto name = symbolName(uintptr_t(pc))) body += fmt::format("{:#x} {}\n", pc, *name);
  }
  return body;
}

}  // namespace

// Maps a request target to a finished page without touching the socket. Of these pages only the
// CPU profile waits, and it gets stop so that it can end early.
ProfilePage profilePage(std::string_view target, std::string_view body, std::stop_token stop) {
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (path == "/debug/pprof/profile") {
    auto profile = api::CPUProfile(profileSeconds(query), stop);
    if (!profile) return {500, "text/plain; charset=utf-8", profile.error().message() + "\n"};
    return {200, "application/octet-stream", std::move(*profile)};
  }
  if (path == "/debug/pprof/symbol") {
    // The addresses come from the body when there is one and otherwise from the query, which
    // serves both POST and GET.
    return {200, "text/plain; charset=utf-8", symbolPage(body.empty() ? query : body)};
  }
  // An execution trace is a format of another run time; there is nothing to give.
  if (path == "/debug/pprof/trace") return {501, "text/plain; charset=utf-8", "not supported\n"};
  if (path == "/debug/pprof/" || path == "/debug/pprof") {
    std::string body =
        "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n";
    for (const auto& [name, what] : std::vector<std::pair<std::string, std::string>>{
             {"block", "per thread, the times it waited and was preempted"},
             {"cmdline", "the command line of the process"},
             {"heap", "the allocator's heap statistics"},
             {"profile", "a CPU profile of the given seconds (default 30)"},
             {"symbol", "the function names of addresses"}}) {
      body +=
          fmt::format("<a href=\"{0}\">{0}</a> - {1}<br>\n", htmlEscape(name), htmlEscape(what));
    }
    body += "</body></html>\n";
    return {200, "text/html; charset=utf-8", body};
  }
  if (path == "/debug/pprof/cmdline") {
    // Redacted before it is joined, so the API key does not appear in the page.
    auto args = redactCommandLine(ownCommandLine());
    std::string body;
    // Arguments are separated by a zero byte, as in /proc, but none follows the last. The byte
    // needs the counted constructor, since a "\0" literal would be an empty string.
    for (size_t i = 0; i < args.size(); i++) body += (i ? std::string(1, '\0') : "") + args[i];
    return {200, "text/plain; charset=utf-8", body};
  }
  if (path == "/debug/pprof/heap") return {200, "application/xml", heapProfileText()};
  if (path == "/debug/pprof/block") return {200, "text/plain; charset=utf-8", blockProfileText()};
  return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

struct ProfilerServer::Impl {
  // Set by Listen before the thread starts and not changed afterwards, so the thread reads it
  // without a lock.
  util::UniqueFd listener;
  int port = 0;
  std::jthread thread;

  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listener.Get(), POLLIN, 0};
      // The wait is cut into 200 ms pieces because a stop request does not wake poll; an idle
      // server therefore notices it within that time.
      int r = ::poll(&p, 1, 200);
      if (r <= 0) continue;
      util::UniqueFd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      handle(conn.Get(), st);
    }
  }

  // The request's "Content-Length", or 0.
  static size_t contentLength(const std::string& head) {
    // Header names are case-insensitive, so the name is lowered before comparing. strtoull skips
    // the blank after the colon and gives 0 for text that is not a number.
    for (const auto& line : Split(head, "\r\n")) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      if (name == "content-length")
        return size_t(std::strtoull(line.c_str() + colon + 1, nullptr, 10));
    }
    return 0;
  }

  // One request per connection, read within five seconds. A profile ends early when the
  // server stops or the client goes away.
  static void handle(int fd, std::stop_token server_stop) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    constexpr size_t kMaxRequest = 64 * 1024;
    std::string req;
    char buf[4096];
    // Header and body arrive in pieces of any size, so reading goes on until the blank line has
    // been seen or the limit is reached. Bytes behind the blank line already belong to the body.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < kMaxRequest) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // A closed connection, an error or a timeout ends the exchange without an answer.
      if (n <= 0) return;
      req.append(buf, size_t(n));
    }
    // This answer stands unless the request line has three parts with an HTTP/1.x version and the
    // header is complete.
    ProfilePage page{400, "text/plain; charset=utf-8", "bad request\n"};
    const size_t headEnd = req.find("\r\n\r\n");
    auto lineEnd = req.find("\r\n");
    auto parts = Split(req.substr(0, lineEnd), " ");
    if (headEnd != std::string::npos && parts.size() == 3 && parts[2].starts_with("HTTP/1.")) {
      std::string body = req.substr(headEnd + 4);
      // Only a POST may bring a body. For other methods want is 0, and the resize below drops
      // bytes that came along with the header.
      const size_t want = parts[0] == "POST" ? contentLength(req.substr(0, headEnd)) : 0;
      while (body.size() < want && body.size() < kMaxRequest) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        body.append(buf, size_t(n));
      }
      body.resize(std::min(body.size(), want));
      const bool symbolPost = parts[0] == "POST" && parts[1].starts_with("/debug/pprof/symbol");
      if (parts[0] == "GET" || parts[0] == "HEAD" || symbolPost) {
        // Joins two reasons to stop, the server's end and a lost client, into the one token that
        // the profile watches.
        std::stop_source stop;
        std::stop_callback onServerStop(server_stop, [&] { stop.request_stop(); });
        // Only a profile takes long enough to need a watch for a client that went away.
        std::jthread watcher;
        if (parts[1].starts_with("/debug/pprof/profile")) {
          // Holds a reference to stop. The watcher is declared after stop and the callback, so it
          // is destroyed, and thereby stopped and joined, before either of them goes away.
          watcher = std::jthread([fd, &stop](std::stop_token own) {
            while (!own.stop_requested() && !stop.stop_requested()) {
              // POLLRDHUP also reports a client that has closed only its sending side; such a
              // client counts as gone.
              pollfd p{fd, POLLRDHUP, 0};
              if (::poll(&p, 1, 200) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
                stop.request_stop();
            }
          });
        }
        page = profilePage(parts[1], body, stop.get_token());
        if (parts[0] == "HEAD") page.body.clear();
      } else {
        page = {405, "text/plain; charset=utf-8", "method not allowed\n"};
      }
    }
    const char* reason = page.status == 200   ? "OK"
                         : page.status == 404 ? "Not Found"
                         : page.status == 405 ? "Method Not Allowed"
                         : page.status == 500 ? "Internal Server Error"
                         : page.status == 501 ? "Not Implemented"
                                              : "Bad Request";
    std::string resp = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
        "X-Content-Type-Options: nosniff\r\n\r\n",
        page.status, reason, page.contentType, page.body.size());
    resp += page.body;
    std::string_view rest = resp;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
      // end the whole process.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(size_t(n));
    }
  }
};

// The thread gets the plain Impl pointer. It stays valid because Impl lives on the heap and the
// destructor joins the thread before impl_ is released.
ProfilerServer::ProfilerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->thread = std::jthread([i = impl_.get()](std::stop_token st) { i->serve(st); });
}

ProfilerServer::~ProfilerServer() {
  impl_->thread.request_stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The port actually bound, which matters when the address asked for port 0.
int ProfilerServer::Port() const { return impl_->port; }

// Binds to the first address that works and returns a server that is already running. If none
// does, the error is that of the last address tried.
Result<std::unique_ptr<ProfilerServer>> ProfilerServer::Listen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected(Error("listen tcp " + addr + ": missing port in address"));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host becomes a null node, which together with AI_PASSIVE stands for the wildcard
  // address: ":9090" listens on all interfaces.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(Error("listen tcp " + addr + ": " + gai_strerror(rc)));
  Error last;
  auto impl = std::make_unique<Impl>();
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    util::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      // Built before continue, since leaving the round destroys fd and closing it could change
      // errno.
      last = errnoError("listen tcp " + addr + ": socket");
      continue;
    }
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = errnoError("listen tcp " + addr + ": bind");
      continue;
    }
    if (::listen(fd.Get(), 16) != 0) {
      last = errnoError("listen tcp " + addr + ": listen");
      continue;
    }
    // Asks the socket for its address because with port 0 the kernel picks the port.
    // sockaddr_storage is large enough for either family.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    impl->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    impl->listener = std::move(fd);
    break;
  }
  ::freeaddrinfo(res);
  if (!impl->listener)
    return std::unexpected(last ? last : Error("listen tcp " + addr + ": no address"));
  return std::unique_ptr<ProfilerServer>(new ProfilerServer(std::move(impl)));
}

// A failure to listen is fatal, and the line after it relies on Fatalln not returning. A
// non-loopback address only causes a warning.
void startProfiler(const std::string& addr) {
  l.Debugln("Starting profiler on", addr);
  if (!isLoopbackAddress(addr)) {
    l.Warnf(
        "The profiler listens on %s, which is not a loopback address: anyone who can reach "
        "it can read the process's diagnostics",
        addr);
  }
  auto server = ProfilerServer::Listen(addr);
  if (!server) l.Fatalln(server.error().message());
  // Serves for the life of the process.
  static std::unique_ptr<ProfilerServer> running;
  // A second call would replace the running server, whose destructor then stops and joins its
  // thread.
  running = std::move(*server);
}

}  // namespace qm::cmd
