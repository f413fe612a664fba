#include "monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "util/format.h"
#include "util/utils.h"

extern char** environ;

namespace qm::cmd {

#ifndef QM_ISSUE_TRACKER
#define QM_ISSUE_TRACKER "https://github.com/quillmere/quillmere/issues"
#endif
const std::string kIssueTrackerURL = QM_ISSUE_TRACKER;

namespace {

using std::chrono::seconds;

constexpr auto kLogCloseDelay = seconds(5);
constexpr auto kLogMaxOpenTime = seconds(60);
constexpr auto kStopGrace = seconds(10);
constexpr auto kRestartPause = seconds(1);

// The error of the failed call op, with the system's words for errno in lower case.
Error errnoError(const std::string& op) {
  int e = errno;
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::FromErrno(e, op + ": " + text);
}

// Writes the whole buffer to a descriptor.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write");
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

std::string_view asText(std::span<const uint8_t> p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

class FdWriter final : public osutil::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  using Writer::Write;
  std::pair<size_t, Error> Write(std::span<const uint8_t> p) override {
    Error err = writeAll(fd_, asText(p));
    return {err ? 0 : p.size(), err};
  }

 private:
  int fd_;
};

class StringWriter final : public osutil::Writer {
 public:
  using Writer::Write;
  std::pair<size_t, Error> Write(std::span<const uint8_t> p) override {
    text.append(asText(p));
    return {p.size(), {}};
  }
  std::string text;
};

// The log file's side of the destination: every "\n" becomes "\r\n", and each block reaches
// the file in one write.
class CRLFWriter final : public osutil::Writer {
 public:
  explicit CRLFWriter(osutil::Writer& file) : file_(file) {}
  using Writer::Write;
  std::pair<size_t, Error> Write(std::span<const uint8_t> p) override {
    StringWriter converted;
    osutil::ReplacingWriter replacing(&converted, '\n', "\r\n");
    (void)replacing.Write(p);
    auto [n, err] = file_.Write(converted.text);
    return {err ? 0 : p.size(), err};
  }

 private:
  osutil::Writer& file_;
};

// Standard output first, then the log file; a write ends at the first target that fails.
// Both copiers share it, so each block is written whole before the next one starts.
class Destination final : public osutil::Writer {
 public:
  Destination(int consoleFd, osutil::Writer* logFile)
      : console_(consoleFd), crlf_(logFile ? std::make_unique<CRLFWriter>(*logFile) : nullptr) {}
  using Writer::Write;
  std::pair<size_t, Error> Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    auto res = console_.Write(p);
    if (res.second || crlf_ == nullptr) return res;
    return crlf_->Write(p);
  }

 private:
  std::mutex mu_;
  FdWriter console_;
  std::unique_ptr<CRLFWriter> crlf_;
};

// Reads a stream and hands over complete lines; whatever follows the last "\n" when the
// stream ends is dropped.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Fills the buffer with what the stream has now; false at the end or on a read error.
  bool Fill() {
    buf_.erase(0, start_);
    start_ = 0;
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, size_t(n));
      return true;
    }
  }
  // The next complete line of the buffer with its "\n", or nullopt when none is left.
  std::optional<std::string_view> Next() {
    size_t nl = buf_.find('\n', start_);
    if (nl == std::string::npos) return std::nullopt;
    std::string_view line(buf_.data() + start_, nl + 1 - start_);
    start_ = nl + 1;
    return line;
  }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;
};

// The monitor's environment marks; errors of setting them are of no consequence.
void setEnv(const char* name, const char* value) { (void)::setenv(name, value, 1); }

// How a child ended, in the words of an exit error.
struct ChildExit {
  bool clean = false;  // exit status 0
  int status = -1;     // the exit status, -1 when a signal ended it
  std::string text;    // "exit status 3", "signal: killed"
};

