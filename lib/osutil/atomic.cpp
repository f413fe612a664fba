/*
 * Content goes to a temporary file that Close renames onto the target, with the replaceable steps
 * called through one process-wide table. A writer's state is its descriptor and its error: once
 * err_ is set the writer is finished, and Write, Close and the destructor do no more file work.
 * ReplacingWriter is independent of this and filters bytes on their way to any Writer.
 */
#include "osutil/atomic.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

#include "osutil/atomic_internal.h"
#include "osutil/osutil.h"
#include "util/format.h"

namespace qm::osutil {

const Error ErrClosed("write to closed writer");

namespace internal {

// The initialisers are positional and must follow the member order of AtomicOps; fsync and close
// have the same signature, so swapping them would still compile.
AtomicOps DefaultAtomicOps() { return AtomicOps{::fchmod, ::write, ::fsync, ::close, ::rename}; }

AtomicOps& CurrentAtomicOps() {
  static AtomicOps ops = DefaultAtomicOps();
  return ops;
}

}  // namespace internal

namespace {

// Nine decimal digits from a process-wide sequence seeded from the clock. O_EXCL makes a
// guessed or repeated name harmless, so no secure source is needed.
std::string NextTempDigits() {
  static std::mutex mu;
  static std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      static_cast<uint64_t>(::getpid()));
  std::lock_guard lock(mu);
  // Zero padding keeps the length fixed: 42 becomes 000000042.
  return Sprintf("%09d", static_cast<int64_t>(gen() % 1000000000));
}

constexpr int kMaxTempAttempts = 10000;

}  // namespace

Result<AtomicWriter> CreateAtomic(std::string_view path, uint32_t mode) {
  const std::string target(path);
  const std::string dir = Dir(target);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    // The same directory keeps both names on one file system, which rename needs to replace the
    // target in one step.
    temp = Join(dir, std::string(TempPrefix) + NextTempDigits());
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return Unexpected(Error::PathError("open", temp, errno));
  }
  if (fd < 0) return Unexpected(Error::PathError("open", temp, EEXIST));
  auto& ops = internal::CurrentAtomicOps();
  // fchmod is not subject to the umask, unlike the mode given to open.
  if (ops.fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    // Built before the cleanup calls, which may overwrite errno.
    Error err = Error::PathError("chmod", temp, errno);
    ops.close(fd);
    ::unlink(temp.c_str());
    return Unexpected(err);
  }
  return AtomicWriter(target, temp, fd);
}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      next_(other.next_),
      err_(std::move(other.err_)) {
  // The moved-from writer must look finished, or its destructor would unlink the temporary file
  // that now belongs to the new one.
  other.next_ = -1;
  other.err_ = ErrClosed;
}

AtomicWriter::~AtomicWriter() {
  if (!err_) {
    // Abandoned without Close: the new content never reaches the target.
    err_ = ErrClosed;
    Discard();
  }
}

void AtomicWriter::Discard() {
  if (next_ >= 0) {
    internal::CurrentAtomicOps().close(next_);
    next_ = -1;
  }
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::pair<size_t, Error> AtomicWriter::Write(std::span<const uint8_t> data) {
  if (err_) return {0, err_};
  auto& ops = internal::CurrentAtomicOps();
  size_t done = 0;
  // A short write continues from where it stopped: if 4 of 10 bytes are taken, the next call
  // offers the other 6.
  while (done < data.size()) {
    ssize_t n = ops.write(next_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = Error::PathError("write", temp_, errno);
      // The content is lost with the failure; nothing is left behind either.
      Discard();
      return {done, err_};
    }
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

Error AtomicWriter::Close() {
  if (err_) return err_;
  auto& ops = internal::CurrentAtomicOps();
  auto fail = [&](Error err) {
    err_ = err;
    Discard();
    return err;
  };
  // Syncing comes before the rename so that the target name is not given to content that has yet
  // to reach the disk.
  if (ops.fsync(next_) != 0) return fail(Error::PathError("sync", temp_, errno));
  int fd = next_;
  // Cleared before closing, so that Discard after a failed close does not close the same number
  // again, which may by then belong to another file.
  next_ = -1;
  if (ops.close(fd) != 0) return fail(Error::PathError("close", temp_, errno));
  if (ops.rename(temp_.c_str(), path_.c_str()) != 0) {
    return fail(Error::PathError("rename", temp_ + " " + path_, errno));
  }
  (void)SyncDir(Dir(path_));
  // The rename has happened and there is no temporary file left, so this also tells the destructor
  // to skip Discard.
  err_ = ErrClosed;
  return Error();
}

std::pair<size_t, Error> ReplacingWriter::Write(std::span<const uint8_t> p) {
  size_t n = 0;
  size_t start = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != from) continue;
    auto [written, err] = writer->Write(p.subspan(start, i - start));
    n += written;
    if (err) return {n, err};
    if (!to.empty()) {
      auto [w2, err2] = writer->Write(to);
      // A replacement stands for one input byte and counts only when written whole.
      if (w2 == to.size()) n += 1;
      if (err2) return {n, err2};
    }
    start = i + 1;
  }
  auto [written, err] = writer->Write(p.subspan(start));
  n += written;
  return {n, err};
}

}  // namespace qm::osutil
