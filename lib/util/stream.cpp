/*
 * Implements blocking reads and writes over a non-blocking descriptor, so that a deadline change
 * or a close from another thread can interrupt them. An operation registers with Enter, tries the
 * system call, and on EAGAIN sleeps in Wait, which polls the descriptor together with two
 * eventfds, one for closing and one for deadline changes. It then tries again, and finally calls
 * Leave. The mutex guards the closed flag and the count of running operations, while the deadlines
 * are atomics read without it. Close during a running operation leaves the descriptors open, and
 * the last Leave releases them.
 */
#include "util/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/format.h"

namespace qm {

namespace {

int64_t Ticks(Stream::TimePoint t) { return t.time_since_epoch().count(); }

// "what: <system error text>", keeping the errno.
Error SysError(std::string_view what, int errnum) {
  // The returned pointer is used rather than buf, because the GNU strerror_r may return a static
  // string and leave buf untouched.
  char buf[256];
  return Error::FromErrno(errnum, Sprintf("%s: %s", what, strerror_r(errnum, buf, sizeof buf)));
}

std::string FormatSockaddr(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_INET: {
      const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
      inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
      return Sprintf("%s:%d", host, ntohs(in.sin_port));
    }
    case AF_INET6: {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
      inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
      return Sprintf("[%s]:%d", host, ntohs(in6.sin6_port));
    }
    case AF_UNIX: {
      const auto& un = reinterpret_cast<const sockaddr_un&>(ss);
      // The name's length comes from len, as an unnamed socket reports little more than its
      // family: path_len is then 0 and the result is plain "unix".
      size_t path_len =
          len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      if (path_len == 0) return "unix";
      if (un.sun_path[0] == '\0') {
        return "unix:@" + std::string(un.sun_path + 1, path_len - 1);  // abstract name
      }
      // The reported length may include the terminating NUL, so strnlen cuts there; an abstract
      // name, by contrast, may contain NULs and is taken at full length.
      return "unix:" + std::string(un.sun_path, strnlen(un.sun_path, path_len));
    }
    default:
      return "";
  }
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return FormatSockaddr(ss, len);
}

// True when the deadline is set and has passed: the operation then fails before it starts, even
// if it could proceed, which is what makes a passed deadline an interruption.
bool Passed(const std::atomic<int64_t>& deadline) {
  int64_t d = deadline.load();
  return d != Ticks(Stream::kNoDeadline) &&
         Stream::TimePoint(Stream::TimePoint::duration(d)) <= std::chrono::steady_clock::now();
}

void Poke(int efd) {
  uint64_t one = 1;
  // Only fails when the counter would overflow, and then it is readable anyway.
  [[maybe_unused]] ssize_t n = write(efd, &one, sizeof one);
}

void Drain(int efd) {
  // Reading an eventfd resets its counter to zero, so several pokes collapse into one wake-up. The
  // descriptor is non-blocking, so a drain with nothing pending returns at once.
  uint64_t value;
  [[maybe_unused]] ssize_t n = read(efd, &value, sizeof value);
}

}  // namespace

Error ReadFull(Stream& stream, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = stream.Read(buf.subspan(got));
    if (!n) {
      // With a 4-byte buf and a peer that sends 2 bytes and closes, got is 2 when ErrEOF arrives,
      // so the caller sees ErrUnexpectedEOF; a repeated call starts at got 0 and returns ErrEOF.
      // An empty buf succeeds without reading.
      if (n.error().Is(ErrEOF) && got > 0) return ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return Error();
}

Result<size_t> Stream::ReadV(std::span<const std::span<uint8_t>> parts) {
  for (std::span<uint8_t> part : parts) {
    // Stops after one Read: going on to the next part could block although bytes have already
    // arrived.
    if (!part.empty()) return Read(part);
  }
  return 0;
}

Error Stream::WriteV(std::span<const std::span<const uint8_t>> parts) {
  return WriteJoined(parts, [this](std::span<const uint8_t> data) { return Write(data); });
}

Result<std::unique_ptr<FdStream>> FdStream::New(util::UniqueFd fd) {
  util::UniqueFd efds[3];
  for (auto& efd : efds) {
    efd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!efd) return Unexpected(SysError("eventfd", errno));
  }
  // The existing status flags are read first so that adding O_NONBLOCK keeps them. Without that
  // flag a read would block inside the system call, where a poke of the kick eventfd cannot wake
  // it.
  int flags = fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Unexpected(SysError("setting non-blocking mode", errno));
  }
  return std::unique_ptr<FdStream>(
      new FdStream(std::move(fd), std::move(efds[0]), std::move(efds[1]), std::move(efds[2])));
}

