#include "fs/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "fs/root_internal.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qm::fs {

const Error ErrInvalidName = Error::FromErrno(EINVAL, "invalid file name");
const Error ErrSymlinkInPath = Error::FromErrno(ENOTDIR, "path passes through a symbolic link");
const Error ErrSkipDir = Error("skip this directory");

sync::Mutex& RenameLock() {
  static const std::unique_ptr<sync::Mutex> mu = sync::NewMutex();
  return *mu;
}

namespace {

// Once openat2 is found missing the walk is used for the rest of the process.
std::atomic<bool> g_no_openat2{false};
// Likewise fchmodat2, without which glibc's fchmodat stands in.
std::atomic<bool> g_no_fchmodat2{false};

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// chmod of base in the directory dirfd, never following a link there (a link gives
// EOPNOTSUPP: it has no mode of its own). Returns 0 or the errno. fchmodat2 takes
// AT_SYMLINK_NOFOLLOW itself; glibc's fchmodat emulates it with an O_PATH open, an fstatat and
// a chmod through /proc, four system calls instead of one.
int ChmodNoFollow(int dirfd, const char* base, mode_t mode) {
  bool blocked = false;
  if (!g_no_fchmodat2.load(std::memory_order_relaxed)) {
    if (::syscall(SYS_fchmodat2, dirfd, base, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno == ENOSYS) {
      g_no_fchmodat2.store(true);
    } else if (errno == EPERM) {
      blocked = true;  // either a real refusal or a filter that forbids the call: try the old way
    } else {
      return errno;
    }
  }
  if (::fchmodat(dirfd, base, mode, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (blocked) g_no_fchmodat2.store(true);
  return 0;
}

// chmod of the directory open (perhaps O_PATH) at fd itself. Returns 0 or the errno.
int ChmodDirFd(int fd, mode_t mode) {
  if (!g_no_fchmodat2.load(std::memory_order_relaxed) &&
      ::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) {
    return 0;
  }
  // An O_PATH descriptor takes no fchmod; its path in /proc reaches the same inode.
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::chmod(proc, mode) == 0 ? 0 : errno;
}

// A directory descriptor that may or may not be ours to close (the root's own is not).
class DirFd {
 public:
  DirFd() = default;
  // Borrows fd.
  explicit DirFd(int fd) : fd_(fd) {}
  // Owns fd.
  explicit DirFd(util::UniqueFd fd) : owned_(std::move(fd)), fd_(owned_.Get()) {}
  int get() const { return fd_; }
  // The owned descriptor (empty when borrowed); get() stays valid only while it is kept.
  util::UniqueFd Take() { return std::move(owned_); }

 private:
  util::UniqueFd owned_;
  int fd_ = -1;
};

bool IsRootName(std::string_view name) { return name == "."; }

// Far deeper than any real tree; a guard against a loop of renames feeding the removal.
constexpr size_t kMaxRemoveDepth = 4096;

// Splits "a/b/c" into "a/b" and "c"; "c" into "" and "c".
std::pair<std::string_view, std::string_view> SplitParent(std::string_view name) {
  auto pos = name.rfind('/');
  if (pos == std::string_view::npos) return {std::string_view(), name};
  return {name.substr(0, pos), name.substr(pos + 1)};
}

// The sorted entry names of the directory open at fd (read from its start), without "." and
// "..". Read straight with getdents64: no second descriptor and no DIR to allocate. Returns
// the errno on failure.
Result<std::vector<std::string>> ListDir(int fd, int* err) {
  // Off the stack, which deep removals recurse on.
  thread_local std::unique_ptr<struct dirent64[]> space(new struct dirent64[64]);
  char* buf = reinterpret_cast<char*>(space.get());
  constexpr size_t kBufSize = 64 * sizeof(struct dirent64);
  std::vector<std::string> names;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, kBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return Unexpected(Error());
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buf + off);
      off += ent->d_reclen;
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The directories from where a walk (or a removal) started down to the one it is in, each
// opened beneath its parent without following a link. Every step down and every entry is then
// one system call relative to a directory already checked, however deep the tree. Descriptors
// are kept for the top levels, the bottom levels and every kWindow-th level between, so a very
// deep tree holds a few hundred at most; a level whose descriptor was let go is opened again
// from the nearest kept one below it when the walk climbs back to it, and must still be the
// same directory.
class DirChain {
 public:
  // base: the directory the first Push opens beneath; it must stay open while this exists.
  explicit DirChain(int base) { levels_.push_back({std::string(), util::UniqueFd(), base, 0, 0}); }

  size_t Depth() const { return levels_.size() - 1; }

  // Opens elem beneath the current directory and makes it current. Returns the errno on
  // failure (ELOOP or ENOTDIR when elem is a link now).
  Result<int> Push(const std::string& elem, int* err) {
    int parent = Top(err);
    if (parent < 0) return Unexpected(Error());
    util::UniqueFd fd(
        ::openat(parent, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      *err = errno;
      return Unexpected(Error());
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) {
      *err = errno;
      return Unexpected(Error());
    }
    int raw = fd.Get();
    levels_.push_back({elem, std::move(fd), raw, st.st_dev, st.st_ino});
    // Let go of the level that just left the window, unless it is kept as a checkpoint.
    size_t leaving = Depth() > kWindow ? Depth() - kWindow : 0;
    if (leaving > kWindow && leaving % kWindow != 0) {
      levels_[leaving].fd.Reset();
      levels_[leaving].raw = -1;
    }
    return raw;
  }

  void Pop() { levels_.pop_back(); }

  // The current directory's descriptor, opened again if it had been let go; -1 with *err set
  // on failure (ENOENT when the directory was replaced meanwhile).
  int Top(int* err) {
    size_t top = levels_.size() - 1;
    if (levels_[top].raw >= 0) return levels_[top].raw;
    size_t from = top;
    while (levels_[from].raw < 0) from--;
    for (size_t i = from + 1; i <= top; i++) {
      Level& l = levels_[i];
      util::UniqueFd fd(::openat(levels_[i - 1].raw, l.elem.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (!fd || ::fstat(fd.Get(), &st) != 0) {
        *err = errno;
        return -1;
      }
      if (st.st_dev != l.dev || st.st_ino != l.ino) {
        *err = ENOENT;  // not the directory that was being walked any more
        return -1;
      }
      l.raw = fd.Get();
      l.fd = std::move(fd);
    }
    return levels_[top].raw;
  }

 private:
  static constexpr size_t kWindow = 32;
  struct Level {
    std::string elem;
    util::UniqueFd fd;  // empty for the base, or when let go
    int raw;            // fd's descriptor (or the base's), -1 when let go
    dev_t dev;
    ino_t ino;
  };
  std::vector<Level> levels_;
};

}  // namespace

// Outside text (a peer's name or link target) in an error: quoted, and cut to its first bytes
// with its length added when it is long. A refused name never reached the disk, so nothing
// else bounds its length, and an error ends up in log lines.
namespace {
constexpr size_t kQuotedPrefixBytes = 256;
std::string QuotedPrefix(std::string_view text) {
  if (text.size() <= kQuotedPrefixBytes) return Quote(text);
  return Sprintf("%s... (%d bytes)", Quote(text.substr(0, kQuotedPrefixBytes)), text.size());
}
}  // namespace

namespace internal {
void SetForceComponentWalk(bool on) { g_no_openat2.store(on); }
void SetForceNoFchmodat2(bool on) { g_no_fchmodat2.store(on); }
}  // namespace internal

Error CheckName(std::string_view name, bool allow_root) {
  auto refuse = [&] { return Wrap(QuotedPrefix(name), ErrInvalidName); };
  if (name.empty()) return refuse();
  if (allow_root && IsRootName(name)) return Error();
  if (name.front() == '/') return refuse();
  if (name.find('\0') != std::string_view::npos) return refuse();
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view elem =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (elem.empty() || elem == "." || elem == "..") return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Error();
}

// ---- File ----

namespace {
Error ClosedFile(std::string_view op, const std::string& name) {
  return Error::PathError(op, name, EBADF);
}
}  // namespace

Result<size_t> File::Read(std::span<uint8_t> buf) {
  if (!fd_) return Unexpected(ClosedFile("read", name_));
  while (true) {
    ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(Error::PathError("read", name_, errno));
  }
}

Result<size_t> File::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (!fd_) return Unexpected(ClosedFile("read", name_));
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_.Get(), buf.data() + done, buf.size() - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Error::PathError("read", name_, errno));
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

Error File::ReadFullAt(std::span<uint8_t> buf, int64_t offset) {
  auto n = ReadAt(buf, offset);
  if (!n) return n.error();
  if (*n != buf.size()) return Errorf("read %s: unexpected EOF", name_);
  return Error();
}

Error File::Write(std::span<const uint8_t> data) {
  if (!fd_) return ClosedFile("write", name_);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::PathError("write", name_, errno);
    }
    done += n;
  }
  return Error();
}

Error File::Write(std::string_view data) {
  return Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Error File::WriteAt(std::span<const uint8_t> data, int64_t offset) {
  if (!fd_) return ClosedFile("write", name_);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_.Get(), data.data() + done, data.size() - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::PathError("write", name_, errno);
    }
    done += n;
  }
  return Error();
}

Error File::Truncate(int64_t size) {
  if (!fd_) return ClosedFile("truncate", name_);
  if (::ftruncate(fd_.Get(), size) != 0) return Error::PathError("truncate", name_, errno);
  return Error();
}

Error File::Sync() {
  if (!fd_) return ClosedFile("sync", name_);
  if (::fsync(fd_.Get()) != 0) return Error::PathError("sync", name_, errno);
  return Error();
}

Error File::Chmod(uint32_t mode) {
  if (!fd_) return ClosedFile("chmod", name_);
  if (::fchmod(fd_.Get(), mode) != 0) return Error::PathError("chmod", name_, errno);
  return Error();
}

Error File::Chtimes(Time atime, Time mtime) {
  if (!fd_) return ClosedFile("chtimes", name_);
  const struct timespec ts[2] = {TimespecFromTime(atime), TimespecFromTime(mtime)};
  if (::futimens(fd_.Get(), ts) != 0) return Error::PathError("chtimes", name_, errno);
  return Error();
}

Result<FileInfo> File::Stat() const {
  if (!fd_) return Unexpected(ClosedFile("stat", name_));
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0) return Unexpected(Error::PathError("stat", name_, errno));
  auto [dir, base] = SplitParent(name_);
  (void)dir;
  return FileInfo(std::string(base), st);
}

Error File::Close() {
  if (!fd_) return ClosedFile("close", name_);
  // The descriptor is gone after close(2) whatever it reports; EINTR is not retried.
  if (fd_.Close() != 0) return Error::PathError("close", name_, errno);
  return Error();
}

// ---- Root ----

struct Root::Impl {
  Impl(std::string p, util::UniqueFd d)
      : path(std::move(p)), owner(std::move(d)), fd(owner.Get()) {}

