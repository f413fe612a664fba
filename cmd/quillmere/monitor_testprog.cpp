// A stand-in for the quillmere executable in the monitor's tests. Started by a test it becomes
// the monitor, exactly as quillmere does; the monitor starts it again as its child, which
// then follows the plan in QMFAKE_PLAN instead of running a daemon:
//
//   QMFAKE_HOME  directory of the panic logs and of the "starts" record
//   QMFAKE_LOG   log file of the monitor ("-" for none, the default)
//   QMFAKE_PLAN  one plan per start, separated by "|" (the last repeats); a plan is a list of
//                steps separated by ",":
//                  out:N         N lines "out <i>" on standard output
//                  errn:N        N lines "err <i>" on standard error
//                  err:TEXT      the line TEXT on standard error
//                  bigerr:N      N bytes of 100-byte lines on standard error
//                  partial:TEXT  TEXT without a line end on standard output
//                  ignoreterm    ignore the terminate signal
//                  ignorehup     ignore the hang-up signal
//                  onhup:N       exit with status N on hang-up
//                  sleep:MS      sleep MS milliseconds
//                  wait          sleep until a signal ends the process
//                  crash         fault (the crash handler reports it)
//                  exit:N        exit with status N (the end of a plan exits 0)
//
// Each child first appends "pid=<pid> ppid=<ppid> hashing=<QMHASHING> restart=<QMRESTART>"
// to QMFAKE_HOME/starts.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "monitor.h"
#include "quillmere.h"
#include "util/crash.h"
#include "util/format.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

void writeOut(int fd, const std::string& s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(size_t(n));
  }
}

int childStart(const std::string& home) {
  std::string path = home + "/starts";
  int count = 0;
  {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) count++;
  }
  std::string rec = qm::Sprintf("pid=%d ppid=%d hashing=%s restart=%s\n", int(::getpid()),
                                int(::getppid()), env("QMHASHING"), env("QMRESTART"));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  writeOut(fd, rec);
  ::close(fd);
  return count;
}

int exitOnHup = 0;
void onHup(int) { ::_exit(exitOnHup); }

int runChild() {
  int index = childStart(env("QMFAKE_HOME", "."));
  auto plans = qm::Split(env("QMFAKE_PLAN"), "|");
  std::string plan = plans[std::min(size_t(index), plans.size() - 1)];
  for (const std::string& step : qm::Split(plan, ",")) {
    auto colon = step.find(':');
    std::string verb = step.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "out") {
      for (int i = 1; i <= std::atoi(arg.c_str()); i++) writeOut(1, qm::Sprintf("out %d\n", i));
    } else if (verb == "errn") {
      for (int i = 1; i <= std::atoi(arg.c_str()); i++) writeOut(2, qm::Sprintf("err %d\n", i));
    } else if (verb == "err") {
      writeOut(2, arg + "\n");
    } else if (verb == "bigerr") {
      std::string line(99, 'x');
      line += '\n';
      for (long n = std::atol(arg.c_str()); n > 0; n -= long(line.size())) writeOut(2, line);
    } else if (verb == "partial") {
      writeOut(1, arg);
    } else if (verb == "ignoreterm") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (verb == "ignorehup") {
      ::signal(SIGHUP, SIG_IGN);
    } else if (verb == "onhup") {
      exitOnHup = std::atoi(arg.c_str());
      ::signal(SIGHUP, onHup);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (verb == "wait") {
      for (;;) ::pause();
    } else if (verb == "crash") {
      rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);  // no core file left behind
      ::raise(SIGSEGV);
    } else if (verb == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}

}  // namespace

int main() {
  using namespace qm::cmd;
  qm::InstallCrashHandler();
  const char* noRestart = std::getenv("QMNORESTART");
  if (noRestart != nullptr && *noRestart != '\0') return runChild();

  // The monitor, set up as quillmere's entry point does.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  initBaseDirs();
  baseDirs["config"] = env("QMFAKE_HOME", ".");
  if (auto err = expandLocations()) l.Fatalln(err.message());
  RuntimeOptions options = defaultRuntimeOptions();
  options.logFile = env("QMFAKE_LOG", "-");
  return monitorMain(options);
}
