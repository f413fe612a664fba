// Child processes for the tests that need a second process: the test binary runs itself with
// QM_DB_TEST_CHILD naming the role, and the role runs before the tests would.
#include "db/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "db/set.h"
#include "db/testing.h"

namespace qm::db::testing {
namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// "hold": opens the store, reports "held", and keeps it open until its input ends.
[[noreturn]] void Hold(const std::string& dir) {
  auto db = Open(dir);
  WriteAll(1, db ? "held\n" : "failed\n");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  _exit(0);
}

// "update": rewrites every local record of folder "default" in one Update, reporting "busy"
// once batches have been written; the parent kills it there.
[[noreturn]] void Update(const std::string& dir, int files) {
  auto db = Open(dir);
  if (!db) _exit(2);
  auto set = NewFileSet("default", *db);
  std::vector<protocol::FileInfo> list;
  for (int i = 0; i < files; i++) {
    auto f = File(Sprintf("dir/file%06d", i), Vec({{1, 2}}), 1000 + i);
    f.Blocks.resize(4);
    for (auto& b : f.Blocks) b.Hash.assign(32, uint8_t(i));
    list.push_back(std::move(f));
  }
  std::atomic<bool> done{false};
  std::jthread reporter([&] {
    while (!done && (*db)->Committed() < 650) std::this_thread::yield();
    WriteAll(1, "busy\n");
  });
  if (set->Update(protocol::LocalDeviceID, list)) _exit(4);
  done = true;
  _exit(0);
}

// "churn": rewrites the local records of folder "default" round after round, each round with
// new versions and new blocks (some rounds delete every other file), reporting "busy" once
// batches have been written; the parent kills it at a moment of its choosing.
[[noreturn]] void Churn(const std::string& dir, int files) {
  auto db = Open(dir);
  if (!db) _exit(2);
  auto set = NewFileSet("default", *db);
  std::atomic<bool> reported{false};
  std::jthread reporter([&] {
    while ((*db)->Committed() < 650) std::this_thread::yield();
    WriteAll(1, "busy\n");
    reported = true;
  });
  for (uint64_t round = uint64_t(set->Sequence(protocol::LocalDeviceID)) + 1;; round++) {
    std::vector<protocol::FileInfo> list;
    for (int i = 0; i < files; i++) {
      auto f = File(Sprintf("dir%02d/file%06d", i % 7, i), Vec({{1, round}}), 1000 + i);
      if (round % 3 == 0 && i % 2 == 1) {
        f.Deleted = true;
      } else {
        f.Blocks.resize(2 + (round + uint64_t(i)) % 3);
        for (size_t b = 0; b < f.Blocks.size(); b++) {
          f.Blocks[b].Hash.assign(32, uint8_t(round * 7 + uint64_t(i) + b));
          f.Blocks[b].Hash[0] = uint8_t(i);
          f.Blocks[b].Hash[1] = uint8_t(b % 2);  // a block repeated within the file
        }
      }
      list.push_back(std::move(f));
    }
    if (set->Update(protocol::LocalDeviceID, list)) _exit(4);
  }
}

// Runs at load time of the test binary, before main.
[[maybe_unused]] const bool kChildRole = [] {
  const char* role = std::getenv("QM_DB_TEST_CHILD");
  if (role == nullptr) return false;
  std::string r(role);
  const char* dir = std::getenv("QM_DB_TEST_DIR");
  if (r == "hold") Hold(dir);
  if (r == "update") Update(dir, std::atoi(std::getenv("QM_DB_TEST_FILES")));
  if (r == "churn") Churn(dir, std::atoi(std::getenv("QM_DB_TEST_FILES")));
  _exit(3);
}();

}  // namespace

Child::Child(const std::string& role, const std::string& dir, int files) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setenv("QM_DB_TEST_CHILD", role.c_str(), 1);
    ::setenv("QM_DB_TEST_DIR", dir.c_str(), 1);
    ::setenv("QM_DB_TEST_FILES", std::to_string(files).c_str(), 1);
    ::setenv("LOGGER_DISCARD", "1", 1);
    char* argv[] = {const_cast<char*>("child"), nullptr};
    ::execv("/proc/self/exe", argv);
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

Child::~Child() {
  if (to_child_ >= 0) ::close(to_child_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  ::close(from_child_);
}

std::string Child::ReadLine() {
  std::string line;
  char c;
  while (::read(from_child_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void Child::CloseInput() {
  ::close(to_child_);
  to_child_ = -1;
}

void Child::Kill() { ::kill(pid_, SIGKILL); }

int Child::Wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace qm::db::testing
