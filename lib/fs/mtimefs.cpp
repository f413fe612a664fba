#include "fs/mtimefs.h"

#include <time.h>

namespace qm::fs {

namespace {

// Seconds from 0001-01-01 to 1970-01-01, both UTC.
constexpr int64_t kUnixToInternal = 62135596800;

struct MtimeRecord {
  Time real;
  Time wanted;
};

std::optional<MtimeRecord> DecodeRecord(std::string_view value) {
  // The value is two time forms of equal length, real first.
  size_t half = value.size() / 2;
  auto real = DecodeTime(value.substr(0, half));
  auto wanted = DecodeTime(value.substr(half));
  if (!real || !wanted) return std::nullopt;
  return MtimeRecord{*real, *wanted};
}

}  // namespace

std::string EncodeTime(Time t, std::optional<int> offset_minutes) {
  auto ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  int offset;
  if (offset_minutes) {
    offset = *offset_minutes;
  } else {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&tt, &tm);
    // A zone that is not a whole number of minutes away cannot be stored; the instant is all
    // that is compared, so UTC serves.
    offset = (tm.tm_gmtoff % 60 == 0) ? static_cast<int>(tm.tm_gmtoff / 60) : -1;
  }
  uint64_t s = static_cast<uint64_t>(sec + kUnixToInternal);
  uint32_t n = static_cast<uint32_t>(nsec);
  uint16_t o = static_cast<uint16_t>(static_cast<int16_t>(offset));
  std::string b(15, '\0');
  b[0] = 1;
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) b[9 + i] = static_cast<char>(n >> (24 - 8 * i));
  b[13] = static_cast<char>(o >> 8);
  b[14] = static_cast<char>(o);
  return b;
}

std::optional<Time> DecodeTime(std::string_view b) {
  if (b.size() != 15 || b[0] != 1) return std::nullopt;
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = (s << 8) | static_cast<uint8_t>(b[1 + i]);
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(b[9 + i]);
  if (n > 999999999) return std::nullopt;
  int64_t sec = static_cast<int64_t>(s) - kUnixToInternal;
  // Instants beyond what nanoseconds since 1970 hold in 64 bits (about 292 years) are no
  // file time we could compare with.
  constexpr int64_t kMaxSec = INT64_MAX / 1000000000 - 1;
  if (sec > kMaxSec || sec < -kMaxSec) return std::nullopt;
  return Time(std::chrono::nanoseconds(sec * 1000000000 + static_cast<int64_t>(n)));
}

std::optional<std::string> MemoryDatabase::Bytes(const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

MtimeFS::MtimeFS(std::shared_ptr<Database> db, Root root)
    : db_(std::move(db)), root_(std::move(root)) {}

Error MtimeFS::Chtimes(std::string_view name, Time atime, Time mtime) const {
  ParentCache cache;
  return Chtimes(name, atime, mtime, cache);
}

Error MtimeFS::Chtimes(std::string_view name, Time atime, Time mtime, ParentCache& cache) const {
  // A refused change still gets a record: the file's unchanged time then stands for mtime.
  if (chtimes_) {
    (void)chtimes_(root_, name, atime, mtime);
  } else {
    (void)root_.Chtimes(name, atime, mtime, cache);
  }
  auto info = root_.Lstat(name, cache);
  if (!info) return info.error();
  Record(name, info->ModTime(), mtime);
  return Error();
}

void MtimeFS::Record(std::string_view name, Time actual, Time mtime) const {
  const std::string key = root_.FullPath(name);
  if (actual == mtime) {
    // Most files get the time they were given and never had a record: a read costs far less
    // than a write to the store.
    if (db_->Bytes(key)) db_->Delete(key);
  } else {
    db_->PutBytes(key, EncodeTime(actual) + EncodeTime(mtime));
  }
}

Result<FileInfo> MtimeFS::Lstat(std::string_view name) const {
  auto info = root_.Lstat(name);
  if (!info) return info;
  return Overlay(name, *info);
}

Result<FileInfo> MtimeFS::Lstat(std::string_view name, ParentCache& cache) const {
  auto info = root_.Lstat(name, cache);
  if (!info) return info;
  return Overlay(name, *info);
}

Result<FileInfo> MtimeFS::LstatSeen(std::string_view name, const FileInfo& seen) const {
  return Overlay(name, seen);
}

FileInfo MtimeFS::Overlay(std::string_view name, const FileInfo& info) const {
  auto value = db_->Bytes(root_.FullPath(name));
  if (!value) return info;
  auto rec = DecodeRecord(*value);
  if (rec && rec->real == info.ModTime()) return info.WithModTime(rec->wanted);
  return info;
}

}  // namespace qm::fs
