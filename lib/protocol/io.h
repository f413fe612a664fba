// The byte streams a connection runs over, and the traffic counters it keeps.
//
// A connection reads through a Reader and writes through a Writer, usually the two sides of
// one Stream that its owner keeps (and closes). Every connection adds the bytes it moves to a
// set of TrafficCounters: the process-wide one unless its options name another.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "util/error.h"
#include "util/stream.h"

namespace qm::protocol {

// One direction of a byte stream, as the connection uses it. Read returns at least one byte
// or an error (ErrEOF at the end); Write writes all of data or fails.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Reads into the parts in order as if they were one buffer, with the results of Read. This
  // form reads into the first part that is not empty; readers that can scatter one read
  // override it.
  virtual Result<size_t> ReadV(std::span<const std::span<uint8_t>> parts) {
    for (std::span<uint8_t> part : parts) {
      if (!part.empty()) return Read(part);
    }
    return 0;
  }
};
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::span<const uint8_t> data) = 0;
  // Writes the parts as if joined, or fails. This form joins runs of small parts and writes
  // large ones as they are; writers that can pass several buffers on at once override it.
  virtual Error WriteV(std::span<const std::span<const uint8_t>> parts) {
    return WriteJoined(parts, [this](std::span<const uint8_t> data) { return Write(data); });
  }
};

// The reading and writing sides of a Stream, which stays owned (and closed) by its owner.
class StreamReader final : public Reader {
 public:
  explicit StreamReader(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  Result<size_t> ReadV(std::span<const std::span<uint8_t>> parts) override {
    return s_->ReadV(parts);
  }

 private:
  std::shared_ptr<Stream> s_;
};
class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  Error Write(std::span<const uint8_t> data) override { return s_->Write(data); }
  Error WriteV(std::span<const std::span<const uint8_t>> parts) override {
    return s_->WriteV(parts);
  }

 private:
  std::shared_ptr<Stream> s_;
};

// Fills all of buf: ErrEOF when the stream ended before the first byte, ErrUnexpectedEOF
// when it ended part way, or the reader's own error.
[[nodiscard]] Error ReadFull(Reader& r, std::span<uint8_t> buf);

// Bytes read and written by a group of connections.
struct TrafficCounters {
  std::atomic<int64_t> in{0};
  std::atomic<int64_t> out{0};
};

// The counters of every connection that names no others.
TrafficCounters& ProcessTraffic();

// The bytes read and written by all connections on the process-wide counters: (incoming,
// outgoing).
std::pair<int64_t, int64_t> TotalInOut();

}  // namespace qm::protocol
