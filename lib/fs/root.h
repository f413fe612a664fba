// The rooted, no-follow view of a synchronised folder.
//
// A Root is opened once on a folder's path. Every operation takes a name relative to that
// root ("a/b/c", "/" separated) and resolves it beneath the root without following a
// symbolic link in any parent element; the final element is never followed either (Lstat,
// not Stat; Open of a link fails with ELOOP; Remove and Rename act on the link itself).
// Resolution uses openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) and, where the kernel lacks
// it, an element-by-element O_NOFOLLOW walk; the action is then one *at() call on the parent
// directory's descriptor, so a link swapped into the path cannot redirect it.
//
// Names are refused with ErrInvalidName when they are empty, absolute, contain NUL, or have
// an empty, "." or ".." element ("." alone names the root itself where an operation allows
// it). A parent element that is a symbolic link gives ErrSymlinkInPath, which also counts as
// "not a directory" (IsNotExist): beneath the root such a path does not exist.
//
//   auto root = fs::OpenRoot("/home/u/Sync");
//   if (!root) return root.error();
//   auto f = root->Create("dir/.tmp-file", 0644);
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fileinfo.h"
#include "sync/sync.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace qm::fs {

// "invalid file name": absolute, empty, NUL, or an empty, "." or ".." element.
extern const Error ErrInvalidName;
// "path passes through a symbolic link": a parent element is a link. Errno() is ENOTDIR.
extern const Error ErrSymlinkInPath;
// Returned by a Walk callback to skip the directory it was called for (or, for a file, the
// rest of that file's directory).
extern const Error ErrSkipDir;

// The process-wide rename lock: every replacing rename of the process (osutil's TryRename and
// Rename, Root::TryRename) runs under it, one at a time.
sync::Mutex& RenameLock();

// Checks a root-relative name without touching the disk; ErrInvalidName wrapped with the name
// when refused. allow_root lets "." (the root itself) through.
Error CheckName(std::string_view name, bool allow_root = false);

// An open file: an owned descriptor, closed on destruction.
class File {
 public:
  File() = default;
  // Takes ownership of fd.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept = default;
  File& operator=(File&& other) noexcept = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() = default;

  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.Get(); }
  // The name the file was opened with (root-relative, or a path).
  const std::string& Name() const { return name_; }

  // Reads up to buf.size() bytes; 0 at the end of the file.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Reads exactly buf.size() bytes at offset, or fails ("unexpected EOF" when the file ends
  // first).
  Error ReadFullAt(std::span<uint8_t> buf, int64_t offset);
  // Reads up to buf.size() bytes at offset; fewer only at the end of the file.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset);
  // Writes all of data (at the current offset, or at offset).
  Error Write(std::span<const uint8_t> data);
  Error Write(std::string_view data);
  Error WriteAt(std::span<const uint8_t> data, int64_t offset);
  Error Truncate(int64_t size);
  Error Sync();
  Error Chmod(uint32_t mode);
  // Sets the access and modification times (futimens).
  Error Chtimes(Time atime, Time mtime);
  Result<FileInfo> Stat() const;
  // Closes the descriptor and reports the close error; later calls fail.
  Error Close();

 private:
  util::UniqueFd fd_;
  std::string name_;
};

// One entry of a Walk: its root-relative name ("." for the root) and what lstat reported.
using WalkFunc = std::function<Error(const std::string& name, const FileInfo& info, Error err)>;

class Root;

// The directory a Root last resolved for a run of operations, so that several operations on
// entries of one directory (a batch of opens, or the steps that put one file into place)
// resolve it beneath the root once and then each cost one system call relative to it. The held
// descriptor follows the directory wherever it is moved, so keep a cache only for such a short
// run, not for the life of a service; it is not shared between threads.
//
// What a cached operation answers is what the plain one answers, with one difference: when the
// directory is moved or replaced after it was resolved, an entry that the held directory still
// has is reached there (a run of steps then acts on one directory throughout). An entry it
// lacks is looked up afresh, since only a new resolution can tell a missing entry from a
// directory that is missing, or is a link now, at that name.
class ParentCache {
 public:
  ParentCache() = default;
  ParentCache(ParentCache&&) noexcept = default;
  ParentCache& operator=(ParentCache&&) noexcept = default;

  // Lets go of the held directory: the next operation resolves afresh.
  void Reset() {
    root_.reset();
    dir_.clear();
    fd_.Reset();
  }

 private:
  friend class Root;
  std::shared_ptr<const void> root_;  // the root the directory was resolved beneath
  std::string dir_;                   // root-relative, "" for the root itself
  util::UniqueFd fd_;                 // empty for the root itself: the root's own is used
};

// Opens the directory at path as a root (an absolute or working-directory-relative path chosen
// by the user; links in it are followed, as the user configured it). Fails when it is no
// directory.
Result<Root> OpenRoot(std::string_view path);

