/*
 * Turns messages into wire frames and back. A frame is a 2-byte header length, the header, a
 * 4-byte body length and the body, with both lengths big-endian. readMessage checks each length
 * before it takes memory for it, undoes LZ4 if the header says so, and picks the record type by
 * its number; writeMessage chooses between a plain and a compressed writer that share
 * putFrameHead. Scratch memory comes from the shared pool behind buffers(), and whoever holds a
 * Buffer must Put it back or pass it on, on error paths too. The counting reader and writer wrap a
 * stream and keep its byte count and last call time as well as process-wide totals.
 */
#include "protocol/frames.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "util/errors.h"
#include "util/format.h"

namespace qm::protocol {

namespace detail {
// The function-local static is built on the first call, so logging works even while other globals
// are still being initialized, and concurrent first calls build it once.
const logger::Logger& l() {
  static const logger::Logger fl = logger::NewPackageFacility("protocol", "The BEP protocol");
  return fl;
}
}  // namespace detail

namespace {

using detail::l;

// The facility exists from package start, so that its switch is listed before first use.
[[maybe_unused]] const bool kFacilityRegistered = (l(), true);

// Sums over all counting readers and writers in the process; each of them also keeps its own count
// in tot_.
std::atomic<int64_t> totalIncoming{0};
std::atomic<int64_t> totalOutgoing{0};

const std::map<Compression, std::string_view>& compressionMarshal() {
  static const std::map<Compression, std::string_view> m{
      {CompressMetadata, "metadata"}, {CompressNever, "never"}, {CompressAlways, "always"}};
  return m;
}

// Accepts more words than compressionMarshal() produces: "true" is read as CompressMetadata, not
// CompressAlways, and is written back as "metadata".
const std::map<std::string_view, Compression>& compressionUnmarshal() {
  static const std::map<std::string_view, Compression> m{{"metadata", CompressMetadata},
                                                         {"true", CompressMetadata},
                                                         {"never", CompressNever},
                                                         {"false", CompressNever},
                                                         {"always", CompressAlways}};
  return m;
}

void putUint16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putUint32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Each byte is widened first so that the shifts stay unsigned; a bare uint8_t would be promoted to
// signed int. Bytes 00 01 00 02 give 65538.
uint32_t getUint32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// last is a tick count of the same clock, or the marker never if no call has happened yet. That
// case gives the largest duration, so a check for idleness sees it as long ago; adding to the
// result would overflow.
Clock::Duration sinceMono(Clock& clock, int64_t last, int64_t never) {
  if (last == never) return Clock::Duration::max();
  return clock.Now().time_since_epoch() - Clock::Duration(last);
}

size_t protoSize(const Message& msg) {
  return std::visit([](const auto& m) { return m.ProtoSize(); }, msg);
}

// buf needs room for protoSize(msg) bytes; both writers size their buffers that way.
Result<size_t> marshalTo(const Message& msg, std::span<uint8_t> buf) {
  return std::visit([&](const auto& m) { return m.MarshalTo(buf); }, msg);
}

// An empty record of type number t; errUnknownMessage outside 0-7.
template <size_t I = 0>
Result<Message> newMessage(int32_t t) {
  // The recursion tries the alternatives from 0 upwards and ends here once all have failed, so
  // negative numbers land here as well.
  if constexpr (I == std::variant_size_v<Message>) {
    return Unexpected(errUnknownMessage);
  } else {
    // The position in the variant is the type number on the wire, and typeOf() relies on the same
    // order, so reordering the alternatives would change the protocol.
    if (t == static_cast<int32_t>(I)) return Message(std::in_place_index<I>);
    return newMessage<I + 1>(t);
  }
}

// Reads exactly n bytes into a pooled buffer that grows only as the bytes arrive, so that a
// peer announcing a large body without sending it holds little memory.
Result<Buffer> readBody(Reader& r, size_t n) {
  constexpr size_t kChunk = 1 << 20;
  Buffer buf = buffers().Get(std::min(n, kChunk));
  size_t have = 0;
  while (have < n) {
    // Full but not finished: double the buffer, capped at n. A body of 3 MiB is read through
    // buffers of 1, 2 and 3 MiB. On the first pass have is 0 and the buffer is not empty, so
    // nothing is copied.
    if (have == buf.size()) {
      size_t next = std::min(n, std::max(buf.size() * 2, kChunk));
      Buffer bigger = buffers().Get(next);
      std::memcpy(bigger.data(), buf.data(), have);
      buffers().Put(std::move(buf));
      buf = std::move(bigger);
    }
    Error err = ReadFull(r, buf.span().subspan(have, buf.size() - have));
    if (err) {
      buffers().Put(std::move(buf));
      // ReadFull only knows its own chunk and reports a plain EOF if the stream ends between two
      // chunks. As earlier chunks have arrived, that is still an end in mid-body.
      if (err.Is(ErrEOF) && have > 0) err = ErrUnexpectedEOF;
      return Unexpected(err);
    }
    have = buf.size();
  }
  return buf;
}

}  // namespace

MessageType typeOf(const Message& msg) { return static_cast<MessageType>(msg.index()); }

std::string MarshalText(Compression c) {
  auto it = compressionMarshal().find(c);
  return it == compressionMarshal().end() ? std::string() : std::string(it->second);
}

// An unknown word selects CompressMetadata and is not reported, so the result is an empty Error in
// every case. c must point to a valid Compression.
Error UnmarshalText(std::string_view text, Compression* c) {
  auto it = compressionUnmarshal().find(text);
  *c = it == compressionUnmarshal().end() ? CompressMetadata : it->second;
  return Error();
}

std::string GoString(Compression c) { return Sprintf("%q", String(c)); }

// ErrEOF means the stream ended before the first byte, ErrUnexpectedEOF that it ended partway, as
// when 3 of 4 bytes arrive. An empty buf succeeds without a read, which is how a header of length
// 0 passes. A read of 0 bytes without an error is simply repeated, so the Reader has to make
// progress in the end.
Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = r.Read(buf.subspan(have));
    if (!n) {
      if (n.error().Is(ErrEOF) && have > 0) return ErrUnexpectedEOF;
      return n.error();
    }
    have += *n;
  }
  return Error();
}