FdStream::FdStream(util::UniqueFd fd, util::UniqueFd closed_fd, util::UniqueFd read_kick_fd,
                   util::UniqueFd write_kick_fd)
    : fd_(std::move(fd)),
      closed_fd_(std::move(closed_fd)),
      read_kick_fd_(std::move(read_kick_fd)),
      write_kick_fd_(std::move(write_kick_fd)),
      read_deadline_(Ticks(kNoDeadline)),
      write_deadline_(Ticks(kNoDeadline)) {
  int type = 0;
  socklen_t len = sizeof type;
  // SO_TYPE can be queried on sockets only, so failure marks a pipe-like descriptor, which gets
  // read and write calls instead of recvmsg and sendmsg. The addresses are stored here and so
  // remain available after Close.
  is_socket_ = getsockopt(fd_.Get(), SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  if (is_socket_) {
    local_addr_ = SockName(fd_.Get(), false);
    remote_addr_ = SockName(fd_.Get(), true);
  }
}

FdStream::~FdStream() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (active_ != 0) {
    // Another thread is still inside Read or Write: the owner has a lifetime bug.
    static const char kMsg[] = "panic: bug: stream destroyed while in use\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    std::abort();
  }
  ReleaseLocked();
}

// Each true result must be matched by one Leave; until then the count keeps Close from releasing
// the descriptors.
bool FdStream::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  active_++;
  return true;
}

void FdStream::Leave() {
  std::lock_guard lock(mu_);
  active_--;
  if (closed_ && active_ == 0) ReleaseLocked();
}

// The caller holds mu_. The released_ flag makes a repeat harmless, as when the destructor runs
// after Close.
void FdStream::ReleaseLocked() {
  if (released_) return;
  released_ = true;
  fd_.Reset();
  closed_fd_.Reset();
  read_kick_fd_.Reset();
  write_kick_fd_.Reset();
}

Error FdStream::Wait(short events, const std::atomic<int64_t>& deadline, int kick_fd) {
  for (;;) {
    int timeout_ms = -1;
    int64_t d = deadline.load();
    if (d != Ticks(kNoDeadline)) {
      auto left = TimePoint(TimePoint::duration(d)) - std::chrono::steady_clock::now();
      if (left <= TimePoint::duration::zero()) return ErrTimeout;
      // Round up, so that a wake-up never comes before the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // A wait too long for poll's int is clamped; when poll then returns early, the loop computes
      // the remaining time afresh. Rounding up turns 0.2 ms into 1 ms, where truncation to 0 would
      // make the loop spin.
      timeout_ms = ms > INT_MAX ? INT_MAX : int(ms);
    }
    pollfd fds[3] = {{fd_.Get(), events, 0}, {closed_fd_.Get(), POLLIN, 0}, {kick_fd, POLLIN, 0}};
    int n = poll(fds, 3, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    // Checked first, so closing wins over readiness. This eventfd is not drained, so one poke
    // wakes a blocked reader and a blocked writer alike.
    if (fds[1].revents != 0) return ErrClosed;
    if (fds[2].revents != 0) Drain(kick_fd);  // the deadline changed: recompute it
    if (fds[0].revents != 0) return Error();
  }
}

Result<size_t> FdStream::Read(std::span<uint8_t> buf) {
  const std::span<uint8_t> one[1] = {buf};
  return ReadV(one);
}

Result<size_t> FdStream::ReadV(std::span<const std::span<uint8_t>> parts) {
  constexpr size_t kMaxIov = 8;
  iovec iov[kMaxIov];
  size_t n_iov = 0;
  for (std::span<uint8_t> part : parts) {
    if (part.empty()) continue;
    if (n_iov == kMaxIov) break;  // the rest waits for the next read
    iov[n_iov++] = {part.data(), part.size()};
  }
  // Comes before Enter and the deadline check, so a read with no room returns 0 even on a closed
  // stream.
  if (n_iov == 0) return 0;
  if (!Enter()) return Unexpected(ErrClosed);
  Result<size_t> result;
  for (;;) {
    if (Passed(read_deadline_)) {
      result = Unexpected(ErrTimeout);
      break;
    }
    ssize_t n;
    if (n_iov == 1) {
      n = is_socket_ ? recv(fd_.Get(), iov[0].iov_base, iov[0].iov_len, 0)
                     : read(fd_.Get(), iov[0].iov_base, iov[0].iov_len);
    } else if (is_socket_) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n_iov;
      n = recvmsg(fd_.Get(), &msg, 0);
    } else {
      n = readv(fd_.Get(), iov, static_cast<int>(n_iov));
    }
    if (n > 0) {
      result = size_t(n);
      break;
    }
    // At least one non-empty buffer was passed, so a count of 0 can only mean the end of the
    // stream.
    if (n == 0) {
      result = Unexpected(ErrEOF);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = Unexpected(SysError(Sprintf("read %s", remote_addr_), errno));
      break;
    }
    if (Error err = Wait(POLLIN, read_deadline_, read_kick_fd_.Get())) {
      result = Unexpected(err);
      break;
    }
  }
  {
    // A Close that raced with the read wins, so the reader learns why the stream ended.
    std::lock_guard lock(mu_);
    // The shutdown in Close can make recv return 0, which looks like ErrEOF; this turns it into
    // ErrClosed. Bytes already read are still delivered.
    if (closed_ && !result) result = Unexpected(ErrClosed);
  }
  // Must follow the block above, since Leave locks mu_ itself, and must come after the last use of
  // the descriptors.
  Leave();
  return result;
}

