// UniqueFd owns one file or socket descriptor and closes it exactly once: when it is destroyed,
// reset to another descriptor, or assigned over. Moving hands the descriptor on and leaves the
// source empty (-1). Release gives the descriptor up without closing it.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return Error::PathError("open", path, errno);
//   ::read(fd.Get(), buf, n);   // closed on every return path
#pragma once

#include <unistd.h>

#include <utility>

namespace qm::util {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd; a negative fd means none.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { Reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1; ownership stays here.
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor to the caller, who must close it; leaves this empty.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes fd instead. The result of close is not
  // reported: on Linux the descriptor is gone whatever close returns, and retrying could close
  // a descriptor another thread has just been given. Code that must see write errors on close
  // calls Close() instead.
  void Reset(int fd = -1) {
    int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0 && old != fd_) (void)::close(old);
  }

  // Closes the descriptor now and returns close's result (0, or -1 with errno set); 0 when
  // nothing was held.
  int Close() {
    int old = std::exchange(fd_, -1);
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace qm::util