ChildExit describeWait(int wstatus) {
  ChildExit e;
  if (WIFEXITED(wstatus)) {
    e.status = WEXITSTATUS(wstatus);
    e.clean = e.status == 0;
    e.text = fmt::format("exit status {}", e.status);
  } else if (WIFSIGNALED(wstatus)) {
    std::string name = strsignal(WTERMSIG(wstatus));
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    e.text = "signal: " + name;
    if (WCOREDUMP(wstatus)) e.text += " (core dumped)";
  } else {
    e.text = fmt::format("wait status {}", wstatus);
  }
  return e;
}

std::string selfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

// Takes the stop and hang-up signals (blocked in every thread since the start of main) and
// puts each into its channel, which has room for one.
class SignalWatcher {
 public:
  SignalWatcher(Chan<int> stop, Chan<int> restart)
      : thread_([stop, restart](std::stop_token st) {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGHUP);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          const timespec tick{0, 100'000'000};
          while (!st.stop_requested()) {
            int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig == SIGHUP) {
              (void)restart.TrySend(sig);
            } else if (sig == SIGINT || sig == SIGTERM) {
              (void)stop.TrySend(sig);
            }
          }
        }) {}
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

// One running child: its copiers and the waiter, which reaps the child only after both
// copiers have seen the end of their streams and then hands the exit over.
struct Child {
  pid_t pid = -1;
  Chan<ChildExit> exit;  // rendezvous
  std::jthread waiter;
};

class Monitor {
 public:
  explicit Monitor(const RuntimeOptions& options) : options_(options) {}

  int Run() {
    // 1-2
    setEnv("QMNORESTART", "yes");
    setEnv("QMMONITORED", "yes");
    l.SetPrefix("[monitor] ");
    // The monitor carries on when its console goes away; its children get the default back.
    ::signal(SIGPIPE, SIG_IGN);

    // 3
    std::unique_ptr<AutoclosedFile> logFile;
    if (options_.logFile != "-") {
      logFile = std::make_unique<AutoclosedFile>(options_.logFile, kLogCloseDelay, kLogMaxOpenTime);
      l.Infof("Log output saved to file \"%s\"", options_.logFile);
    }
    Destination dst(STDOUT_FILENO, logFile.get());

    // 4: the executable is resolved once, so every restart runs the same file whatever
    // happens to PATH or to the name the user typed.
    exe_ = selfExecutable();
    if (exe_.empty()) l.Fatalln("Cannot find own executable:", std::strerror(errno));
    args_ = readCommandLine();

    // 5
    Chan<int> stopSignals(1), restartSignals(1);
    SignalWatcher watcher(stopSignals, restartSignals);

    OutputCopier copier([] { return timestampedLoc("panicLog"); }, l);
    RestartHistory history;
    for (;;) {
      Clock::Duration elapsed{};
      if (!history.Admit(std::chrono::steady_clock::now(), &elapsed)) {
        l.Warnf("%d restarts in %v; not retrying further", int(RestartHistory::kStarts), elapsed);
        watcher.Stop();
        return 1;
      }
      if (copier.TakeIllegalInstruction()) setEnv("QMHASHING", "standard");

      Child child = startChild(copier, dst);
      ChildExit result;
      std::optional<int> stopSig, restartSig;
      Select({
          Recv(stopSignals, [&](std::optional<int> s) { stopSig = s; }),
          Recv(restartSignals, [&](std::optional<int> s) { restartSig = s; }),
          Recv(child.exit,
               [&](std::optional<ChildExit> e) {
                 if (e) result = std::move(*e);
               }),
      });
      const auto exitOnStop = [&](int sig) {
        l.Infof("Signal %d received; exiting", sig);
        stopChild(child, sig);
        watcher.Stop();
        return 0;
      };
      if (stopSig) return exitOnStop(*stopSig);
      if (restartSig) {
        l.Infof("Signal %d received; restarting", *restartSig);
        (void)::kill(child.pid, SIGHUP);
        // A child that stays up must not leave the stop signals unanswered.
        stopSig.reset();
        Select({
            Recv(stopSignals, [&](std::optional<int> s) { stopSig = s; }),
            Recv(child.exit,
                 [&](std::optional<ChildExit> e) {
                   if (e) result = std::move(*e);
                 }),
        });
        if (stopSig) return exitOnStop(*stopSig);
        child.waiter.join();
      } else {
        child.waiter.join();
        if (result.clean) {
          watcher.Stop();
          return 0;
        }
        if (result.status == 4) {
          l.Infoln("Restarting monitor...");
          setEnv("QMNORESTART", "");
          watcher.Stop();
          if (logFile) (void)logFile->Close();
          Error err = restartMonitor();
          l.Warnln("Restart:", err.message());
          return 0;
        }
      }
      l.Infoln("Quillmere exited:", result.text);
      std::this_thread::sleep_for(kRestartPause);
    }
  }

