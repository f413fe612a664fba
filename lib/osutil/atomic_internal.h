// The system calls of the atomic writer, replaceable so tests can make each step fail.
#pragma once

#include <sys/types.h>

namespace qm::osutil::internal {

struct AtomicOps {
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};

// The calls in use; tests replace members and restore DefaultAtomicOps() afterwards.
AtomicOps& CurrentAtomicOps();
AtomicOps DefaultAtomicOps();

}  // namespace qm::osutil::internal
