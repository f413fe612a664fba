// Counts of a folder's records: files, directories, links, deletions and bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sync/annotations.h"
#include "sync/sync.h"

namespace qm::db {

// Counts of a set of file records.
struct Counts {
  int64_t Files = 0;
  int64_t Directories = 0;
  int64_t Symlinks = 0;
  int64_t Deleted = 0;
  int64_t Bytes = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
  std::string String() const;
};

// Counts of file records kept as records are added and removed; safe for concurrent use.
// A removal that would take a count below zero (counts drifted from the stored lists) stops
// that count at zero.
class sizeTracker {
 public:
  // f is a protocol::FileInfo, a FileInfoTruncated or a FileIntf; invalid records count nowhere.
  template <typename F>
  void addFile(const F& f) {
    if (!f.IsInvalid()) move(Class(f), f.FileSize(), +1, f.FileName());
  }
  template <typename F>
  void removeFile(const F& f) {
    if (!f.IsInvalid()) move(Class(f), f.FileSize(), -1, f.FileName());
  }
  Counts Size() const;

 private:
  enum ClassKind { kDeleted, kDirectory, kSymlink, kFile };
  template <typename F>
  static ClassKind Class(const F& f) {
    if (f.IsDeleted()) return kDeleted;
    if (f.IsDirectory()) return kDirectory;
    if (f.IsSymlink()) return kSymlink;
    return kFile;
  }
  void move(ClassKind kind, int64_t size, int sign, std::string_view name);

  std::unique_ptr<sync::Mutex> mut_ = sync::NewMutex();
  Counts counts_ GUARDED_BY(*mut_);
};

}  // namespace qm::db
