/*
 * Tests the file helpers, the temporary directory and the scoped service runner against real files
 * and threads. The service tests use small services that record their calls, so a test can tell
 * whether the runner stopped and joined them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "testing/files.h"
#include "testing/served.h"
#include "testing/tempdir.h"

namespace qm::testing {
namespace {

TEST(TempDir, RemovesReadOnlyTreesButNotLinkTargets) {
  // Lives outside the inner scope, so it must survive the removal of a tree that links to it.
  TempDir outside;
  WriteFile(outside / "keep", "kept");
  ::chmod(outside.path().c_str(), 0500);  // a followed link would fail to empty it

  std::string path;
  {
    TempDir dir("qmtesting");
    path = dir.path();
    EXPECT_NE(path.find("/qmtesting."), std::string::npos);
    ASSERT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::create_directories(dir / "a/b");
    WriteFile(dir / "a/b/f", "x");
    ::chmod(dir.Join("a/b").c_str(), 0500);
    ::chmod(dir.Join("a").c_str(), 0);
    // Removal must delete this link itself and leave the directory behind it alone.
    std::filesystem::create_directory_symlink(outside.path(), dir / "link");
  }
  EXPECT_FALSE(Exists(path));
  ::chmod(outside.path().c_str(), 0700);
  EXPECT_EQ(ReadFile(outside / "keep"), "kept");
  EXPECT_EQ(ModeOf(outside.path()), 0700u);
}

TEST(Files, ReportMissingFiles) {
  TempDir dir;
  EXPECT_FALSE(Exists(dir / "none"));
  EXPECT_EQ(ModeOf(dir / "none"), 0u);
  EXPECT_THROW(ReadFile(dir / "none"), std::runtime_error);
  // Parent directories are not created, so the open fails.
  EXPECT_THROW(WriteFile(dir / "no/such/dir", "x"), std::runtime_error);
  ::symlink("nowhere", (dir / "dangling").c_str());
  EXPECT_TRUE(Exists(dir / "dangling"));
}

// Serves until stopped; records what happened.
class Blocking : public Service {
 public:
  void Serve() override {
    std::unique_lock l(mu_);
    serving_ = true;
    cv_.notify_all();
    // stop_ stays set, so a Stop that arrives before Serve makes Serve return at once instead of
    // waiting forever.
    cv_.wait(l, [&] { return stop_; });
    serving_ = false;
  }
  void Stop() override {
    std::lock_guard l(mu_);
    stop_ = true;
    stops_++;
    cv_.notify_all();
  }
  bool WaitServing() {
    std::unique_lock l(mu_);
    // Bounded, so a service that never starts fails the test instead of hanging it.
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return serving_; });
  }
  bool serving() {
    std::lock_guard l(mu_);
    return serving_;
  }
  int stops() {
    std::lock_guard l(mu_);
    return stops_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false, stop_ = false;
  int stops_ = 0;
};

TEST(Served, ServesForTheScopeAndStopsOnce) {
  auto svc = std::make_shared<Blocking>();
  {
    Served served(svc);
    ASSERT_TRUE(served->WaitServing());
    EXPECT_EQ(svc->stops(), 0);
  }
  EXPECT_FALSE(svc->serving());  // Serve returned before the scope ended
  EXPECT_EQ(svc->stops(), 1);

  auto again = std::make_shared<Blocking>();
  Served served(again);
  ASSERT_TRUE(again->WaitServing());
  // Joins the thread, so the destructor later finds nothing to do.
  served.Stop();
  EXPECT_FALSE(again->serving());
  served.Stop();  // a second stop neither blocks nor stops again
  EXPECT_EQ(again->stops(), 1);
}

TEST(Served, ServiceThatEndsByItself) {
  struct Once : Service {
    std::atomic<int> runs{0};
    void Serve() override { runs++; }
    void Stop() override {}
  };
  // Serve may return before the scope ends, but the thread still has to be joined. That join also
  // guarantees that runs is final when it is checked.
  auto svc = std::make_shared<Once>();
  { Served served(svc); }
  EXPECT_EQ(svc->runs, 1);
}

}  // namespace
}  // namespace qm::testing
