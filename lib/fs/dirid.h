// Which directory a path or an open root names. A folder directory moved away and replaced by
// another (a restore from a copy, a remount) keeps its path but not its identity, so whoever
// keeps a root open across operations compares the two before relying on it.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "fs/root.h"
#include "util/error.h"

namespace qm::fs {

// A directory's device and inode.
struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

// What path names now: one stat, following links as OpenRoot does.
Result<DirIdentity> IdentityOf(std::string_view path);
// The directory a root holds, whatever its path names meanwhile: one look at the root itself.
Result<DirIdentity> IdentityOf(const Root& root);

}  // namespace qm::fs
