// Byte streams with deadlines.
//
// A Stream is one connected, ordered byte stream (a TCP connection, a socket pair, later TLS
// on top of one). Reads and writes block the calling thread until they can proceed, a
// deadline passes (ErrTimeout) or the stream is closed (ErrClosed). Close may be called from
// any thread at any time and wakes a blocked reader or writer; that is how an owner ends a
// reader that waits for data. One reader and one writer may work at the same time.
//
//   stream->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
//   if (Error err = qm::ReadFull(*stream, header)) { ... err.Is(qm::ErrTimeout) ... }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/errors.h"
#include "util/unique_fd.h"

namespace qm {

class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The "no deadline" value of the deadline setters.
  static constexpr TimePoint kNoDeadline = TimePoint::max();

  virtual ~Stream() = default;

  // Reads at least one byte (at most buf.size()) and returns the count; ErrEOF once the peer
  // has ended the stream. An empty buf returns 0 at once.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Reads into the parts in order, as if they were one buffer, with the same results as Read.
  // Streams that can scatter one read over several buffers override it; this one reads into
  // the first part that is not empty.
  virtual Result<size_t> ReadV(std::span<const std::span<uint8_t>> parts);
  // Writes all of data, or fails.
  virtual Error Write(std::span<const uint8_t> data) = 0;
  // Writes the parts one after the other, as if joined, or fails. Streams that can hand
  // several buffers to the system at once override it; this one writes large parts straight
  // from where they are and joins runs of small ones, so that a stream with a cost per call
  // (a TLS record each) does not pay it for every small piece.
  virtual Error WriteV(std::span<const std::span<const uint8_t>> parts);

  // Deadlines are absolute and on the monotonic clock. A new deadline also applies to an
  // operation already blocked; a deadline in the past makes operations fail with ErrTimeout
  // (which is also a way to interrupt a blocked one without closing).
  virtual void SetReadDeadline(TimePoint deadline) = 0;
  virtual void SetWriteDeadline(TimePoint deadline) = 0;
  void SetDeadline(TimePoint deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  // Closes the stream; blocked and later operations fail with ErrClosed. A second Close
  // returns an error that Is ErrClosed.
  virtual Error Close() = 0;

  // The addresses of the two ends, as "192.0.2.1:22000", "[2001:db8::1]:22000" or, for local
  // sockets, "unix:<path>" ("unix" alone for an unnamed one).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Writes parts with write (called with one span at a time): parts of at least direct bytes
// from where they are, runs of smaller ones joined first. The plain form of a gathered write.
template <typename WriteFn>
Error WriteJoined(std::span<const std::span<const uint8_t>> parts, WriteFn&& write,
                  size_t direct = 16 << 10) {
  std::vector<uint8_t> joined;
  for (std::span<const uint8_t> part : parts) {
    if (part.size() < direct) {
      joined.insert(joined.end(), part.begin(), part.end());
      continue;
    }
    if (!joined.empty()) {
      if (Error err = write(std::span<const uint8_t>(joined))) return err;
      joined.clear();
    }
    if (Error err = write(part)) return err;
  }
  if (joined.empty()) return Error();
  return write(std::span<const uint8_t>(joined));
}

// Reads exactly buf.size() bytes: ErrEOF when the stream ended before the first byte,
// ErrUnexpectedEOF when it ended after some.
Error ReadFull(Stream& stream, std::span<uint8_t> buf);

// A Stream over a connected socket (or a pipe-like descriptor), which it owns.
class FdStream final : public Stream {
 public:
  // Takes fd (closed on failure too) and switches it to non-blocking mode.
  static Result<std::unique_ptr<FdStream>> New(util::UniqueFd fd);
  static Result<std::unique_ptr<FdStream>> New(int fd) { return New(util::UniqueFd(fd)); }
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> ReadV(std::span<const std::span<uint8_t>> parts) override;
  Error Write(std::span<const uint8_t> data) override;
  Error WriteV(std::span<const std::span<const uint8_t>> parts) override;
  void SetReadDeadline(TimePoint deadline) override;
  void SetWriteDeadline(TimePoint deadline) override;
  Error Close() override;
  std::string LocalAddr() const override { return local_addr_; }
  std::string RemoteAddr() const override { return remote_addr_; }

  // The descriptor, for socket options; valid until Close.
  int fd() const { return fd_.Get(); }

 private:
  FdStream(util::UniqueFd fd, util::UniqueFd closed_fd, util::UniqueFd read_kick_fd,
           util::UniqueFd write_kick_fd);
  // Marks one operation as using the descriptors; false once closed.
  bool Enter();
  void Leave();
  void ReleaseLocked();
  // Waits until fd has events, the deadline passes or the stream closes.
  Error Wait(short events, const std::atomic<int64_t>& deadline, int kick_fd);

  // Closed together by ReleaseLocked, when no operation is inside any more.
  util::UniqueFd fd_;
  util::UniqueFd closed_fd_;      // an eventfd that becomes readable, for good, on Close
  util::UniqueFd read_kick_fd_;   // an eventfd poked when the read deadline changes
  util::UniqueFd write_kick_fd_;  // the same for the write deadline
  bool is_socket_ = false;
  std::string local_addr_;
  std::string remote_addr_;

  std::atomic<int64_t> read_deadline_;  // steady_clock ticks, max for none
  std::atomic<int64_t> write_deadline_;

  std::mutex mu_;
  bool closed_ = false;
  int active_ = 0;  // operations inside; the descriptors are closed when the last one leaves
  bool released_ = false;
};

// Two connected streams (a Unix socket pair), for tests.
Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> SocketPair();

}  // namespace qm