// Only the most recently returned buffer is tried; if it is too small it goes back and a new one
// is allocated outside the lock. The bytes are never cleared, so a caller must overwrite all size
// bytes before using them.
Buffer BufferPool::Get(size_t size) {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Buffer b = std::move(free_.back());
      free_.pop_back();
      if (b.cap_ >= size) {
        b.len_ = size;
        return b;
      }
      free_.push_back(std::move(b));
    }
  }
  Buffer b;
  // Capacity is rounded up to min_size_ while len_ stays at the requested size, so small requests
  // leave buffers that larger ones can reuse.
  b.cap_ = std::max(size, min_size_);
  b.data_ = std::make_unique_for_overwrite<uint8_t[]>(b.cap_);
  b.len_ = size;
  return b;
}

// The contents survive only if the capacity suffices; otherwise the old buffer goes to the pool
// and the new one holds arbitrary bytes. Nothing is copied across.
Buffer BufferPool::Upgrade(Buffer buf, size_t size) {
  if (buf.cap_ >= size) {
    buf.len_ = size;
    return buf;
  }
  Put(std::move(buf));
  return Get(size);
}

// A moved-from buffer has no data and is ignored. One above kMaxKept, or one too many for the
// list, is freed when buf goes out of scope, which bounds what the pool retains.
void BufferPool::Put(Buffer buf) {
  if (buf.data_ == nullptr || buf.cap_ > kMaxKept) return;
  std::lock_guard lock(mu_);
  if (free_.size() < kMaxFree) free_.push_back(std::move(buf));
}

BufferPool& buffers() {
  static BufferPool pool(65536);
  return pool;
}

Result<size_t> countingReader::Read(std::span<uint8_t> buf) {
  auto n = r_->Read(buf);
  // The times first: whoever sees the new count also sees the time of the call.
  last_.store(wallNanos(), std::memory_order_relaxed);
  last_mono_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
  if (n) {
    // The release order publishes the two relaxed stores above to a thread that loads tot_ with
    // acquire; with a relaxed add it could see the new count beside an old time.
    tot_.fetch_add(static_cast<int64_t>(*n), std::memory_order_release);
    totalIncoming.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  }
  return n;
}