 private:
  static std::vector<std::string> readCommandLine() {
    std::vector<std::string> args;
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) return args;
    std::string cur;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c == '\0') {
        args.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += char(c);
      }
    }
    std::fclose(f);
    return args;
  }

  std::vector<char*> argv() {
    std::vector<char*> out;
    for (auto& a : args_) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
  }

  Child startChild(OutputCopier& copier, osutil::Writer& dst) {
    int errPipe[2], outPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) l.Fatalln("stderr:", std::strerror(errno));
    util::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
    if (::pipe2(outPipe, O_CLOEXEC) != 0) l.Fatalln("stdout:", std::strerror(errno));
    util::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);

    l.Infoln("Starting quillmere");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outWrite.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, errWrite.Get(), STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto args = argv();
    Child child;
    int rc = posix_spawn(&child.pid, exe_.c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) l.Fatalln(Error::PathError("fork/exec", exe_, rc).message());
    errWrite.Reset();
    outWrite.Reset();

    setEnv("QMRESTART", "yes");
    copier.Reset();

    child.waiter = std::jthread([&copier, &dst, pid = child.pid, exitCh = child.exit,
                                 e = std::move(errRead), o = std::move(outRead)]() mutable {
      {
        std::jthread errCopier([&] { copier.CopyStderr(e.Get(), dst); });
        std::jthread outCopier([&] { copier.CopyStdout(o.Get(), dst); });
      }
      int wstatus = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &wstatus, 0);
      } while (r < 0 && errno == EINTR);
      ChildExit result = r == pid
                             ? describeWait(wstatus)
                             : ChildExit{false, -1, std::string("wait: ") + std::strerror(errno)};
      exitCh.Send(std::move(result));
    });
    return child;
  }

  // Passes the stop signal on, gives the child time to end, then kills it.
  static void stopChild(Child& child, int sig) {
    (void)::kill(child.pid, sig);
    bool exited = false;
    Select({
        Recv(child.exit, [&](std::optional<ChildExit>) { exited = true; }),
        Timeout(kStopGrace),
    });
    if (!exited) {
      (void)::kill(child.pid, SIGKILL);
      (void)child.exit.Recv();
    }
    child.waiter.join();
  }

  // Becomes a fresh monitor of the same executable and command line, keeping the process ID
  // (a service manager watching it sees no exit). Returns only on failure.
  Error restartMonitor() {
    std::fflush(stdout);
    auto args = argv();
    ::execv(exe_.c_str(), args.data());
    return Error::PathError("exec", exe_, errno);
  }

  const RuntimeOptions& options_;
  std::string exe_;
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<osutil::Writer> newDestination(int consoleFd, osutil::Writer* logFile) {
  return std::make_unique<Destination>(consoleFd, logFile);
}

int monitorMain(const RuntimeOptions& options) {
  Monitor m(options);
  return m.Run();
}

// ---- AutoclosedFile ----

