// Helpers for the versioner tests: files with chosen times, tree listings and a clock that the
// test moves by hand.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/tempdir.h"
#include "testing/wait.h"
#include "versioner/names.h"
#include "versioner/versioner.h"

namespace qm::versioner::testing {

using qm::testing::Eventually;
using qm::testing::Exists;
using qm::testing::ReadFile;
using qm::testing::TempDir;

// A clock that stands still until the test moves it.
class ManualClock {
 public:
  explicit ManualClock(TimePoint start) : ns_(start.time_since_epoch().count()) {}
  TimePoint Now() const { return TimePoint(TimePoint::duration(ns_.load())); }
  void Set(TimePoint t) { ns_ = t.time_since_epoch().count(); }
  void Advance(std::chrono::seconds d) {
    ns_ += std::chrono::duration_cast<TimePoint::duration>(d).count();
  }
  WallClock AsClock() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<TimePoint::duration::rep> ns_;
};

// A fixed local time, so that tags are predictable whatever the zone.
inline TimePoint LocalTime(const char* tag) { return *ParseTimeTag(tag); }

inline void SetMtime(const std::string& path, TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

inline TimePoint Mtime(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Writes a file, making its directories; with a time, that is its modification time.
inline void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  qm::testing::WriteFile(path, content);
}
inline void WriteFile(const std::string& path, std::string_view content, TimePoint mtime) {
  WriteFile(path, content);
  SetMtime(path, mtime);
}

// Every entry beneath dir as a relative path, directories with a trailing "/", sorted.
inline std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (it->is_directory() && !it->is_symlink()) rel += '/';
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qm::versioner::testing
