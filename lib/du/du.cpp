/*
 * Turns the block counts of one statvfs call into bytes, passing failures on as path errors.
 */
#include "du/du.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

namespace qm::du {

Result<Usage> Get(std::string_view path) {
  std::string p(path);
  // c_str() would end at an embedded NUL and measure a different, shorter path, so such input gets
  // EINVAL.
  if (p.find('\0') != std::string::npos) {
    return Unexpected(Error::PathError("statvfs", p, EINVAL));
  }
  struct statvfs st;
  if (::statvfs(p.c_str(), &st) != 0) return Unexpected(Error::PathError("statvfs", p, errno));
  const int64_t unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  Usage u;
  u.TotalBytes = static_cast<int64_t>(st.f_blocks) * unit;
  u.FreeBytes = static_cast<int64_t>(st.f_bavail) * unit;
  u.AvailBytes = static_cast<int64_t>(st.f_bfree) * unit;
  return u;
}

}  // namespace qm::du
