#include "fs/fileinfo.h"

#include <limits>

namespace qm::fs {

Time TimeFromTimespec(const struct timespec& ts) {
  // Nanoseconds since 1970 in 64 bits reach about the years 1678 to 2262; a file time beyond
  // them (filesystems store later ones) is reported as the nearest end instead of wrapping.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (ts.tv_sec > kMaxSec) return Time::max();
  if (ts.tv_sec < -kMaxSec) return Time::min();
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

struct timespec TimespecFromTime(Time t) {
  auto ns = t.time_since_epoch().count();
  struct timespec ts;
  ts.tv_sec = ns / 1000000000;
  ts.tv_nsec = ns % 1000000000;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

FileInfo::FileInfo(std::string name, const struct stat& st)
    : name_(std::move(name)), st_(st), mod_time_(TimeFromTimespec(st.st_mtim)) {}

FileInfo FileInfo::WithModTime(Time t) const {
  FileInfo copy = *this;
  copy.mod_time_ = t;
  return copy;
}

}  // namespace qm::fs