AutoclosedFile::AutoclosedFile(std::string name, Clock::Duration closeDelay,
                               Clock::Duration maxOpenTime, Clock& clock)
    : name_(std::move(name)),
      closeDelay_(closeDelay),
      maxOpenTime_(maxOpenTime),
      clock_(clock),
      mut_(sync::NewMutex()),
      closeTimer_(std::chrono::minutes(1), clock) {
  closer_ = std::jthread([this] { closerLoop(); });
}

AutoclosedFile::~AutoclosedFile() {
  if (!closeCalled_) (void)Close();
}

std::pair<size_t, Error> AutoclosedFile::Write(std::span<const uint8_t> data) {
  sync::MutexLock lock(*mut_);
  if (Error err = ensureOpen()) return {0, err};
  if (clock_.Now() - opened_ < maxOpenTime_) closeTimer_.Reset(closeDelay_);
  Error err = writeAll(fd_.Get(), asText(data));
  return {err ? 0 : data.size(), err};
}

Error AutoclosedFile::ensureOpen() {
  if (fd_) return {};
  // The log holds device and file names: only the owner may read it.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (everOpened_ ? O_APPEND : O_TRUNC);
  int fd = ::open(name_.c_str(), flags, 0600);
  if (fd < 0) return Error::PathError("open", name_, errno);
  // A log left by an older run may be readable by others; this one is not.
  (void)::fchmod(fd, 0600);
  fd_.Reset(fd);
  everOpened_ = true;
  opened_ = clock_.Now();
  return {};
}

void AutoclosedFile::closerLoop() {
  for (bool done = false; !done;) {
    Select({
        Recv(closeTimer_.C(),
             [&](std::optional<Clock::TimePoint>) {
               sync::MutexLock lock(*mut_);
               (void)fd_.Close();
             }),
        Recv(closed_, [&](std::optional<std::monostate>) { done = true; }),
    });
  }
}

Error AutoclosedFile::Close() {
  closeCalled_ = true;
  closeTimer_.Stop();
  closed_.Close();
  if (closer_.joinable()) closer_.join();
  sync::MutexLock lock(*mut_);
  if (fd_.Get() >= 0 && fd_.Close() != 0) return Error::PathError("close", name_, errno);
  return {};
}

bool AutoclosedFile::IsOpen() const {
  sync::MutexLock lock(*mut_);
  return bool(fd_);
}

// ---- OutputCopier ----

OutputCopier::OutputCopier(std::function<std::string()> panicPath, logger::Logger log)
    : panicPath_(std::move(panicPath)), log_(std::move(log)), stdoutMut_(sync::NewMutex()) {}

void OutputCopier::Reset() {
  sync::MutexLock lock(*stdoutMut_);
  stdoutFirstLines_.clear();
  stdoutFirstLines_.reserve(kFirstLines);
  stdoutLastLines_.assign(kLastLines, std::string());
  lastNext_ = 0;
  lastCount_ = 0;
}

void OutputCopier::CopyStdout(int fd, osutil::Writer& dst) {
  LineReader in(fd);
  std::vector<std::string_view> lines;
  while (in.Fill()) {
    lines.clear();
    while (auto line = in.Next()) lines.push_back(*line);
    if (lines.empty()) continue;
    {
      sync::MutexLock lock(*stdoutMut_);
      if (stdoutLastLines_.size() != kLastLines) stdoutLastLines_.assign(kLastLines, {});
      size_t i = 0;
      while (i < lines.size() && stdoutFirstLines_.size() < kFirstLines)
        stdoutFirstLines_.emplace_back(lines[i++]);
      // Of the rest only the newest kLastLines can survive in the ring.
      if (lines.size() - i > kLastLines) i = lines.size() - kLastLines;
      for (; i < lines.size(); i++) {
        stdoutLastLines_[lastNext_].assign(lines[i]);
        lastNext_ = (lastNext_ + 1) % kLastLines;
        if (lastCount_ < kLastLines) lastCount_++;
      }
    }
    // The complete lines of one read go out in one write: whole lines, far fewer calls.
    const char* begin = lines.front().data();
    const char* end = lines.back().data() + lines.back().size();
    (void)dst.Write(std::string_view(begin, size_t(end - begin)));
  }
}

