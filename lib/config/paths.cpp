/*
 * Turns a configured folder path into an absolute, cleaned one and passes directory flushes on to
 * osutil.
 */
#include "config/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "osutil/osutil.h"

namespace qm::config::detail {

std::string JoinPath(std::string_view dir, std::string_view name) {
  // An empty dir adds no separator, so a relative name stays relative instead of turning into
  // "/name".
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string CleanedFolderPath(std::string_view raw) {
  if (raw.empty()) return {};
  std::string path(raw);
  if (auto expanded = osutil::ExpandTilde(path)) path = *expanded;
  if (path.front() != '/') {
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size()) == nullptr) return path;
    // buf.data() ends at getcwd's terminating zero, so the rest of the buffer stays out.
    path = JoinPath(buf.data(), path);
  }
  return osutil::Clean(path);
}

Error SyncDir(const std::string& dir) { return osutil::SyncDir(dir); }

}  // namespace qm::config::detail
