#include "config/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "osutil/osutil.h"

namespace qm::config::detail {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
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
    path = JoinPath(buf.data(), path);
  }
  return CleanPath(path);
}

Error SyncDir(const std::string& dir) { return osutil::SyncDir(dir); }

}  // namespace qm::config::detail