std::vector<std::string> OutputCopier::lastLinesLocked() const {
  std::vector<std::string> out;
  out.reserve(lastCount_);
  size_t first = (lastNext_ + kLastLines - lastCount_) % kLastLines;
  for (size_t k = 0; k < lastCount_; k++) out.push_back(stdoutLastLines_[(first + k) % kLastLines]);
  return out;
}

void OutputCopier::CopyStderr(int fd, osutil::Writer& dst) {
  LineReader in(fd);
  util::UniqueFd panicFd;
  bool draining = false;
  while (in.Fill()) {
    if (draining) {
      while (in.Next()) {
      }
      continue;
    }
    std::string_view block;
    auto flush = [&] {
      if (!block.empty()) (void)dst.Write(block);
      block = {};
    };
    while (auto next = in.Next()) {
      std::string_view line = *next;
      if (panicFd) {
        (void)writeAll(panicFd.Get(), line);
        continue;
      }
      block = block.empty() ? line : std::string_view(block.data(), block.size() + line.size());
      if (line.find("SIGILL") != std::string_view::npos) {
        flush();
        log_.Warnln(illegalInstructionNotice());
        illegalInstruction_ = true;
        // Keep reading: a child that goes on writing must not block on a full pipe.
        draining = true;
        while (in.Next()) {
        }
        break;
      }
      if (line.starts_with("panic:") || line.starts_with("fatal error:")) {
        flush();
        std::string path = panicPath_();
        int pfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (pfd < 0) {
          log_.Warnln("Create panic log:", Error::PathError("open", path, errno).message());
          continue;
        }
        panicFd.Reset(pfd);
        log_.Warnf("Panic detected, writing to \"%s\"", path);
        log_.Warnln("Please check for existing issues with similar panic message at " +
                    kIssueTrackerURL);
        log_.Warnln(
            "If no issue with similar panic message exists, please create a new issue with the "
            "panic log attached");
        std::string head;
        {
          sync::MutexLock lock(*stdoutMut_);
          for (const auto& s : stdoutFirstLines_) head += s;
          head += "...\n";
          for (const auto& s : lastLinesLocked()) head += s;
        }
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        head += "Panic at " + FormatRFC3339Nano(now) + "\n";
        (void)writeAll(panicFd.Get(), head);
        (void)writeAll(panicFd.Get(), line);
      }
    }
    flush();
  }
}

std::vector<std::string> OutputCopier::FirstLines() const {
  sync::MutexLock lock(*stdoutMut_);
  return stdoutFirstLines_;
}

std::vector<std::string> OutputCopier::LastLines() const {
  sync::MutexLock lock(*stdoutMut_);
  return lastLinesLocked();
}

std::string illegalInstructionNotice() {
  constexpr size_t kWidth = 79;
  const std::string stars(kWidth, '*');
  auto framed = [&](std::string_view text) {
    std::string line = "* ";
    line += text;
    line.resize(kWidth - 2, ' ');
    return line + " *\n";
  };
  std::string out = "\n" + stars + "\n";
  out += framed("Crash due to illegal instruction detected. This is most likely due to a CPU");
  out += framed("incompatibility with the high performance hashing package. Switching to the");
  out += framed("standard hashing package instead. Please report this issue at:");
  out += framed("");
  out += framed(kIssueTrackerURL);
  out += framed("");
  out += framed("Include the details of your CPU.");
  out += stars;
  return out;
}

// ---- RestartHistory ----

bool RestartHistory::Admit(Clock::TimePoint now, Clock::Duration* elapsed) {
  if (starts_[0] && now - *starts_[0] < kWindow) {
    *elapsed = now - *starts_[0];
    return false;
  }
  for (size_t i = 0; i + 1 < kStarts; i++) starts_[i] = starts_[i + 1];
  starts_[kStarts - 1] = now;
  return true;
}

}  // namespace qm::cmd
