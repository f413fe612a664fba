// Running system tools from tests that build their own network namespaces.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace qm::testing {

// Runs a command without a shell and waits for it: "" on success, else what failed.
inline std::string RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return "cannot run " + args[0];
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::string cmd;
  for (auto& a : args) cmd += a + " ";
  return "failed: " + cmd;
}

// Runs the commands in order up to the first that fails: "" or what failed.
inline std::string RunTools(const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& c : cmds) {
    if (auto e = RunTool(c); !e.empty()) return e;
  }
  return "";
}

// Makes IPv6 addresses usable at once in the current network namespace, without duplicate
// address detection.
inline void DisableIPv6DAD() {
  for (const char* f : {"/proc/sys/net/ipv6/conf/all/accept_dad",
                        "/proc/sys/net/ipv6/conf/default/accept_dad"}) {
    std::ofstream(f) << "0\n";
  }
}

}  // namespace qm::testing