std::chrono::system_clock::time_point countingReader::Last() const {
  // The cast is needed because the tick of system_clock differs between platforms and may be
  // coarser than a nanosecond.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(last_.load(std::memory_order_relaxed))));
}

Clock::Duration countingReader::SinceLast() const {
  return sinceMono(clock_, last_mono_.load(std::memory_order_relaxed), kNever);
}

Error countingWriter::Write(std::span<const uint8_t> data) {
  Error err = w_->Write(data);
  last_.store(wallNanos(), std::memory_order_relaxed);
  last_mono_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
  // The writer writes all or fails; a failed write is counted as nothing written.
  if (!err) {
    tot_.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_release);
    totalOutgoing.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
  }
  return err;
}

std::chrono::system_clock::time_point countingWriter::Last() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(last_.load(std::memory_order_relaxed))));
}

Clock::Duration countingWriter::SinceLast() const {
  return sinceMono(clock_, last_mono_.load(std::memory_order_relaxed), kNever);
}

// The two loads are separate, so the pair is not one snapshot while traffic is running.
std::pair<int64_t, int64_t> TotalInOut() {
  return {totalIncoming.load(std::memory_order_relaxed),
          totalOutgoing.load(std::memory_order_relaxed)};
}

bool shouldCompressMessage(const Message& msg, Compression c) {
  switch (c) {
    case CompressNever:
      return false;
    case CompressAlways:
      return protoSize(msg) >= kCompressionThreshold;
    case CompressMetadata:
    default:
      // A value outside the table (a hand-edited or future setting) behaves as the default
      // rather than ending the process.
      return !std::holds_alternative<Response>(msg) && protoSize(msg) >= kCompressionThreshold;
  }
}

Result<Buffer> lz4Compress(std::span<const uint8_t> src) {
  // LZ4 takes its sizes as int, so this check has to come before the casts below.
  if (src.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return Unexpected(Error("message too large to compress"));
  }
  // The bound is LZ4's worst case for data that does not shrink, 1019 bytes for an input of 1000,
  // so the call cannot run out of room. The 4 extra bytes hold the plain length, which an LZ4
  // block does not record itself.
  int bound = LZ4_compressBound(static_cast<int>(src.size()));
  Buffer body = buffers().Get(4 + static_cast<size_t>(bound));
  putUint32(body.data(), static_cast<uint32_t>(src.size()));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(src.data()),
                               reinterpret_cast<char*>(body.data() + 4),
                               static_cast<int>(src.size()), bound);
  if (n <= 0 && !src.empty()) {
    buffers().Put(std::move(body));
    return Unexpected(Error("lz4: compression failed"));
  }
  // The final size never exceeds the capacity taken above, so Upgrade only shortens the buffer
  // here and the compressed bytes stay in place.
  return buffers().Upgrade(std::move(body), 4 + static_cast<size_t>(n));
}

Result<Buffer> lz4Decompress(std::span<const uint8_t> body) {
  if (body.size() < 4) return Unexpected(Error("lz4: body shorter than its length prefix"));
  uint32_t u = getUint32(body.data());
  size_t block = body.size() - 4;
  // LZ4 expands a block at most 255 times (plus a little), so a larger claim is a lie.
  if (u > kMaxMessageLen || u > block * 255 + 16) {
    return Unexpected(Errorf("lz4: declared size %d out of range for a block of %d bytes",
                             static_cast<int64_t>(u), static_cast<int64_t>(block)));
  }
  Buffer out = buffers().Get(u);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data() + 4),
                              reinterpret_cast<char*>(out.data()), static_cast<int>(block),
                              static_cast<int>(u));
  // A negative result means malformed input. A block that decodes to fewer bytes than declared is
  // refused as well, since the rest of out would hold leftovers from the pool.
  if (n < 0 || static_cast<uint32_t>(n) != u) {
    buffers().Put(std::move(out));
    return Unexpected(Error("lz4: invalid block"));
  }
  return out;
}

