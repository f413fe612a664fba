// Reading and replacing a folder's ignore file.
#include <fcntl.h>

#include "fs/root.h"
#include "model/model.h"
#include "osutil/atomic.h"
#include "osutil/osutil.h"
#include "util/format.h"

namespace qm::model {

namespace {
constexpr size_t kMaxIgnoreLine = 64 * 1024;

// The trimmed lines of an open file; reading stops quietly at an overlong line or a read
// error, keeping the lines before it.
std::vector<std::string> readLines(fs::File& f) {
  std::vector<std::string> lines;
  std::string line;
  std::vector<uint8_t> buf(32 * 1024);
  // Blank lines are kept as empty strings, so an entry's place in the list matches its line in the
  // file.
  auto flush = [&] {
    std::string_view v = line;
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    lines.emplace_back(TrimSpace(v));
    line.clear();
  };
  while (true) {
    auto n = f.Read(buf);
    if (!n || *n == 0) break;
    for (size_t i = 0; i < *n; i++) {
      if (buf[i] == '\n') {
        flush();
        continue;
      }
      // The limit counts raw bytes before trimming: a line of 65536 bytes passes, one more byte
      // ends the reading and drops the partial line.
      if (line.size() == kMaxIgnoreLine) return lines;
      line.push_back(static_cast<char>(buf[i]));
    }
  }
  // A last line without a newline still counts, while a file that ends in a newline gets no extra
  // empty entry.
  if (!line.empty()) flush();
  return lines;
}
}  // namespace

Result<IgnoreLists> Model::GetIgnores(const std::string& folder) const {
  std::optional<config::FolderConfiguration> cfg;
  {
    // The configuration is copied so that the file is read without holding the lock.
    sync::ReadLock lock(*fmut_);
    auto it = folderCfgs_.find(folder);
    if (it != folderCfgs_.end()) cfg = it->second;
  }
  if (!cfg) return Unexpected(Error(Sprintf("Folder %s does not exist", folder)));
  if (!cfg->HasMarker()) return Unexpected(Error(Sprintf("Folder %s stopped", folder)));

  const std::string path = osutil::Join(cfg->Path(), ".qmignore");
  // A link at the ignore file's place is not followed, as the matcher does not follow it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Error err = Error::PathError("open", path, errno);
    // No file is a success with both lists unset, unlike an empty file, which gives an empty list
    // of lines.
    if (IsNotExist(err)) return IgnoreLists{};
    l().Warnln("Loading .qmignore:", err);
    return Unexpected(err);
  }
  fs::File f(fd, path);
  IgnoreLists out;
  out.lines = readLines(f);

  // These are the patterns in force, not those just read: an edited file shows here only after it
  // has been loaded.
  sync::ReadLock lock(*fmut_);
  auto it = folderIgnores_.find(folder);
  out.patterns = it == folderIgnores_.end() ? std::vector<std::string>{} : it->second->Patterns();
  return out;
}

Error Model::SetIgnores(const std::string& folder, const std::vector<std::string>& lines) {
  std::optional<config::FolderConfiguration> cfg;
  {
    sync::ReadLock lock(*fmut_);
    auto it = folderCfgs_.find(folder);
    if (it != folderCfgs_.end()) cfg = it->second;
  }
  if (!cfg) return Error(Sprintf("Folder %s does not exist", folder));

  const std::string path = osutil::Join(cfg->Path(), ".qmignore");
  auto w = osutil::CreateAtomic(path, 0644);
  if (!w) {
    l().Warnln("Saving .qmignore:", w.error());
    return w.error();
  }
  for (const std::string& line : lines) {
    (void)w->Write(line);
    (void)w->Write(std::string_view("\n"));
  }
  if (Error err = w->Close()) {
    l().Warnln("Saving .qmignore:", err);
    return err;
  }
  (void)osutil::HideFile(path);
  // The scan loads the new patterns. When it fails, its error is returned although the new file is
  // already in place.
  return ScanFolder(folder);
}

}  // namespace qm::model
