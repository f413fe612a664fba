/*
 * Reads and makes symbolic links, either by plain path through system calls or by a name beneath
 * an fs::Root, which does the resolving. Targets pass through NativeFilename on the way out and
 * NormalizedFilename on the way back. The kind is found by following the link with stat; the kind
 * handed to Create or ChangeType is ignored. Supported joins a single probe with a one-way switch,
 * and callers must ask it themselves, as the link functions do not.
 */
#include "symlinks/symlinks.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>

#include "osutil/osutil.h"
#include "util/format.h"

namespace qm::symlinks {

namespace {

std::atomic<bool> g_disabled{false};

// A null st stands for a failed stat. Whatever is not a directory counts as a file, devices and
// sockets included.
TargetType KindOf(const struct stat* st) {
  if (st == nullptr) return TargetUnknown;
  return S_ISDIR(st->st_mode) ? TargetDirectory : TargetFile;
}

// The system calls stop at the first NUL, so "a\0b" would silently act on "a".
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

namespace internal {

// Makes a link to its own temporary directory and reads it back. Any failure, exceptions included,
// means no support.
bool Probe() {
  try {
    const char* tmp = getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    std::string dir = base + "/qmsymlinktest.XXXXXX";
    // mkdtemp replaces the X's in place, so from here on dir holds the real name.
    if (::mkdtemp(dir.data()) == nullptr) return false;
    const std::string probe = dir + "/symlinktest";
    bool ok = false;
    if (!Create(probe, dir, TargetDirectory)) {
      auto info = osutil::Lstat(probe);
      if (info && info->IsSymlink()) {
        Error err;
        auto [target, kind] = Read(probe, &err);
        // Read gives the stored form, so the target is converted back before it is compared with
        // dir.
        ok = !err && osutil::NativeFilename(target) == dir && kind == TargetDirectory;
      }
    }
    // Only what the probe made is removed.
    ::unlink(probe.c_str());
    ::rmdir(dir.c_str());
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace internal

bool Supported() {
  // Initialised once, even with several threads calling; later changes to TMPDIR have no effect.
  static const bool probed = internal::Probe();
  return probed && !g_disabled.load();
}

void DisableSupport() { g_disabled.store(true); }

std::pair<std::string, TargetType> Read(std::string_view path_v, Error* err) {
  *err = Error();
  const std::string path(path_v);
  if (HasNul(path)) {
    *err = Error::PathError("readlink", Quote(path), EINVAL);
    return {"", TargetUnknown};
  }
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      *err = Error::PathError("readlink", path, errno);
      return {"", TargetUnknown};
    }
    // readlink cuts a long target without saying so, and a full buffer may be a cut one. 255 bytes
    // fit the first buffer; 256 fill it and are read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  struct stat st;
  // A failed stat, as for a dangling link, only makes the kind unknown; err stays empty.
  TargetType kind = KindOf(::stat(path.c_str(), &st) == 0 ? &st : nullptr);
  return {osutil::NormalizedFilename(buf), kind};
}

Error Create(std::string_view path_v, std::string_view target_v, TargetType) {
  const std::string path(path_v);
  const std::string target = osutil::NativeFilename(target_v);
  if (HasNul(path) || HasNul(target)) return Error::PathError("symlink", Quote(path), EINVAL);
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    return Error::PathError("symlink", path, errno);
  }
  return Error();
}

// Only the error of Read matters: a plain file gives EINVAL, a missing one ENOENT.
Error ChangeType(std::string_view path, TargetType) {
  Error err;
  Read(path, &err);
  return err;
}

std::pair<std::string, TargetType> Read(const fs::Root& root, std::string_view name, Error* err) {
  *err = Error();
  auto target = root.ReadLink(name);
  if (!target) {
    *err = target.error();
    return {"", TargetUnknown};
  }
  // The kind is only a look at whatever the link points at (stat follows the link from its
  // own directory, which was just resolved beneath the root); nothing is opened there.
  struct stat st;
  const std::string full = root.FullPath(name);
  TargetType kind = KindOf(::stat(full.c_str(), &st) == 0 ? &st : nullptr);
  return {osutil::NormalizedFilename(*target), kind};
}

Error Create(const fs::Root& root, std::string_view name, std::string_view target, TargetType) {
  // Target first, then the link's name, the same order as symlink(2).
  return root.Symlink(osutil::NativeFilename(target), name);
}

Error ChangeType(const fs::Root& root, std::string_view name, TargetType) {
  auto target = root.ReadLink(name);
  return target ? Error() : target.error();
}

}  // namespace qm::symlinks