Error FdStream::Write(std::span<const uint8_t> data) {
  // A plain write is a gathered write of one part; the system call costs the same.
  const std::span<const uint8_t> one[1] = {data};
  return WriteV(one);
}

Error FdStream::WriteV(std::span<const std::span<const uint8_t>> parts) {
  if (!Enter()) return ErrClosed;
  Error result;
  // One system call takes many parts; a short write resumes inside the part it stopped in.
  constexpr size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  size_t next = 0;     // the first part not yet in iov
  size_t skip = 0;     // bytes of parts[next] already written
  while (next < parts.size()) {
    if (Passed(write_deadline_)) {
      result = ErrTimeout;
      break;
    }
    size_t n_iov = 0;
    // Empty parts take no iovec slot, so 130 non-empty parts need at least three calls (64, 64 and
    // 2).
    for (size_t i = next; i < parts.size() && n_iov < kMaxIov; i++) {
      size_t off = i == next ? skip : 0;
      if (parts[i].size() == off) continue;
      iov[n_iov].iov_base = const_cast<uint8_t*>(parts[i].data() + off);
      iov[n_iov].iov_len = parts[i].size() - off;
      n_iov++;
    }
    if (n_iov == 0) break;  // only empty parts were left
    ssize_t n;
    if (is_socket_) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n_iov;
      // With MSG_NOSIGNAL a vanished peer gives the error EPIPE instead of a SIGPIPE that could
      // end the process.
      n = sendmsg(fd_.Get(), &msg, MSG_NOSIGNAL);
    } else {
      n = writev(fd_.Get(), iov, int(n_iov));
    }
    if (n >= 0) {
      size_t left = size_t(n);
      // Example: for parts of 4 and 10 bytes and n = 7, the first part is passed with 3 left over,
      // so next is 1 and skip 3, and the following call sends the other 7. Empty parts on the way
      // are passed too, as 0 bytes complete them.
      while (next < parts.size() && left >= parts[next].size() - skip) {
        left -= parts[next].size() - skip;
        skip = 0;
        next++;
      }
      skip += left;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = SysError(Sprintf("write %s", remote_addr_), errno);
      break;
    }
    if (Error err = Wait(POLLOUT, write_deadline_, write_kick_fd_.Get())) {
      result = err;
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Only a failure is replaced; a write that completed stays a success despite a racing Close.
    // After a failure some of the data may already have been sent, and the caller is not told how
    // much.
    if (closed_ && result) result = ErrClosed;
  }
  Leave();
  return result;
}

void FdStream::SetReadDeadline(TimePoint deadline) {
  // Stored before the poke: Wait reloads the deadline after it is woken, and in the reverse order
  // it could drain the poke, read the old value and sleep on. Enter keeps the eventfd open during
  // the poke.
  read_deadline_ = Ticks(deadline);
  if (Enter()) {
    Poke(read_kick_fd_.Get());
    Leave();
  }
}

void FdStream::SetWriteDeadline(TimePoint deadline) {
  write_deadline_ = Ticks(deadline);
  if (Enter()) {
    // The writer has its own eventfd, so a concurrent reader cannot drain a poke meant for it.
    Poke(write_kick_fd_.Get());
    Leave();
  }
}

Error FdStream::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Wrap("close", ErrClosed);
  closed_ = true;
  if (active_ == 0) {
    ReleaseLocked();
  } else {
    // Wake the blocked operations; the last to leave closes the descriptors, so none of them
    // can ever touch a descriptor number that was reused meanwhile.
    Poke(closed_fd_.Get());
    // Ends the connection for the peer right away, although the descriptor itself stays open until
    // the last operation leaves.
    if (is_socket_) shutdown(fd_.Get(), SHUT_RDWR);
  }
  return Error();
}

Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Unexpected(SysError("socketpair", errno));
  }
  // Takes ownership before the first New, so that fds[1] is closed if that call fails.
  util::UniqueFd second(fds[1]);
  auto a = FdStream::New(util::UniqueFd(fds[0]));
  if (!a) return Unexpected(a.error());
  auto b = FdStream::New(std::move(second));
  if (!b) return Unexpected(b.error());
  return std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>(std::move(*a), std::move(*b));
}

}  // namespace qm