class Root {
 public:
  // Copies share the one open directory descriptor.
  Root(const Root&) = default;
  Root& operator=(const Root&) = default;

  // The path the root was opened with.
  const std::string& Path() const;
  // Path() joined with name, for messages and for keys that want a full path.
  std::string FullPath(std::string_view name) const;

  // lstat of name ("." allowed).
  Result<FileInfo> Lstat(std::string_view name) const;
  // The same, name's directory resolved through cache (see ParentCache).
  Result<FileInfo> Lstat(std::string_view name, ParentCache& cache) const;

  // Opens name with open(2) flags (O_NOFOLLOW and O_CLOEXEC always added) and mode for
  // O_CREAT. The final element must not be a link.
  Result<File> OpenFile(std::string_view name, int flags, mode_t mode = 0) const;
  // Read-only open.
  Result<File> Open(std::string_view name) const;
  // The same, resolving name's directory through cache: when it is the directory the cache
  // holds for this root, the open is one system call relative to it. Results and errors are
  // those of Open.
  Result<File> Open(std::string_view name, ParentCache& cache) const;
  // O_RDWR | O_CREAT | O_TRUNC with mode (the umask applies, as for open(2)).
  Result<File> Create(std::string_view name, mode_t mode) const;
  // O_RDWR | O_CREAT | O_EXCL: fails with EEXIST when anything is at name.
  Result<File> CreateExclusive(std::string_view name, mode_t mode) const;

  Error Mkdir(std::string_view name, mode_t mode) const;
  // Creates name and its missing parents; an existing directory is success, an existing
  // non-directory fails ("mkdir a: not a directory"), a link on the way gives
  // ErrSymlinkInPath.
  Error MkdirAll(std::string_view name, mode_t mode) const;
  // Removes a file, a link or an empty directory.
  Error Remove(std::string_view name) const;
  // Removes name and everything beneath it, never following links; a missing name is
  // success.
  Error RemoveAll(std::string_view name) const;
  // rename(2): replaces an existing file at to.
  Error Rename(std::string_view from, std::string_view to) const;
  // Fails with EEXIST instead of replacing anything at to (renameat2 RENAME_NOREPLACE).
  Error RenameNoReplace(std::string_view from, std::string_view to) const;
  // The same for two names of one directory, resolved through cache (see ParentCache); names
  // in two directories take the plain way and leave the cache alone.
  Error RenameNoReplace(std::string_view from, std::string_view to, ParentCache& cache) const;
  // Sets permission bits; a link at name gives an error (links have no mode of their own).
  Error Chmod(std::string_view name, uint32_t mode) const;
  Error Chmod(std::string_view name, uint32_t mode, ParentCache& cache) const;
  // Sets access and modification times of name itself (a link's own times).
  Error Chtimes(std::string_view name, Time atime, Time mtime) const;
  Error Chtimes(std::string_view name, Time atime, Time mtime, ParentCache& cache) const;
  // Makes a link at name pointing at target (target is stored as given).
  Error Symlink(std::string_view target, std::string_view name) const;
  Result<std::string> ReadLink(std::string_view name) const;
  // The entry names of directory name ("." allowed), without "." and "..", in byte order.
  Result<std::vector<std::string>> ReadDir(std::string_view name) const;
  // Visits name and, for directories, everything beneath it in byte order of names,
  // parents before children, never following links. Every entry is visited exactly once: fn
  // gets the lstat error of an entry, or for a directory that cannot be listed the error of
  // reading it, in its one visit (its children are then not visited). Returning ErrSkipDir
  // for a directory skips it, for a file the rest of its directory; any other error ends the
  // walk with that error.
  Error Walk(std::string_view name, const WalkFunc& fn) const;

  // Runs fn(name) with name's parent directory given the owner-write bit for the duration
  // (exactly the old mode is put back afterwards). Fails with "Not a directory: " + name
  // when the parent is no directory.
  Error InWritableDir(const std::function<Error(std::string_view)>& fn,
                      std::string_view name) const;
  // Copies from's content into a new file at to with mode (umask applied). Anything at to
  // is removed first, in a directory made owner-writable for the duration; when from and to
  // are the same file it is left untouched. The close error of to is returned when nothing
  // failed before.
  Error Copy(std::string_view from, std::string_view to, mode_t mode = 0666) const;
  // Rename under the process-wide rename lock, with to's directory made owner-writable for
  // the duration; an existing empty directory at to is removed first. On failure from
  // stays where it was.
  Error TryRename(std::string_view from, std::string_view to) const;
  // The same, to's directory resolved through cache (and from's too when it is the same
  // directory). The owner-write bit is given to and taken from the very directory held.
  Error TryRename(std::string_view from, std::string_view to, ParentCache& cache) const;

 private:
  friend Result<Root> OpenRoot(std::string_view path);
  struct Impl;
  explicit Root(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qm::fs
