/*
 * Takes device and inode from a fresh stat for a path, and for a root from Lstat of ".", an fstat
 * on the descriptor already held.
 */
#include "fs/dirid.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace qm::fs {

Result<DirIdentity> IdentityOf(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(Error::PathError("stat", p, errno));
  return DirIdentity{st.st_dev, st.st_ino};
}

Result<DirIdentity> IdentityOf(const Root& root) {
  auto info = root.Lstat(".");
  if (!info) return std::unexpected(info.error());
  return DirIdentity{info->Sys().st_dev, info->Sys().st_ino};
}

}  // namespace qm::fs
