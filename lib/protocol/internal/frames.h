// Frames: how one message travels on a device connection. The package's own machinery; other
// packages use the connection.
//
// A frame is a 2-byte header length H, the encoded Header {Type, Compression}, a 4-byte body
// length M and the body, all integers big-endian. The body is the encoded message, or its LZ4
// form: the 4-byte uncompressed length followed by one LZ4 block. Buffers come from a shared
// pool; the byte-counting wrappers keep traffic totals and the time of the last read and write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "logger/logger.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "util/clock.h"
#include "util/error.h"

namespace qm::protocol::internal {

// The eight messages a frame can carry; the alternative's index is its type number.
using Message =
    std::variant<::qm::protocol::ClusterConfig, ::qm::protocol::Index, ::qm::protocol::IndexUpdate,
                 ::qm::protocol::Request, ::qm::protocol::Response,
                 ::qm::protocol::DownloadProgress, ::qm::protocol::Ping, ::qm::protocol::Close>;

// The type number of a message (the Type of its frame header).
MessageType typeOf(const Message& msg);

// The largest header, body or uncompressed body a peer may announce. Anything larger is
// refused before a byte of it is allocated; it still admits an index of a very large file.
inline constexpr int64_t kMaxMessageLen = 500'000'000;
// Messages smaller than this are never compressed.
inline constexpr size_t kCompressionThreshold = 128;

// A frame whose type number is unknown; it has been read whole and may simply be skipped.
inline const Error errUnknownMessage{"unknown message"};

// A byte buffer with a capacity and a length; its bytes are not initialised.
class Buffer {
 public:
  Buffer() = default;
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  std::span<uint8_t> span() { return {data_.get(), len_}; }
  std::span<const uint8_t> span() const { return {data_.get(), len_}; }

 private:
  friend class BufferPool;
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

// Reusable buffers, safe for concurrent use. It keeps a few free buffers and may drop any.
class BufferPool {
 public:
  explicit BufferPool(size_t min_size) : min_size_(min_size) {}

  // A buffer of length size: a free one cut to size when one is large enough, else a new one
  // of capacity max(size, min_size).
  Buffer Get(size_t size);
  // buf cut to size when its capacity suffices, else buf goes back and Get(size) is returned.
  // The contents are not carried over.
  Buffer Upgrade(Buffer buf, size_t size);
  // Returns buf to the pool, whatever its size.
  void Put(Buffer buf);

  size_t min_size() const { return min_size_; }

 private:
  static constexpr size_t kMaxFree = 32;
  // Huge buffers (a rare large index) are not worth holding on to.
  static constexpr size_t kMaxKept = 16 << 20;

  const size_t min_size_;
  std::mutex mu_;
  std::vector<Buffer> free_;
};

// The pool of every connection whose options name no other; its buffers hold at least 65536
// bytes.
BufferPool& buffers();
std::shared_ptr<BufferPool> sharedBuffers();

// Counts the bytes read through it, here and in its group's counters, and keeps the time of
// the last read call (made or failed): in wall-clock time for display and on clock for the
// connection's time-outs.
class countingReader final : public Reader {
 public:
  countingReader(std::shared_ptr<Reader> r, Clock& clock,
                 TrafficCounters& group = ProcessTraffic())
      : r_(std::move(r)), clock_(clock), group_(group) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> ReadV(std::span<const std::span<uint8_t>> parts) override;
  int64_t Tot() const { return tot_.load(std::memory_order_acquire); }
  // The Unix epoch until the first read call.
  std::chrono::system_clock::time_point Last() const;
  // How long ago the last read call was, on the clock; very long when there was none.
  Clock::Duration SinceLast() const;

 private:
  std::shared_ptr<Reader> r_;
  Clock& clock_;
  TrafficCounters& group_;
  std::atomic<int64_t> tot_{0};
  std::atomic<int64_t> last_{0};            // wall clock, ns since the epoch
  std::atomic<int64_t> last_mono_{kNever};  // clock ticks
  static constexpr int64_t kNever = INT64_MIN;

  Result<size_t> count(Result<size_t> n);
};

class countingWriter final : public Writer {
 public:
  countingWriter(std::shared_ptr<Writer> w, Clock& clock,
                 TrafficCounters& group = ProcessTraffic())
      : w_(std::move(w)), clock_(clock), group_(group) {}
  Error Write(std::span<const uint8_t> data) override;
  Error WriteV(std::span<const std::span<const uint8_t>> parts) override;
  int64_t Tot() const { return tot_.load(std::memory_order_acquire); }
  std::chrono::system_clock::time_point Last() const;
  Clock::Duration SinceLast() const;
  // How long the write in progress has gone without passing on a piece; zero while none is
  // in progress. Writes are handed on in pieces of at most kProgressPiece bytes, so a slow
  // but moving peer shows progress while a peer that stopped reading does not.
  Clock::Duration StalledFor() const;

  static constexpr size_t kProgressPiece = 256 << 10;

 private:
  void count(const Error& err, size_t n);
  Error writePieces(std::span<const std::span<const uint8_t>> parts);

