#include "util/crash.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "util/panic.h"

namespace qm {

namespace {

constexpr int kMaxFrames = 64;

struct FatalSignal {
  int signo;
  const char* name;
  const char* description;
};

constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV", "segmentation violation"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "abort"},
};

std::atomic<bool> crashing{false};

// Only write(2) from here on: the signal handler may run with the heap or stdio locks held.
void WriteAll(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= size_t(w);
  }
}

void WriteStr(const char* s) { WriteAll(s, strlen(s)); }

void WriteHex(uintptr_t v) {
  char buf[2 + 2 * sizeof v];
  char* p = buf + sizeof buf;
  do {
    *--p = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  WriteAll(p, size_t(buf + sizeof buf - p));
}

void WriteBacktrace() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  WriteStr("\n");
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Ends the process by the default action of signo, so the exit status still tells the
// signal.
[[noreturn]] void DieBy(int signo) {
  signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
  _exit(128 + signo);  // when the signal is ignored or held anyway
}

void OnFatalSignal(int signo, siginfo_t* info, void*) {
  if (crashing.exchange(true)) DieBy(signo);  // a fault while reporting one
  const FatalSignal* sig = nullptr;
  for (const auto& s : kFatalSignals) {
    if (s.signo == signo) sig = &s;
  }
  WriteStr("panic: fatal signal ");
  WriteStr(sig != nullptr ? sig->name : "?");
  WriteStr(": ");
  WriteStr(sig != nullptr ? sig->description : "");
  if (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE) {
    WriteStr(" at address ");
    WriteHex(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr));
  }
  WriteStr("\n");
  WriteBacktrace();
  DieBy(signo);
}

[[noreturn]] void OnTerminate() {
  if (crashing.exchange(true)) DieBy(SIGABRT);
  // Here the heap still works: this is an ordinary call on the failing thread.
  std::string line = "panic: ";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const PanicError& e) {
      line += e.what();
    } catch (const std::exception& e) {
      line += "uncaught exception: ";
      line += e.what();
    } catch (...) {
      line += "uncaught exception of unknown type";
    }
  } else {
    line += "terminate called without an active exception";
  }
  line += "\n";
  WriteAll(line.data(), line.size());
  WriteBacktrace();
  DieBy(SIGABRT);
}

}  // namespace

void InstallCrashHandler() {
  // backtrace() loads its unwinder on first use, which allocates: do that now, not in a
  // signal handler.
  void* warm[1];
  backtrace(warm, 1);

  // A stack overflow faults with no stack left for the handler, so give it one of its own.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);

  for (const auto& s : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(s.signo, &sa, nullptr);
  }
  std::set_terminate(OnTerminate);
}

}  // namespace qm
