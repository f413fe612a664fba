// What an lstat reports about one directory entry.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::fs {

// A point in time with nanosecond resolution, as file times carry it.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Converts between Time and the kernel's timespec.
Time TimeFromTimespec(const struct timespec& ts);
struct timespec TimespecFromTime(Time t);

class FileInfo {
 public:
  FileInfo() = default;
  // name is the entry's base name; st the result of the (l)stat call.
  FileInfo(std::string name, const struct stat& st);

  const std::string& Name() const { return name_; }
  int64_t Size() const { return st_.st_size; }
  // The whole st_mode: type bits and permission bits.
  uint32_t Mode() const { return st_.st_mode; }
  // The permission bits (with set-id and sticky bits): st_mode & 07777.
  uint32_t Perm() const { return st_.st_mode & 07777; }
  bool IsDir() const { return S_ISDIR(st_.st_mode); }
  bool IsRegular() const { return S_ISREG(st_.st_mode); }
  bool IsSymlink() const { return S_ISLNK(st_.st_mode); }
  Time ModTime() const { return mod_time_; }
  // The platform's own record, untouched (its st_mtim is the file's real time even when
  // ModTime has been replaced).
  const struct stat& Sys() const { return st_; }

  // A copy reporting t as its modification time; everything else stays the file's own.
  FileInfo WithModTime(Time t) const;

 private:
  std::string name_;
  struct stat st_ {};
  Time mod_time_{};
};

}  // namespace qm::fs