  std::shared_ptr<Writer> w_;
  Clock& clock_;
  TrafficCounters& group_;
  std::atomic<int64_t> tot_{0};
  std::atomic<int64_t> last_{0};
  std::atomic<int64_t> last_mono_{kNever};
  // When the write in progress started or last passed on a piece (clock ticks); kNever
  // while no write is in progress.
  std::atomic<int64_t> pending_since_{kNever};
  static constexpr int64_t kNever = INT64_MIN;
};

// Whether msg goes out in the LZ4 form under setting c: messages of 128 bytes or more, but
// never a Response under CompressMetadata, always under CompressAlways, never under
// CompressNever. A setting outside these reads as CompressMetadata.
bool shouldCompressMessage(const Message& msg, Compression c);

// The LZ4 body form of an encoded message, and back. lz4Decompress refuses a declared size
// above kMaxMessageLen or beyond what the block could expand to, and a block that does not
// decode to exactly the declared size.
// An LZ4 body that is only its length prefix with a declared size of 0 is an empty message.
Result<Buffer> lz4Compress(std::span<const uint8_t> src, BufferPool& pool = buffers());
Result<Buffer> lz4Decompress(std::span<const uint8_t> body, BufferPool& pool = buffers());

// Plain Response bodies from this size on have their data read in place, straight into the
// record's vector.
inline constexpr int32_t kDirectResponseMin = 4096;

// Where the data of a Response read in place goes: given the response's ID and the data's
// length, a vector to read it into (any size: it is resized to the length and overwritten). A
// connection hands out the buffer that its waiting request made ready, so the data lands
// once, in the memory its requester returns, and the reader neither allocates nor clears it.
class ResponseStorage {
 public:
  virtual ~ResponseStorage() = default;
  virtual std::vector<uint8_t> Take(int32_t id, size_t len) = 0;
};

// The memory that reading and decoding messages may have in flight at once, shared by every
// connection it is given to: bodies as read and as decompressed, and the records built.
class DecodeMemory {
 public:
  explicit DecodeMemory(int64_t capacity) : capacity_(capacity) {}
  // Takes n bytes, or nothing (false) when they would pass the capacity.
  bool Reserve(int64_t n) {
    int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > capacity_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
    return true;
  }
  void Release(int64_t n) { used_.fetch_sub(n, std::memory_order_acq_rel); }
  int64_t InUse() const { return used_.load(std::memory_order_acquire); }

 private:
  const int64_t capacity_;
  std::atomic<int64_t> used_{0};
};

// The decode memory of every connection that is given no other.
inline constexpr int64_t kProcessDecodeMemory = int64_t{768} << 20;
DecodeMemory& processDecodeMemory();

// Reads exactly one frame and decodes its message. errUnknownMessage for a frame of an
// unknown type, which has then been consumed; any other error leaves the stream unusable.
// A message may hold DecodeBudget(its length on the wire) bytes: its body as read, its
// decompressed body (counted before it is made) and the records decoded from it. All of that
// is drawn from memory while the message is read and decoded, and given back once it is
// done. A message that would pass either bound fails with an error that Is ErrDecodeBudget.
// A Response read in place gets its data vector from storage when one is given.
Result<Message> readMessage(Reader& r, BufferPool& pool = buffers(),
                            ResponseStorage* storage = nullptr,
                            DecodeMemory& memory = processDecodeMemory());

// Writes msg as one frame with one Write call, compressed when c says so. done (when given)
// runs once msg has been encoded, before the write, and also when encoding fails: after it the
// caller may reuse whatever msg refers to.
Error writeMessage(Writer& w, const Message& msg, Compression c,
                   const std::function<void()>& done = {}, BufferPool& pool = buffers());

// A growing byte buffer whose new bytes are not initialised. Besides its own bytes it may
// refer to spans held elsewhere (large response data), which it sends in their place without
// copying them.
class FrameBuffer {
 public:
  // n more bytes at the end, to be written by the caller.
  uint8_t* Grow(size_t n);
  // Cuts the own length to n (at most the current length, and not below a referred span).
  void Shrink(size_t n) { len_ = n; }
  // Makes data the next bytes of the buffer without copying them; data must stay unchanged
  // until the buffer is cleared.
  void Refer(std::span<const uint8_t> data);
  // Empties the buffer, keeping its storage when that is at most keep bytes.
  void Clear(size_t keep);
  // The own bytes.
  size_t size() const { return len_; }
  // The own bytes and the referred ones.
  size_t Total() const { return len_ + referred_bytes_; }
  size_t Referred() const { return referred_.size(); }
  // The own bytes; without referred spans, these are all of the buffer.
  std::span<const uint8_t> span() const { return {data_.get(), len_}; }
  // All the bytes in order, as parts of a gathered write (valid until the buffer changes).
  void Pieces(std::vector<std::span<const uint8_t>>& parts) const;

 private:
  struct Ref {
    size_t at;  // own bytes before it
    std::span<const uint8_t> data;
  };
  std::unique_ptr<uint8_t[]> data_;
  size_t len_ = 0;
  size_t cap_ = 0;
  std::vector<Ref> referred_;
  size_t referred_bytes_ = 0;
};

// Response data at least this large goes out from the sender's own buffer when a frame
// buffer may refer to it; copying smaller data costs less than the extra piece of the write.
inline constexpr size_t kReferMinData = 16 << 10;

// Encodes msg as one frame at the end of out, compressed when c says so (sizing the message
// once); the writer uses it to send several queued messages with one write. With refer set,
// the data of an uncompressed Response of at least kReferMinData bytes is referred to, not
// copied (out.Referred() grows): msg must then stay unchanged until out is cleared. On error
// out is as it was.
Error appendFrame(FrameBuffer& out, const Message& msg, Compression c,
                  BufferPool& pool = buffers(), bool refer = false);

// The package's logging facility, "protocol".
const logger::Logger& l();

}  // namespace qm::protocol::internal
