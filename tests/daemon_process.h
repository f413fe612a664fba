// Runs the quillmere binary for tests: one-shot runs with their output and exit status, and
// daemons whose output is watched while they run.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/ports.h"

extern char** environ;

namespace qm::clitest {

// The environment of a run: the test's own, with the variables that change the program's
// defaults removed, and overrides on top.
inline std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  static const std::vector<std::string> kDropped = {
      "QMNORESTART", "VUVOZAR", "QMPROFILER", "QMGUIASSETS", "QMCPUPROFILE", "QMRESTART",
      "QMNODEFAULTFOLDER", "QMNOUPGRADE", "QMDEADLOCKTIMEOUT", "QMGUIADDRESS", "QMGUIAPIKEY",
      "LOGGER_DISCARD", "QMMAXPROCS"};
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : kDropped) env.erase(name);
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// A started process with its standard output and error read into one buffer each.
class Process {
 public:
  // binary: another copy of the program to run instead of the one under test.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& binary = QM_BINARY) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    std::vector<std::string> argStore = args;
    argStore.insert(argStore.begin(), binary);
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envStore = Environment(env);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child must not inherit a blocked signal mask from the test.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data()) != 0)
      std::abort();
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
  }
  ~Process() {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Waits for the exit (killing the process after the limit) and returns its exit status, or
  // 128 + the signal that ended it.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (waited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waited_ = true;
    reader_.join();
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

  std::string Stdout() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Stderr() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Waits until the standard output holds text; false after the limit or when the output ends.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || eof_; }) &&
           out_.find(text) != std::string::npos;
  }

 private:
  void Read(int o, int e) {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          open--;
          continue;
        }
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  bool waited_ = false;
  int status_ = -1;
};

struct RunResult {
  int status;
  std::string out, err;
};

inline RunResult RunQuillmere(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
  Process p(args, env);
  int status = p.Wait();
  return {status, p.Stdout(), p.Stderr()};
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline void ReplaceIn(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Makes a home with -generate and turns off everything that would reach beyond loopback:
// port mapping, discovery, relays; the device listens on an ephemeral loopback port.
inline void PrepareHome(const std::filesystem::path& home,
                        const std::string& listen = "tcp://127.0.0.1:0") {
  RunResult r = RunQuillmere({"-generate", home.string()}, {{"HOME", home.string()},
                                                   {"QMNODEFAULTFOLDER", "1"}});
  if (r.status != 0) std::abort();
  std::string xml = ReadFile(home / "config.xml");
  ReplaceIn(xml, "<natEnabled>true</natEnabled>", "<natEnabled>false</natEnabled>");
  ReplaceIn(xml, "<relaysEnabled>true</relaysEnabled>", "<relaysEnabled>false</relaysEnabled>");
  ReplaceIn(xml, "<globalAnnounceEnabled>true</globalAnnounceEnabled>",
            "<globalAnnounceEnabled>false</globalAnnounceEnabled>");
  ReplaceIn(xml, "<localAnnounceEnabled>true</localAnnounceEnabled>",
            "<localAnnounceEnabled>false</localAnnounceEnabled>");
  ReplaceIn(xml, "<startBrowser>true</startBrowser>", "<startBrowser>false</startBrowser>");
  // The GUI on a port of its own, so daemons of tests running side by side do not collide.
  ReplaceIn(xml, "<address>127.0.0.1:8384</address>", "<address>127.0.0.1:0</address>");
  auto open = xml.find("<listenAddress>");
  while (open != std::string::npos) {
    auto close = xml.find("</listenAddress>", open);
    xml.erase(open, close + std::strlen("</listenAddress>") - open);
    open = xml.find("<listenAddress>");
  }
  ReplaceIn(xml, "<options>", "<options>\n        <listenAddress>" + listen + "</listenAddress>");
  WriteFile(home / "config.xml", xml);
}

// The device ID that -generate printed for a home.
inline std::string DeviceIDOf(const std::filesystem::path& home) {
  std::string xml = ReadFile(home / "config.xml");
  auto pos = xml.find("<device id=\"");
  if (pos == std::string::npos) return "";
  return xml.substr(pos + 12, 63);
}

// Adds a device entry with one static address to a home's configuration.
inline void AddDevice(const std::filesystem::path& home, const std::string& id,
                      const std::string& name, const std::string& address) {
  std::string xml = ReadFile(home / "config.xml");
  ReplaceIn(xml, "    <gui ",
            "    <device id=\"" + id + "\" name=\"" + name +
                "\" compression=\"metadata\" introducer=\"false\" "
                "skipIntroductionRemovals=\"false\" introducedBy=\"\">\n        <address>" +
                address + "</address>\n    </device>\n    <gui ");
  WriteFile(home / "config.xml", xml);
}

// Turns the GUI off, so a daemon opens no listener beyond its sync port.
inline void DisableGUI(const std::filesystem::path& home) {
  std::string xml = ReadFile(home / "config.xml");
  ReplaceIn(xml, "<gui enabled=\"true\"", "<gui enabled=\"false\"");
  WriteFile(home / "config.xml", xml);
}

// Adds a send-receive folder at path shared with the devices, rescanned every rescanS
// seconds, to a home's configuration.
inline void AddFolder(const std::filesystem::path& home, const std::string& id,
                      const std::filesystem::path& path, const std::vector<std::string>& devices,
                      int rescanS = 1) {
  std::string folder = "    <folder id=\"" + id + "\" label=\"" + id + "\" path=\"" +
                       path.string() + "\" type=\"readwrite\" rescanIntervalS=\"" +
                       std::to_string(rescanS) +
                       "\" ignorePerms=\"false\" autoNormalize=\"true\">\n";
  for (const auto& d : devices)
    folder += "        <device id=\"" + d + "\" introducedBy=\"\"></device>\n";
  folder += "        <minDiskFreePct>1</minDiskFreePct>\n        <maxConflicts>-1</maxConflicts>\n"
            "    </folder>\n";
  std::string xml = ReadFile(home / "config.xml");
  auto open = xml.find('\n', xml.find("<configuration"));
  if (open == std::string::npos) std::abort();
  xml.insert(open + 1, folder);
  WriteFile(home / "config.xml", xml);
}

// How many times text occurs in s.
inline size_t CountOf(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + text.size()))
    n++;
  return n;
}

// A loopback port nothing is bound to, out of the way of other tests' outgoing connections.
using ::qm::testing::FreeLoopbackPort;

// Two homes made by PrepareHome that know each other as "alpha" (A) and "beta" (B), each at a
// static loopback address, with the GUI off: the device IDs of A and B.
inline std::pair<std::string, std::string> PrepareLinkedHomes(const std::filesystem::path& homeA,
                                                              const std::filesystem::path& homeB) {
  const std::string addrA = "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string addrB = "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  PrepareHome(homeA, addrA);
  PrepareHome(homeB, addrB);
  DisableGUI(homeA);
  DisableGUI(homeB);
  std::pair<std::string, std::string> ids{DeviceIDOf(homeA), DeviceIDOf(homeB)};
  AddDevice(homeA, ids.second, "beta", addrB);
  AddDevice(homeB, ids.first, "alpha", addrA);
  return ids;
}

}  // namespace qm::clitest