// Returns the next message, or an error once the stream ends or the frame is bad. The checks
// follow the wire order, and a failure while reading the lengths or the header leaves the stream
// inside a frame, so the next call would not start at a frame boundary.
Result<Message> readMessage(Reader& r) {
  // Length and header.
  Buffer buf = buffers().Get(2);
  if (Error err = ReadFull(r, buf.span())) {
    buffers().Put(std::move(buf));
    return Unexpected(Wrap("reading length", err));
  }
  // Read as signed, so 0x8000 becomes -32768 and is refused; the longest header is 32767 bytes.
  auto hlen = static_cast<int16_t>((uint16_t{buf.data()[0]} << 8) | buf.data()[1]);
  if (hlen < 0) {
    buffers().Put(std::move(buf));
    return Unexpected(Errorf("negative header length %d", static_cast<int>(hlen)));
  }
  buf = buffers().Upgrade(std::move(buf), static_cast<size_t>(hlen));
  Header hdr;
  if (Error err = ReadFull(r, buf.span())) {
    buffers().Put(std::move(buf));
    return Unexpected(Wrap("reading header", err));
  }
  Error herr = hdr.Unmarshal(buf.span());
  buffers().Put(std::move(buf));
  if (herr) return Unexpected(Wrap("unmarshalling header", herr));

  // Body length and body.
  buf = buffers().Get(4);
  if (Error err = ReadFull(r, buf.span())) {
    buffers().Put(std::move(buf));
    return Unexpected(Wrap("reading message length", err));
  }
  // A length with the top bit set turns negative and is refused before the cast to size_t could
  // make it huge.
  auto mlen = static_cast<int32_t>(getUint32(buf.data()));
  buffers().Put(std::move(buf));
  if (mlen < 0) return Unexpected(Errorf("negative message length %d", mlen));
  if (mlen > kMaxMessageLen) {
    return Unexpected(
        Errorf("protocol error: message length %d exceeds limit %d", mlen, kMaxMessageLen));
  }
  auto body = readBody(r, static_cast<size_t>(mlen));
  if (!body) return Unexpected(Wrap("reading message", body.error()));

  switch (hdr.Compression) {
    case MessageCompressionNone:
      break;
    case MessageCompressionLZ4: {
      // The plain bytes go into a buffer of their own, so the compressed one can be returned
      // before the result is checked. From here on body means the plain data in both cases.
      auto plain = lz4Decompress(body->span());
      buffers().Put(std::move(*body));
      if (!plain) return Unexpected(Wrap("decompressing message", plain.error()));
      body = std::move(plain);
      break;
    }
    default:
      buffers().Put(std::move(*body));
      return Unexpected(
          Errorf("unknown message compression %d", static_cast<int32_t>(hdr.Compression)));
  }

  // The whole frame has been consumed by now and the error is passed on unwrapped, so a caller can
  // recognize errUnknownMessage, skip this message and read the next frame.
  auto msg = newMessage(static_cast<int32_t>(hdr.Type));
  if (!msg) {
    buffers().Put(std::move(*body));
    return msg;
  }
  Error err = std::visit([&](auto& m) { return m.Unmarshal(body->span()); }, *msg);
  // The pool may hand these bytes out again at once, so msg must not keep views into body.
  buffers().Put(std::move(*body));
  if (err) return Unexpected(Wrap("unmarshalling message", err));
  return msg;
}

