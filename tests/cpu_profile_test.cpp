// The CPU profile that QMCPUPROFILE asks the daemon for: written to the working directory
// from start-up to exit, and fatal when it cannot be created.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_process.h"

namespace qm::clitest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class CPUProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-cpuprof-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    work_ = root_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    PrepareHome(home_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The daemon with QMCPUPROFILE set, in dir as its working directory. The shell execs the
  // program, so the process ID is the daemon's. removeDir takes the directory away once the
  // daemon is in it: nothing can be created there any more, whoever runs the test.
  std::unique_ptr<Process> Start(const fs::path& dir, bool removeDir = false) {
    std::string script = removeDir ? R"(cd "$1" && rmdir "$1" && shift && exec "$0" "$@")"
                                   : R"(cd "$1" && shift && exec "$0" "$@")";
    return std::make_unique<Process>(
        std::vector<std::string>{"-c", script, QM_BINARY, dir.string(), "-no-restart", "-verbose",
                                 "-home", home_.string()},
        std::map<std::string, std::string>{{"HOME", home_.string()}, {"QMCPUPROFILE", "1"}},
        "/bin/sh");
  }

  fs::path root_, home_, work_;
};

TEST_F(CPUProfile, WrittenToTheWorkingDirectoryFromStartUpToExit) {
  auto d = Start(work_);
  const fs::path profile = work_ / ("cpu-" + std::to_string(d->pid()) + ".pprof");
  ASSERT_TRUE(d->WaitFor("Startup complete", 120s)) << d->Stdout() << d->Stderr();
  EXPECT_TRUE(fs::exists(profile));
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(), 0) << d->Stdout() << d->Stderr();
  EXPECT_THAT(d->Stdout(), HasSubstr("Exiting"));
  ASSERT_TRUE(fs::exists(profile));
  // The profiler's header alone is several words; an unflushed profile stays empty.
  EXPECT_GT(fs::file_size(profile), 0u);
  // Nothing else was written beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(work_)) files++;
  EXPECT_EQ(files, 1u);
}

TEST_F(CPUProfile, AFileThatCannotBeCreatedEndsTheProcessWithTheError) {
  const fs::path gone = root_ / "gone";
  fs::create_directories(gone);
  auto d = Start(gone, /*removeDir=*/true);
  EXPECT_EQ(d->Wait(120s), 1) << d->Stdout() << d->Stderr();
  const std::string name = "cpu-" + std::to_string(d->pid()) + ".pprof";
  EXPECT_THAT(d->Stdout() + d->Stderr(), HasSubstr("open " + name + ": no such file or directory"));
  EXPECT_THAT(d->Stdout(), ::testing::Not(HasSubstr("Startup complete")));
}

}  // namespace
}  // namespace qm::clitest