  std::string path;
  util::UniqueFd owner;
  int fd;  // owner's descriptor, O_PATH

  std::string Full(std::string_view name) const {
    if (IsRootName(name)) return path;
    if (!path.empty() && path.back() == '/') return path + std::string(name);
    return path + "/" + std::string(name);
  }

  Error Fail(std::string_view op, std::string_view name, int err) const {
    if (err == ELOOP) return Wrap(Sprintf("%s %s", op, Full(name)), ErrSymlinkInPath);
    return Error::PathError(op, Full(name), err);
  }

  Error Invalid(std::string_view op, std::string_view name) const {
    return Wrap(Sprintf("%s %s", op, QuotedPrefix(name)), ErrInvalidName);
  }

  // Opens the directory dir (root-relative, no "." / ".." elements; "" is the root) without
  // following links. Returns the errno on failure (ELOOP for a link on the way).
  Result<DirFd> OpenDir(std::string_view dir, int* err) const {
    if (dir.empty()) return DirFd(fd);
    std::string d(dir);
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
      struct open_how how {};
      how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
      for (int attempt = 0;; ++attempt) {
        long r = ::syscall(SYS_openat2, fd, d.c_str(), &how, sizeof how);
        if (r >= 0) return DirFd(util::UniqueFd(static_cast<int>(r)));
        // EAGAIN: a concurrent rename raced the lookup; try again a few times.
        if (errno == EINTR || (errno == EAGAIN && attempt < 64)) continue;
        if (errno == ENOSYS || errno == EPERM) {
          g_no_openat2.store(true);
          break;
        }
        *err = errno;
        return Unexpected(Error());
      }
    }
    // Element by element; each step refuses to follow a link.
    DirFd cur(fd);
    size_t start = 0;
    while (start <= d.size()) {
      size_t end = d.find('/', start);
      if (end == std::string::npos) end = d.size();
      std::string elem = d.substr(start, end - start);
      util::UniqueFd next(
          ::openat(cur.get(), elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        int e = errno;
        if (e == ENOTDIR) {
          struct stat st;
          if (::fstatat(cur.get(), elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISLNK(st.st_mode)) {
            e = ELOOP;
          }
        }
        *err = e;
        return Unexpected(Error());
      }
      cur = DirFd(std::move(next));
      start = end + 1;
    }
    return cur;
  }

  // Resolves name's parent; base receives the final element. Any failure is returned as the
  // finished error for op.
  Result<DirFd> Parent(std::string_view op, std::string_view name, std::string* base) const {
    if (CheckName(name)) return Unexpected(Invalid(op, name));
    auto [dir, b] = SplitParent(name);
    int err = 0;
    auto d = OpenDir(dir, &err);
    if (!d) return Unexpected(Fail(op, name, err));
    *base = std::string(b);
    return d;
  }

  // The directory cache holds, when it holds dir of this root.
  std::optional<int> Held(const ParentCache* cache, std::string_view dir) const {
    if (cache == nullptr || cache->root_.get() != this || cache->dir_ != dir) return std::nullopt;
    return cache->fd_ ? cache->fd_.Get() : fd;
  }

  static void Keep(const std::shared_ptr<const Impl>& self, ParentCache& cache,
                   std::string_view dir, DirFd d) {
    cache.fd_ = d.Take();  // empty for the root itself, whose own descriptor is used
    cache.dir_ = std::string(dir);
    cache.root_ = self;
  }

  // Runs fn(dirfd, base), which returns 0 or an errno, in the directory of name (not the root
  // itself): the one cache holds when that is it, else resolved afresh and, when cache is
  // given, kept there. An ENOENT in a held directory is asked again of a fresh resolution,
  // which alone tells a missing entry from a directory gone from that name. The errors are the
  // plain operation's (op names it).
  template <typename Fn>
  Error At(const std::shared_ptr<const Impl>& self, std::string_view op, std::string_view name,
           ParentCache* cache, const Fn& fn) const {
    if (CheckName(name)) return Invalid(op, name);
    auto [dir, b] = SplitParent(name);
    const std::string base(b);
    if (auto held = Held(cache, dir)) {
      const int e = fn(*held, base);
      if (e == 0) return Error();
      if (e != ENOENT) return Error::PathError(op, Full(name), e);
    }
    if (cache != nullptr) cache->Reset();
    int err = 0;
    auto d = OpenDir(dir, &err);
    if (!d) return Fail(op, name, err);
    const int e = fn(d->get(), base);
    if (cache != nullptr) Keep(self, *cache, dir, std::move(*d));
    if (e != 0) return Error::PathError(op, Full(name), e);
    return Error();
  }

  Result<FileInfo> Lstat(const std::shared_ptr<const Impl>& self, std::string_view name,
                         ParentCache* cache) const {
    struct stat st;
    if (IsRootName(name)) {
      if (::fstat(fd, &st) != 0) return Unexpected(Error::PathError("lstat", path, errno));
      return FileInfo(".", st);
    }
    Error err = At(self, "lstat", name, cache, [&](int dfd, const std::string& base) {
      return ::fstatat(dfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    });
    if (err) return Unexpected(err);
    return FileInfo(std::string(SplitParent(name).second), st);
  }

  Error Chmod(const std::shared_ptr<const Impl>& self, std::string_view name, uint32_t mode,
              ParentCache* cache) const {
    if (IsRootName(name)) {
      if (int e = ChmodDirFd(fd, mode)) return Error::PathError("chmod", path, e);
      return Error();
    }
    return At(self, "chmod", name, cache, [&](int dfd, const std::string& base) {
      return ChmodNoFollow(dfd, base.c_str(), mode);
    });
  }

  Error Chtimes(const std::shared_ptr<const Impl>& self, std::string_view name, Time atime,
                Time mtime, ParentCache* cache) const {
    struct timespec ts[2] = {TimespecFromTime(atime), TimespecFromTime(mtime)};
    if (IsRootName(name)) {
      if (::utimensat(fd, "", ts, AT_EMPTY_PATH) != 0) {
        // Older kernels refuse AT_EMPTY_PATH here; the /proc path reaches the same inode.
        std::string proc = Sprintf("/proc/self/fd/%d", fd);
        if (::utimensat(AT_FDCWD, proc.c_str(), ts, 0) != 0) {
          return Error::PathError("chtimes", path, errno);
        }
      }
      return Error();
    }
    return At(self, "chtimes", name, cache, [&](int dfd, const std::string& base) {
      return ::utimensat(dfd, base.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    });
  }

  // The rename of TryRename once to's directory is open at tdir: the directory made
  // owner-writable for the duration (and exactly its old mode put back), an empty directory in
  // the way removed.
  Error RenameInto(int tdir, std::string_view from, std::string_view to) const {
    auto [fdir, fb] = SplitParent(from);
    auto [tdir_name, tb] = SplitParent(to);
    const std::string tbase(tb);
    int from_fd = tdir;
    std::string fbase(fb);
    std::optional<DirFd> other;
    if (fdir != tdir_name) {
      auto d = Parent("rename", from, &fbase);
      if (!d) return d.error();
      other.emplace(std::move(*d));
      from_fd = other->get();
    }
    struct stat st;
    if (::fstat(tdir, &st) != 0) {
      return Error::PathError("stat", Full(tdir_name.empty() ? "." : tdir_name), errno);
    }
    const mode_t old = st.st_mode & 07777;
    const bool restore = (old & 0200) == 0 && ChmodDirFd(tdir, old | 0200) == 0;
    auto rename = [&] {
      return ::renameat(from_fd, fbase.c_str(), tdir, tbase.c_str()) == 0 ? 0 : errno;
    };
    int e = rename();
    // rename(2) replaces files but not directories; an empty directory in the way goes.
    if (e == EISDIR || e == ENOTEMPTY || e == EEXIST) {
      struct stat ts;
      if (::fstatat(tdir, tbase.c_str(), &ts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(ts.st_mode) &&
          ::unlinkat(tdir, tbase.c_str(), AT_REMOVEDIR) == 0) {
        e = rename();
      }
    }
    if (restore) (void)ChmodDirFd(tdir, old);
    if (e != 0) return Error::PathError("rename", Full(from) + " " + Full(to), e);
    return Error();
  }

  // Opens name (or the root for ".") as a readable directory.
  Result<util::UniqueFd> OpenReadDir(std::string_view op, std::string_view name) const {
    util::UniqueFd r;
    if (IsRootName(name)) {
      r.Reset(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
      std::string base;
      auto d = Parent(op, name, &base);
      if (!d) return Unexpected(d.error());
      r.Reset(::openat(d->get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!r) return Unexpected(Error::PathError(op, Full(name), errno));
    return r;
  }

  Result<std::vector<std::string>> ReadDir(std::string_view op, std::string_view name) const {
    auto dfd = OpenReadDir(op, name);
    if (!dfd) return Unexpected(dfd.error());
    int err = 0;
    auto names = ListDir(dfd->Get(), &err);
    if (!names) return Unexpected(Error::PathError(op, Full(name), err));
    return names;
  }

  // Removes base (named name) beneath the chain's current directory and everything in it.
  Error RemoveAllIn(DirChain& chain, const std::string& base, const std::string& name) const {
    if (chain.Depth() > kMaxRemoveDepth) {
      return Errorf("remove %s: directory tree too deep", Full(name));
    }
    int err = 0;
    int parent = chain.Top(&err);
    if (parent < 0) return Error::PathError("remove", Full(name), err);
    if (::unlinkat(parent, base.c_str(), 0) == 0 || errno == ENOENT) return Error();
    if (errno != EISDIR && errno != EPERM) return Error::PathError("remove", Full(name), errno);

    auto dir = chain.Push(base, &err);
    if (!dir) {
      if (err == ENOENT) return Error();
      return Error::PathError("remove", Full(name), err);
    }
    auto children = ListDir(*dir, &err);
    Error first;
    if (!children) {
      first = Error::PathError("remove", Full(name), err);
    } else {
      for (const auto& c : *children) {
        Error e = RemoveAllIn(chain, c, name + "/" + c);
        if (e && !first) first = e;
      }
    }
    chain.Pop();
    parent = chain.Top(&err);
    if (parent < 0) return first ? first : Error::PathError("remove", Full(name), err);
    if (::unlinkat(parent, base.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Error();
    if (first) return first;
    return Error::PathError("remove", Full(name), errno);
  }

  Error RenameAt(std::string_view from, std::string_view to, unsigned flags) const {
    std::string fbase, tbase;
    auto fd = Parent("rename", from, &fbase);
    if (!fd) return fd.error();
    auto td = Parent("rename", to, &tbase);
    if (!td) return td.error();
    int r = flags == 0 ? ::renameat(fd->get(), fbase.c_str(), td->get(), tbase.c_str())
                       : ::renameat2(fd->get(), fbase.c_str(), td->get(), tbase.c_str(), flags);
    if (r != 0) return Error::PathError("rename", Full(from) + " " + Full(to), errno);
    return Error();
  }

  // Walk from name (base beneath the chain's current directory), which has been lstat'ed as
  // info. A directory is opened beneath its parent and its entries are stat'ed relative to
  // it, so nothing is resolved from the root again and a link swapped in for a directory
  // fails to open instead of being followed. The directories being listed are kept on an
  // explicit stack, so the depth of a tree never reaches the depth of the call stack.
  Error WalkFrom(DirChain& chain, const std::string& base, const std::string& name,
                 const FileInfo& info, const WalkFunc& fn) const {
    struct Frame {
      std::string name;
      std::vector<std::string> entries;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    // Visits a directory and, unless fn declines, makes its listing the top of the stack.
    auto enter = [&](const std::string& b, const std::string& n, const FileInfo& fi) -> Error {
      int err = 0;
      auto dir = chain.Push(b, &err);
      Result<std::vector<std::string>> entries = Unexpected(Error());
      if (dir) entries = ListDir(*dir, &err);
      Error e = fn(n, fi, entries ? Error() : Error::PathError("open", Full(n), err));
      if (e || !entries) {
        if (dir) chain.Pop();
        return e;
      }
      stack.push_back({n, std::move(*entries), 0});
      return Error();
    };

    if (!info.IsDir()) return fn(name, info, Error());
    if (Error e = enter(base, name, info)) return e;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        chain.Pop();
        continue;
      }
      const std::string child = top.entries[top.next++];
      const std::string child_name = IsRootName(top.name) ? child : top.name + "/" + child;
      int err = 0;
      int dfd = chain.Top(&err);
      struct stat st;
      if (dfd >= 0 && ::fstatat(dfd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
      if (err != 0) {
        Error e =
            fn(child_name, FileInfo(child, {}), Error::PathError("lstat", Full(child_name), err));
        if (e && !e.Is(ErrSkipDir)) return e;
        continue;
      }
      FileInfo ci(child, st);
      if (!ci.IsDir()) {
        Error e = fn(child_name, ci, Error());
        if (!e) continue;
        if (!e.Is(ErrSkipDir)) return e;
        top.next = top.entries.size();  // a file's skip ends the rest of its directory
        continue;
      }
      Error e = enter(child, child_name, ci);  // may move top: not used after this
      if (e && !e.Is(ErrSkipDir)) return e;
    }
    return Error();
  }
};

Result<Root> OpenRoot(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) {
    return Unexpected(Wrap(Sprintf("open root %q", p), ErrInvalidName));
  }
  util::UniqueFd fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Unexpected(Error::PathError("open", p, errno));
  return Root(std::make_shared<Root::Impl>(std::move(p), std::move(fd)));
}

const std::string& Root::Path() const { return impl_->path; }

std::string Root::FullPath(std::string_view name) const { return impl_->Full(name); }

Result<FileInfo> Root::Lstat(std::string_view name) const {
  return impl_->Lstat(impl_, name, nullptr);
}

Result<FileInfo> Root::Lstat(std::string_view name, ParentCache& cache) const {
  return impl_->Lstat(impl_, name, &cache);
}

Result<File> Root::OpenFile(std::string_view name, int flags, mode_t mode) const {
  // One call resolves the whole name beneath the root and refuses links on the way, for the
  // outcomes that need no more words: the file, or nothing (or something already) at the
  // name. Anything else is asked again of the directory and then the file, which alone tells a
  // link on the way from one at the name and words each failure as before.
  if (!g_no_openat2.load(std::memory_order_relaxed) && !CheckName(name)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string n(name);
    const long r = ::syscall(SYS_openat2, impl_->fd, n.c_str(), &how, sizeof how);
    if (r >= 0) return File(static_cast<int>(r), impl_->Full(name));
    if (errno == ENOENT || errno == EEXIST) {
      return Unexpected(Error::PathError("open", impl_->Full(name), errno));
    }
  }
  std::string base;
  auto d = impl_->Parent("open", name, &base);
  if (!d) return Unexpected(d.error());
  int fd = ::openat(d->get(), base.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Unexpected(Error::PathError("open", impl_->Full(name), errno));
  return File(fd, impl_->Full(name));
}

Result<File> Root::Open(std::string_view name) const { return OpenFile(name, O_RDONLY); }

Result<File> Root::Open(std::string_view name, ParentCache& cache) const {
  int fd = -1;
  Error err = impl_->At(impl_, "open", name, &cache, [&](int dfd, const std::string& base) {
    fd = ::openat(dfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? 0 : errno;
  });
  if (err) return Unexpected(err);
  return File(fd, impl_->Full(name));
}

Result<File> Root::Create(std::string_view name, mode_t mode) const {
  return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, mode);
}

Result<File> Root::CreateExclusive(std::string_view name, mode_t mode) const {
  return OpenFile(name, O_RDWR | O_CREAT | O_EXCL, mode);
}

Error Root::Mkdir(std::string_view name, mode_t mode) const {
  std::string base;
  auto d = impl_->Parent("mkdir", name, &base);
  if (!d) return d.error();
  if (::mkdirat(d->get(), base.c_str(), mode) != 0) {
    return Error::PathError("mkdir", impl_->Full(name), errno);
  }
  return Error();
}

Error Root::MkdirAll(std::string_view name, mode_t mode) const {
  if (IsRootName(name)) return Error();
  if (CheckName(name)) return impl_->Invalid("mkdir", name);
  DirFd cur(impl_->fd);
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string elem(name.substr(start, end - start));
    std::string_view so_far = name.substr(0, end);
    if (::mkdirat(cur.get(), elem.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::PathError("mkdir", impl_->Full(so_far), errno);
    }
    util::UniqueFd next(
        ::openat(cur.get(), elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int e = errno;
      struct stat st;
      if (e == ENOTDIR && ::fstatat(cur.get(), elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Wrap(Sprintf("mkdir %s", impl_->Full(so_far)), ErrSymlinkInPath);
      }
      return Error::PathError("mkdir", impl_->Full(so_far), e);
    }
    cur = DirFd(std::move(next));
    start = end + 1;
  }
  return Error();
}

Error Root::Remove(std::string_view name) const {
  std::string base;
  auto d = impl_->Parent("remove", name, &base);
  if (!d) return d.error();
  if (::unlinkat(d->get(), base.c_str(), 0) == 0) return Error();
  int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(d->get(), base.c_str(), AT_REMOVEDIR) == 0) return Error();
    if (errno != ENOTDIR) e = errno;
  }
  return Error::PathError("remove", impl_->Full(name), e);
}

Error Root::RemoveAll(std::string_view name) const {
  std::string base;
  auto d = impl_->Parent("remove", name, &base);
  if (!d) {
    // A parent that is missing means nothing is there to remove.
    if (d.error().Errno() == ENOENT) return Error();
    return d.error();
  }
  DirChain chain(d->get());
  return impl_->RemoveAllIn(chain, base, std::string(name));
}

Error Root::Rename(std::string_view from, std::string_view to) const {
  return impl_->RenameAt(from, to, 0);
}

Error Root::RenameNoReplace(std::string_view from, std::string_view to) const {
  return impl_->RenameAt(from, to, RENAME_NOREPLACE);
}

Error Root::RenameNoReplace(std::string_view from, std::string_view to,
                             ParentCache& cache) const {
  if (CheckName(from) || CheckName(to)) return RenameNoReplace(from, to);
  const auto [dir, tb] = SplitParent(to);
  const auto [fdir, fb] = SplitParent(from);
  if (fdir != dir) return RenameNoReplace(from, to);
  const std::string fbase(fb), tbase(tb);
  auto rename = [&](int dfd) {
    return ::renameat2(dfd, fbase.c_str(), dfd, tbase.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  };
  // The errors are the plain form's.
  auto failed = [&](int e) {
    return Error::PathError("rename", impl_->Full(from) + " " + impl_->Full(to), e);
  };
  if (auto held = impl_->Held(&cache, dir)) {
    const int e = rename(*held);
    if (e == 0) return Error();
    // Only a fresh resolution tells a missing source from a directory gone from that name.
    if (e != ENOENT) return failed(e);
  }
  cache.Reset();
  int err = 0;
  auto d = impl_->OpenDir(dir, &err);
  if (!d) return impl_->Fail("rename", from, err);
  const int e = rename(d->get());
  Impl::Keep(impl_, cache, dir, std::move(*d));
  return e == 0 ? Error() : failed(e);
}

Error Root::Chmod(std::string_view name, uint32_t mode) const {
  return impl_->Chmod(impl_, name, mode, nullptr);
}

Error Root::Chmod(std::string_view name, uint32_t mode, ParentCache& cache) const {
  return impl_->Chmod(impl_, name, mode, &cache);
}

Error Root::Chtimes(std::string_view name, Time atime, Time mtime) const {
  return impl_->Chtimes(impl_, name, atime, mtime, nullptr);
}

Error Root::Chtimes(std::string_view name, Time atime, Time mtime, ParentCache& cache) const {
  return impl_->Chtimes(impl_, name, atime, mtime, &cache);
}

Error Root::Symlink(std::string_view target, std::string_view name) const {
  std::string base;
  auto d = impl_->Parent("symlink", name, &base);
  if (!d) return d.error();
  std::string t(target);
  if (t.find('\0') != std::string::npos) return impl_->Invalid("symlink", target);
  if (::symlinkat(t.c_str(), d->get(), base.c_str()) != 0) {
    return Error::PathError("symlink", impl_->Full(name), errno);
  }
  return Error();
}

Result<std::string> Root::ReadLink(std::string_view name) const {
  std::string base;
  auto d = impl_->Parent("readlink", name, &base);
  if (!d) return Unexpected(d.error());
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(d->get(), base.c_str(), buf.data(), buf.size());
    if (n < 0) return Unexpected(Error::PathError("readlink", impl_->Full(name), errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::vector<std::string>> Root::ReadDir(std::string_view name) const {
  return impl_->ReadDir("open", name);
}

Error Root::Walk(std::string_view name, const WalkFunc& fn) const {
  std::string n(name);
  auto info = impl_->Lstat(impl_, n, nullptr);
  if (!info) {
    Error e = fn(n, FileInfo(), info.error());
    return e.Is(ErrSkipDir) ? Error() : e;
  }
  Error e;
  if (IsRootName(n)) {
    DirChain chain(impl_->fd);
    e = impl_->WalkFrom(chain, ".", n, *info, fn);
  } else {
    std::string base;
    auto d = impl_->Parent("lstat", n, &base);
    if (!d) {
      e = fn(n, *info, d.error());
    } else {
      DirChain chain(d->get());
      e = impl_->WalkFrom(chain, base, n, *info, fn);
    }
  }
  return e.Is(ErrSkipDir) ? Error() : e;
}

Error Root::InWritableDir(const std::function<Error(std::string_view)>& fn,
                          std::string_view name) const {
  if (CheckName(name)) return impl_->Invalid("stat", name);
  auto [dir, base] = SplitParent(name);
  (void)base;
  std::string dname = dir.empty() ? std::string(".") : std::string(dir);
  auto info = impl_->Lstat(impl_, dname, nullptr);
  if (!info) return info.error();
  if (info->IsSymlink()) return Wrap(Sprintf("stat %s", impl_->Full(dname)), ErrSymlinkInPath);
  if (!info->IsDir()) return Errorf("Not a directory: %s", impl_->Full(name));
  const uint32_t old = info->Perm();
  if ((old & 0200) == 0 && !Chmod(dname, old | 0200)) {
    Error result = fn(name);
    (void)Chmod(dname, old);
    return result;
  }
  return fn(name);
}

Error Root::Copy(std::string_view from, std::string_view to, mode_t mode) const {
  return InWritableDir(
      [&](std::string_view target) -> Error {
        auto src = Open(from);
        if (!src) return src.error();
        auto src_info = src->Stat();
        if (!src_info) return src_info.error();
        if (auto dst_info = Lstat(target); dst_info) {
          if (dst_info->Sys().st_dev == src_info->Sys().st_dev &&
              dst_info->Sys().st_ino == src_info->Sys().st_ino) {
            return Error();  // copying onto itself would truncate the source
          }
          if (Error err = Remove(target)) return err;
        }
        auto dst = CreateExclusive(target, mode);
        if (!dst) return dst.error();
        std::vector<uint8_t> buf(65536);
        while (true) {
          auto n = src->Read(buf);
          if (!n) return n.error();
          if (*n == 0) break;
          if (Error err = dst->Write(std::span<const uint8_t>(buf.data(), *n))) return err;
        }
        return dst->Close();
      },
      to);
}

namespace {

// TryRename's work, the rename lock held.
Error TryRenameLocked(const Root& root, std::string_view from, std::string_view to) {
  return root.InWritableDir(
      [&](std::string_view target) -> Error {
        Error err = root.Rename(from, target);
        if (!err) return Error();
        // rename(2) replaces files but not directories; an empty directory in the way goes.
        int e = err.Errno();
        if (e == EISDIR || e == ENOTEMPTY || e == EEXIST) {
          auto ti = root.Lstat(target);
          if (ti && ti->IsDir() && !root.Remove(target)) return root.Rename(from, target);
        }
        return err;
      },
      to);
}

}  // namespace

Error Root::TryRename(std::string_view from, std::string_view to) const {
  sync::MutexLock lock(RenameLock());
  return TryRenameLocked(*this, from, to);
}

Error Root::TryRename(std::string_view from, std::string_view to, ParentCache& cache) const {
  sync::MutexLock lock(RenameLock());
  if (CheckName(from) || CheckName(to)) return TryRenameLocked(*this, from, to);
  const std::string_view dir = SplitParent(to).first;
  if (auto held = impl_->Held(&cache, dir)) {
    Error err = impl_->RenameInto(*held, from, to);
    if (err.Errno() != ENOENT) return err;
  }
  cache.Reset();
  int e = 0;
  auto d = impl_->OpenDir(dir, &e);
  // The plain form words every way the directory can be unusable.
  if (!d) return TryRenameLocked(*this, from, to);
  Error err = impl_->RenameInto(d->get(), from, to);
  Impl::Keep(impl_, cache, dir, std::move(*d));
  return err;
}

}  // namespace qm::fs