namespace {

// Puts the frame's length, header and body length in front of its body, which starts at
// buf[6 + H]; returns H.
Result<size_t> putFrameHead(Buffer& buf, const Header& hdr, size_t body_len) {
  size_t hlen = hdr.ProtoSize();
  putUint16(buf.data(), static_cast<uint16_t>(hlen));
  auto n = hdr.MarshalTo(buf.span().subspan(2, hlen));
  if (!n) return Unexpected(Wrap("marshalling header", n.error()));
  putUint32(buf.data() + 2 + hlen, static_cast<uint32_t>(body_len));
  return hlen;
}

// Header and body share one buffer, so the frame goes out in a single Write. done, if set, is
// called once on each path, as soon as the fields of msg are no longer needed and before the
// write, which may block.
Error writeUncompressedMessage(Writer& w, const Message& msg, const std::function<void()>& done) {
  size_t size = protoSize(msg);
  if (size > static_cast<size_t>(kMaxMessageLen)) {
    if (done) done();
    return Errorf("marshalling message: message of %d bytes exceeds limit %d",
                  static_cast<int64_t>(size), kMaxMessageLen);
  }
  Header hdr{typeOf(msg), MessageCompressionNone};
  size_t hlen = hdr.ProtoSize();
  Buffer buf = buffers().Get(6 + hlen + size);
  auto head = putFrameHead(buf, hdr, size);
  // If the head failed, its error stands in for the body's result, so done still runs before
  // either error is returned.
  Result<size_t> n = head ? marshalTo(msg, buf.span().subspan(6 + hlen))
                          : Result<size_t>(Unexpected(head.error()));
  if (done) done();
  if (!head) {
    buffers().Put(std::move(buf));
    return head.error();
  }
  if (!n) {
    buffers().Put(std::move(buf));
    return Wrap("marshalling message", n.error());
  }
  Error err = w.Write(buf.span());
  size_t written = err ? 0 : buf.size();
  buffers().Put(std::move(buf));
  l().Debugf(
      "wrote %d bytes on the wire (2 bytes length, %d bytes header, 4 bytes message length, %d "
      "bytes message), err=%v",
      written, hlen, size, err);
  if (err) return Wrap("writing message", err);
  return Error();
}

Error writeCompressedMessage(Writer& w, const Message& msg, const std::function<void()>& done) {
  size_t size = protoSize(msg);
  if (size > static_cast<size_t>(kMaxMessageLen)) {
    if (done) done();
    return Errorf("marshalling message: message of %d bytes exceeds limit %d",
                  static_cast<int64_t>(size), kMaxMessageLen);
  }
  // The message is first laid out in full, as LZ4 needs one contiguous input. After done() only
  // the type index of msg is used, not its fields.
  Buffer plain = buffers().Get(size);
  auto n = marshalTo(msg, plain.span());
  if (done) done();
  if (!n) {
    buffers().Put(std::move(plain));
    return Wrap("marshalling message", n.error());
  }
  auto body = lz4Compress(plain.span());
  if (!body) {
    buffers().Put(std::move(plain));
    return Wrap("compressing message", body.error());
  }
  Header hdr{typeOf(msg), MessageCompressionLZ4};
  size_t hlen = hdr.ProtoSize();
  // The plain bytes are already compressed into body, so their buffer can be reused for the frame,
  // even if Upgrade discards the contents.
  Buffer buf = buffers().Upgrade(std::move(plain), 6 + hlen + body->size());
  auto head = putFrameHead(buf, hdr, body->size());
  if (!head) {
    buffers().Put(std::move(buf));
    buffers().Put(std::move(*body));
    return head.error();
  }
  std::memcpy(buf.data() + 6 + hlen, body->data(), body->size());
  // Kept for the log line, because body is moved back to the pool before the write.
  size_t clen = body->size();
  buffers().Put(std::move(*body));
  Error err = w.Write(buf.span());
  size_t written = err ? 0 : buf.size();
  buffers().Put(std::move(buf));
  l().Debugf(
      "wrote %d bytes on the wire (2 bytes length, %d bytes header, 4 bytes message length, %d "
      "bytes message (%d uncompressed)), err=%v",
      written, hlen, clen, size, err);
  if (err) return Wrap("writing message", err);
  return Error();
}

}  // namespace

// The header records whether the body is compressed, so the reading side does not need to know c.
// done may be empty.
Error writeMessage(Writer& w, const Message& msg, Compression c,
                   const std::function<void()>& done) {
  if (shouldCompressMessage(msg, c)) return writeCompressedMessage(w, msg, done);
  return writeUncompressedMessage(w, msg, done);
}

}  // namespace qm::protocol
