#include "db/counts.h"

#include <algorithm>

#include "db/internal/util.h"
#include "util/format.h"

namespace qm::db {
using internal::l;

std::string Counts::String() const {
  return Sprintf("{Files:%d Directories:%d Symlinks:%d Deleted:%d Bytes:%d}", Files, Directories,
                 Symlinks, Deleted, Bytes);
}

// sizeTracker

void sizeTracker::move(ClassKind kind, int64_t size, int sign, std::string_view name) {
  sync::MutexLock lock(*mut_);
  int64_t* count = kind == kDeleted     ? &counts_.Deleted
                   : kind == kDirectory ? &counts_.Directories
                   : kind == kSymlink   ? &counts_.Symlinks
                                        : &counts_.Files;
  if (sign > 0) {
    ++*count;
    counts_.Bytes += size;
    return;
  }
  if (*count <= 0) {
    // The record was never counted: the counts drifted from the stored lists. The next file
    // set rebuilds them; until then nothing is reported below zero.
    l().Debugf("size tracker: removing uncounted %q from %v", name, counts_);
    return;
  }
  --*count;
  counts_.Bytes = std::max<int64_t>(counts_.Bytes - size, 0);
}

Counts sizeTracker::Size() const {
  sync::MutexLock lock(*mut_);
  return counts_;
}

}  // namespace qm::db
