#include "versioner/internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "osutil/osutil.h"
#include "util/format.h"
#include "versioner/names.h"

namespace qm::versioner::internal {

const logger::Logger& l() {
  static const logger::Logger fl = logger::NewPackageFacility("versioner", "File versioning");
  return fl;
}
namespace {
// Registered when the program starts, so the facility is listed (and its switch set) from the
// beginning rather than at first use.
[[maybe_unused]] const bool kFacilityRegistered = (l(), true);
}  // namespace

std::optional<int> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Result<std::string> RelativePath(std::string_view folder, std::string_view path) {
  std::string base(folder);
  if (base.empty() || base.back() != '/') base += '/';
  if (path.size() <= base.size() || path.substr(0, base.size()) != base) {
    return Unexpected(Errorf("%q is not inside the folder %q", path, folder));
  }
  std::string rel(path.substr(base.size()));
  if (auto err = fs::CheckName(rel)) return Unexpected(err);
  return rel;
}

std::string JoinName(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  if (name.empty() || name == ".") return std::string(dir);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

std::string_view DirName(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

std::string_view BaseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (name.empty() || name == ".") return std::string(dir);
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

// The directory that holds name, opened beneath root. A name at the top is in the root
// itself, which is opened by its path as the root was.
Result<fs::File> OpenParent(const fs::Root& root, std::string_view name) {
  std::string dir(DirName(name));
  if (!dir.empty()) return root.OpenFile(dir, O_RDONLY | O_DIRECTORY);
  int fd = ::open(root.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::PathError("open", root.Path(), errno));
  return fs::File(fd, root.Path());
}

}  // namespace

Error MoveFile(const fs::Root& from, std::string_view from_name, const fs::Root& to,
               std::string_view to_name) {
  if (from.Path() == to.Path()) return from.TryRename(from_name, to_name);
  // The two parent directories are resolved beneath their roots; the rename itself is then
  // one call on their descriptors, so nothing on either path can be swapped for a link.
  auto src = OpenParent(from, from_name);
  if (!src) return Wrap("rename", src.error());
  auto dst = OpenParent(to, to_name);
  if (!dst) return Wrap("rename", dst.error());
  std::string src_base(BaseName(from_name)), dst_base(BaseName(to_name));
  std::lock_guard lock(fs::RenameLock());
  if (::renameat(src->fd(), src_base.c_str(), dst->fd(), dst_base.c_str()) != 0) {
    int e = errno;
    return Error::FromErrno(e, Sprintf("rename %s %s: %s", JoinPath(from.Path(), from_name),
                                       JoinPath(to.Path(), to_name), std::strerror(e)));
  }
  return {};
}

bool MatchesTagged(std::string_view name, std::string_view stem, std::string_view ext) {
  constexpr size_t kTagLen = 15;
  if (name.size() != stem.size() + 1 + kTagLen + ext.size()) return false;
  if (name.substr(0, stem.size()) != stem || name[stem.size()] != '~') return false;
  if (name.substr(name.size() - ext.size()) != ext) return false;
  std::string_view tag = name.substr(stem.size() + 1, kTagLen);
  for (size_t i = 0; i < kTagLen; i++) {
    bool ok = i == 8 ? tag[i] == '-' : (tag[i] >= '0' && tag[i] <= '9');
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> ListVersions(const fs::Root& root, std::string_view dir,
                                      std::string_view prefix, std::string_view base) {
  std::string_view ext = Ext(base);
  std::string_view stem = base.substr(0, base.size() - ext.size());
  auto names = root.ReadDir(dir.empty() ? "." : dir);
  if (!names) {
    // The listing is a name pattern over the directory; the warning names both patterns.
    std::string pattern = JoinPath(prefix, taggedFilename(base, kTagGlob));
    l().Warnln("globbing:", Quote(names.error().message()), "for", Quote(pattern));
    return {};
  }
  std::vector<std::string> out;
  for (const auto& name : *names) {
    // Older form (base~tag) first in the listing; with no extension both forms coincide.
    if (MatchesTagged(name, base, "") || MatchesTagged(name, stem, ext)) {
      out.push_back(JoinPath(prefix, name));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string GoQuote(std::string_view s) { return Quote(s); }

}  // namespace qm::versioner::internal

namespace qm::versioner::internal {

Result<std::optional<fs::FileInfo>> StatForArchive(const fs::Root& root, std::string_view name,
                                                   std::string_view full_path) {
  auto info = root.Lstat(name);
  if (!info) {
    if (IsNotExist(info.error())) {
      l().Debugln("not archiving nonexistent file", Quote(full_path));
      return std::optional<fs::FileInfo>();
    }
    return Unexpected(info.error());
  }
  return std::optional<fs::FileInfo>(*info);
}

Error EnsureVersionsDir(const fs::Root& root, std::string_view dir, std::string_view full_path,
                        mode_t mode, bool fail_on_create) {
  auto info = root.Lstat(dir.empty() ? "." : dir);
  if (info) return {};
  if (!IsNotExist(info.error())) return info.error();
  l().Debugln("creating versions dir", Quote(full_path));
  if (auto err = root.MkdirAll(dir, mode); err && fail_on_create) return err;
  // Hiding is cosmetic; the names begin with a dot already.
  (void)osutil::HideFile(std::string(full_path));
  return {};
}

Error MkdirAllExisting(const fs::Root& root, std::string_view dir, mode_t mode) {
  if (dir.empty()) return {};
  auto err = root.MkdirAll(dir, mode);
  if (err && !IsExist(err)) return err;
  return {};
}

}  // namespace qm::versioner::internal

namespace qm::versioner::internal {

std::string AbsClean(std::string_view path) {
  std::string full;
  if (!path.starts_with('/')) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) full = buf;
    full += '/';
  }
  full += path;
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

Result<std::string> Store::Name(std::string_view full) const {
  if (full == root_path) return std::string(".");
  return RelativePath(root_path, full);
}

ServiceWait::ServiceWait(::qm::Clock& clock) : clock_(clock) {}

void ServiceWait::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->cv.notify_all();
}

bool ServiceWait::Sleep(::qm::Clock::Duration d) {
  const uint64_t me = ++sleeps_;
  std::optional<::qm::Clock::FuncId> timer;
  if (d >= ::qm::Clock::Duration::zero()) {
    // The callback holds the state, not this object, so a late firing touches nothing freed.
    timer = clock_.AfterFunc(d, [state = state_, me] {
      {
        std::lock_guard lock(state->mu);
        state->fired = me;
      }
      state->cv.notify_all();
    });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->stopped || state_->fired == me; });
  if (state_->stopped) {
    lock.unlock();
    if (timer) clock_.Cancel(*timer);
    return false;
  }
  return true;
}

}  // namespace qm::versioner::internal
