#include "versioner/external.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "versioner/internal.h"

extern char** environ;

namespace qm::versioner {

using internal::l;

namespace {

// The daemon's environment without the GUI credentials, which the program has no use for.
std::vector<std::string> ProgramEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    if (entry.starts_with("QMGUIAUTH=") || entry.starts_with("QMGUIAPIKEY=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

// Runs the program with args and waits for it; a start failure or an unsuccessful end is an
// error in the text forms "fork/exec <prog>: <reason>", "exit status N", "signal: <name>".
Error RunProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> env = ProgramEnvironment();
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input, output and error are not connected.
  for (int fd = 0; fd <= 2; fd++) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, whatever the daemon
  // itself has blocked or ignored.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawnp searches PATH only for a name without "/", as execvp does.
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Error::FromErrno(rc, Sprintf("fork/exec %s: %s", program, ::strerror(rc)));
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      return Error::FromErrno(e, Sprintf("wait: %s", ::strerror(e)));
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
  return Errorf("wait status %d", status);
}

}  // namespace

External::External(std::string folder_path, std::string command)
    : command_(std::move(command)), folder_path_(internal::TrimSlashes(std::move(folder_path))) {}

std::string External::GoString() const {
  return Sprintf("&versioner.External{command:%s, folderPath:%s}", internal::GoQuote(command_),
                 internal::GoQuote(folder_path_));
}

std::shared_ptr<External> NewExternal(const std::string& /*folder_id*/,
                                      const std::string& folder_path, const Params& params) {
  std::string command;
  if (auto it = params.find("command"); it != params.end()) command = it->second;
  auto v = std::make_shared<External>(folder_path, command);
  l().Debugf("instantiated %s", v->GoString());
  return v;
}

Error External::Archive(const std::string& path) {
  auto rel = internal::RelativePath(folder_path_, path);
  if (!rel) return rel.error();
  auto root = fs::OpenRoot(folder_path_);
  if (!root) return root.error();

  auto info = internal::StatForArchive(*root, *rel, path);
  if (!info) return info.error();
  if (!info->has_value()) return {};

  l().Debugln("archiving", Quote(path));
  if (command_.empty()) {
    return Error("Versioner: command is empty, please enter a valid command");
  }
  if (auto err = RunProgram(command_, {folder_path_, *rel})) return err;

  auto after = root->Lstat(*rel);
  if (!after && IsNotExist(after.error())) return {};
  return Error("Versioner: file was not removed by external script");
}

}  // namespace qm::versioner
