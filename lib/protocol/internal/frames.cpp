#include "protocol/internal/frames.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "protocol/proto_codec.h"
#include "util/errors.h"
#include "util/format.h"

namespace qm::protocol {

TrafficCounters& ProcessTraffic() {
  static TrafficCounters counters;
  return counters;
}

std::pair<int64_t, int64_t> TotalInOut() {
  return {ProcessTraffic().in.load(std::memory_order_relaxed),
          ProcessTraffic().out.load(std::memory_order_relaxed)};
}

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

}  // namespace qm::protocol

namespace qm::protocol::internal {

const logger::Logger& l() {
  static const logger::Logger fl = logger::NewPackageFacility("protocol", "The BEP protocol");
  return fl;
}

namespace {

// The facility exists from package start, so that its switch is listed before first use.
[[maybe_unused]] const bool kFacilityRegistered = (l(), true);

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
uint32_t getUint32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock::Duration sinceMono(Clock& clock, int64_t last, int64_t never) {
  if (last == never) return Clock::Duration::max();
  return clock.Now().time_since_epoch() - Clock::Duration(last);
}

size_t protoSize(const Message& msg) {
  return std::visit([](const auto& m) { return m.ProtoSize(); }, msg);
}

// An empty record of type number t; errUnknownMessage outside 0-7.
template <size_t I = 0>
Result<Message> newMessage(int32_t t) {
  if constexpr (I == std::variant_size_v<Message>) {
    return Unexpected(errUnknownMessage);
  } else {
    if (t == static_cast<int32_t>(I)) return Message(std::in_place_index<I>);
    return newMessage<I + 1>(t);
  }
}

// The largest data read in place: what our own requests may ask for.
constexpr int64_t kMaxResponseData = 16 << 20;
// A Response's ID and data key and length take at most this many bytes.
constexpr size_t kResponsePrefixMax = 32;

// One message's share of the decode memory: what its buffers and records hold, drawn from the
// shared memory as they grow and given back when the message is done, within the message's
// own budget.
class messageBudget final : public DecodeAllowance {
 public:
  messageBudget(DecodeMemory& memory, int64_t budget)
      : DecodeAllowance(0), memory_(memory), budget_left_(budget) {}
  ~messageBudget() override { memory_.Release(drawn_); }

  // Holds n bytes for a buffer: false when the message's budget or the shared memory has no
  // room for them.
  bool Hold(int64_t n) {
    if (n > budget_left_ || !memory_.Reserve(n)) return false;
    budget_left_ -= n;
    drawn_ += n;
    return true;
  }
  // Gives back a buffer that is gone; it stays counted against the message's budget.
  void Drop(int64_t n) {
    memory_.Release(n);
    drawn_ -= n;
  }

 protected:
  // Records are charged against what was drawn; more is drawn in steps, so that the shared
  // memory is touched a few times per message rather than per record.
  bool Refill() override {
    const int64_t need = -left_;
    const int64_t step = std::min(budget_left_, std::max(need, kStep));
    if (step < need) return false;
    int64_t got = step;
    if (!Hold(got)) {
      got = need;
      if (!Hold(got)) return false;
    }
    left_ += got;
    return true;
  }

 private:
  static constexpr int64_t kStep = 256 << 10;
  DecodeMemory& memory_;
  int64_t budget_left_;
  int64_t drawn_ = 0;
};

// Reads exactly n bytes into a pooled buffer that grows only as the bytes arrive, so that a
// peer announcing a large body without sending it holds little memory, of its own or of the
// shared decode memory.
Result<Buffer> readBody(Reader& r, size_t n, BufferPool& pool, messageBudget& budget) {
  constexpr size_t kChunk = 1 << 20;
  if (!budget.Hold(static_cast<int64_t>(std::min(n, kChunk)))) return Unexpected(ErrDecodeBudget);
  Buffer buf = pool.Get(std::min(n, kChunk));
  size_t have = 0;
  while (have < n) {
    if (have == buf.size()) {
      size_t next = std::min(n, std::max(buf.size() * 2, kChunk));
      if (!budget.Hold(static_cast<int64_t>(next - buf.size()))) {
        pool.Put(std::move(buf));
        return Unexpected(ErrDecodeBudget);
      }
      Buffer bigger = pool.Get(next);
      std::memcpy(bigger.data(), buf.data(), have);
      pool.Put(std::move(buf));
      buf = std::move(bigger);
    }
    Error err = ReadFull(r, buf.span().subspan(have, buf.size() - have));
    if (err) {
      pool.Put(std::move(buf));
      if (err.Is(ErrEOF) && have > 0) err = ErrUnexpectedEOF;
      return Unexpected(err);
    }
    have = buf.size();
  }
  return buf;
}

// Reads a plain Response body of n bytes whose data is read from the stream straight into the
// record, saving a copy of every block. The usual form (ID, then the data) takes this path;
// any other order, or data beyond the largest request, is decoded from a whole body.
Result<Message> readResponse(Reader& r, size_t n, BufferPool& pool, ResponseStorage* storage,
                             messageBudget& budget) {
  uint8_t prefix[kResponsePrefixMax];
  size_t have = 0;
  auto read = [&](std::span<uint8_t> into) {
    Error err = ReadFull(r, into);
    if (err.Is(ErrEOF) && have > 0) err = ErrUnexpectedEOF;
    if (!err) have += into.size();
    return err;
  };
  auto readByte = [&]() -> Error {
    if (have == n || have == sizeof(prefix)) return Error("no room");
    return read(std::span<uint8_t>(prefix + have, 1));
  };
  auto varint = [&](uint64_t& v) -> Error {
    v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (Error err = readByte()) return err;
      const uint8_t b = prefix[have - 1];
      v |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return Error();
    }
    return Error("no room");
  };

  Response resp;
  uint64_t key = 0, len = 0;
  Error err = varint(key);
  if (!err && key == (1 << 3 | 0)) {
    uint64_t id = 0;
    err = varint(id);
    resp.ID = static_cast<int32_t>(static_cast<uint32_t>(id));
    if (!err) err = varint(key);
  }
  const bool direct = !err && key == (2 << 3 | 2) && !varint(len) &&
                      len <= static_cast<uint64_t>(kMaxResponseData) && len <= n - have;
  if (err && (err.Is(ErrEOF) || err.Is(ErrUnexpectedEOF) || have == 0)) {
    return Unexpected(Wrap("reading message", err));
  }
  if (!direct) {
    // The whole body, the prefix read so far first.
    if (!budget.Hold(static_cast<int64_t>(n))) {
      return Unexpected(Wrap("reading message", ErrDecodeBudget));
    }
    Buffer body = pool.Get(n);
    std::memcpy(body.data(), prefix, have);
    if (Error rerr = read(body.span().subspan(have))) {
      pool.Put(std::move(body));
      return Unexpected(Wrap("reading message", rerr));
    }
    Response whole;
    Error derr = whole.Unmarshal(body.span(), budget);
    pool.Put(std::move(body));
    if (derr) return Unexpected(Wrap("unmarshalling message", derr));
    return Message(std::move(whole));
  }
  if (!budget.Hold(static_cast<int64_t>(len))) {
    return Unexpected(Wrap("reading message", ErrDecodeBudget));
  }
  if (storage != nullptr) resp.Data = storage->Take(resp.ID, static_cast<size_t>(len));
  resp.Data.resize(static_cast<size_t>(len));
  if (Error rerr = read(resp.Data)) return Unexpected(Wrap("reading message", rerr));
  // The fields after the data (the code), decoded into the same record.
  Buffer tail = pool.Get(n - have);
  if (Error rerr = read(tail.span())) {
    pool.Put(std::move(tail));
    return Unexpected(Wrap("reading message", rerr));
  }
  Error derr = resp.Unmarshal(tail.span(), budget);
  pool.Put(std::move(tail));
  if (derr) return Unexpected(Wrap("unmarshalling message", derr));
  return Message(std::move(resp));
}

}  // namespace

MessageType typeOf(const Message& msg) { return static_cast<MessageType>(msg.index()); }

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
  b.cap_ = std::max(size, min_size_);
  b.data_ = std::make_unique_for_overwrite<uint8_t[]>(b.cap_);
  b.len_ = size;
  return b;
}

Buffer BufferPool::Upgrade(Buffer buf, size_t size) {
  if (buf.cap_ >= size) {
    buf.len_ = size;
    return buf;
  }
  Put(std::move(buf));
  return Get(size);
}

void BufferPool::Put(Buffer buf) {
  if (buf.data_ == nullptr || buf.cap_ > kMaxKept) return;
  std::lock_guard lock(mu_);
  if (free_.size() < kMaxFree) free_.push_back(std::move(buf));
}

BufferPool& buffers() { return *sharedBuffers(); }

std::shared_ptr<BufferPool> sharedBuffers() {
  static const auto pool = std::make_shared<BufferPool>(65536);
  return pool;
}

Result<size_t> countingReader::Read(std::span<uint8_t> buf) { return count(r_->Read(buf)); }

Result<size_t> countingReader::ReadV(std::span<const std::span<uint8_t>> parts) {
  return count(r_->ReadV(parts));
}

Result<size_t> countingReader::count(Result<size_t> n) {
  // The times first: whoever sees the new count also sees the time of the call.
  last_.store(wallNanos(), std::memory_order_relaxed);
  last_mono_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
  if (n) {
    tot_.fetch_add(static_cast<int64_t>(*n), std::memory_order_release);
    group_.in.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  }
  return n;
}

std::chrono::system_clock::time_point countingReader::Last() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(last_.load(std::memory_order_relaxed))));
}

Clock::Duration countingReader::SinceLast() const {
  return sinceMono(clock_, last_mono_.load(std::memory_order_relaxed), kNever);
}

Error countingWriter::Write(std::span<const uint8_t> data) {
  const std::span<const uint8_t> parts[1] = {data};
  return writePieces(parts);
}

Error countingWriter::WriteV(std::span<const std::span<const uint8_t>> parts) {
  return writePieces(parts);
}

// Hands the parts on in pieces of at most kProgressPiece bytes, noting the time after each,
// so that the stall watch sees a peer that still takes data. Small writes, the common case,
// are one call as before.
Error countingWriter::writePieces(std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (auto part : parts) total += part.size();
  pending_since_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
  Error err;
  if (total <= kProgressPiece) {
    err = parts.size() == 1 ? w_->Write(parts[0]) : w_->WriteV(parts);
    count(err, total);
  } else {
    std::vector<std::span<const uint8_t>> piece;
    size_t i = 0, off = 0;  // the next byte: part i at off
    while (!err && i < parts.size()) {
      piece.clear();
      size_t n = 0;
      while (i < parts.size() && n < kProgressPiece) {
        const size_t take = std::min(parts[i].size() - off, kProgressPiece - n);
        if (take > 0) piece.push_back(parts[i].subspan(off, take));
        n += take;
        off += take;
        if (off == parts[i].size()) {
          i++;
          off = 0;
        }
      }
      if (n == 0) break;
      err = piece.size() == 1 ? w_->Write(piece[0]) : w_->WriteV(piece);
      count(err, n);
      pending_since_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
  pending_since_.store(kNever, std::memory_order_relaxed);
  return err;
}

void countingWriter::count(const Error& err, size_t n) {
  last_.store(wallNanos(), std::memory_order_relaxed);
  last_mono_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
  // The writer writes all or fails; a failed write is counted as nothing written.
  if (!err) {
    tot_.fetch_add(static_cast<int64_t>(n), std::memory_order_release);
    group_.out.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
}

std::chrono::system_clock::time_point countingWriter::Last() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(last_.load(std::memory_order_relaxed))));
}

Clock::Duration countingWriter::SinceLast() const {
  return sinceMono(clock_, last_mono_.load(std::memory_order_relaxed), kNever);
}

Clock::Duration countingWriter::StalledFor() const {
  const int64_t since = pending_since_.load(std::memory_order_relaxed);
  if (since == kNever) return Clock::Duration::zero();
  return clock_.Now().time_since_epoch() - Clock::Duration(since);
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

Result<Buffer> lz4Compress(std::span<const uint8_t> src, BufferPool& pool) {
  if (src.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return Unexpected(Error("message too large to compress"));
  }
  int bound = LZ4_compressBound(static_cast<int>(src.size()));
  Buffer body = pool.Get(4 + static_cast<size_t>(bound));
  putUint32(body.data(), static_cast<uint32_t>(src.size()));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(src.data()),
                               reinterpret_cast<char*>(body.data() + 4),
                               static_cast<int>(src.size()), bound);
  if (n <= 0 && !src.empty()) {
    pool.Put(std::move(body));
    return Unexpected(Error("lz4: compression failed"));
  }
  return pool.Upgrade(std::move(body), 4 + static_cast<size_t>(n));
}

Result<Buffer> lz4Decompress(std::span<const uint8_t> body, BufferPool& pool) {
  if (body.size() < 4) return Unexpected(Error("lz4: body shorter than its length prefix"));
  uint32_t u = getUint32(body.data());
  size_t block = body.size() - 4;
  // A declared size of 0 with nothing after the prefix is how an empty message travels.
  if (u == 0 && block == 0) return pool.Get(0);
  // LZ4 expands a block at most 255 times (plus a little), so a larger claim is a lie.
  if (u > kMaxMessageLen || u > block * 255 + 16) {
    return Unexpected(Errorf("lz4: declared size %d out of range for a block of %d bytes",
                             static_cast<int64_t>(u), static_cast<int64_t>(block)));
  }
  Buffer out = pool.Get(u);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data() + 4),
                              reinterpret_cast<char*>(out.data()), static_cast<int>(block),
                              static_cast<int>(u));
  if (n < 0 || static_cast<uint32_t>(n) != u) {
    pool.Put(std::move(out));
    return Unexpected(Error("lz4: invalid block"));
  }
  return out;
}

DecodeMemory& processDecodeMemory() {
  static DecodeMemory* memory = new DecodeMemory(kProcessDecodeMemory);
  return *memory;
}

Result<Message> readMessage(Reader& r, BufferPool& pool, ResponseStorage* storage,
                            DecodeMemory& memory) {
  // Length and header, read into a small buffer of our own: they are at most 32767 bytes.
  uint8_t small[4];
  if (Error err = ReadFull(r, std::span<uint8_t>(small, 2))) {
    return Unexpected(Wrap("reading length", err));
  }
  auto hlen = static_cast<int16_t>((uint16_t{small[0]} << 8) | small[1]);
  if (hlen < 0) return Unexpected(Errorf("negative header length %d", static_cast<int>(hlen)));
  Header hdr;
  {
    Buffer buf = pool.Get(static_cast<size_t>(hlen));
    Error err = ReadFull(r, buf.span());
    if (err) {
      pool.Put(std::move(buf));
      return Unexpected(Wrap("reading header", err));
    }
    Error herr = hdr.Unmarshal(buf.span());
    pool.Put(std::move(buf));
    if (herr) return Unexpected(Wrap("unmarshalling header", herr));
  }

  // Body length and body.
  if (Error err = ReadFull(r, std::span<uint8_t>(small, 4))) {
    return Unexpected(Wrap("reading message length", err));
  }
  auto mlen = static_cast<int32_t>(getUint32(small));
  if (mlen < 0) return Unexpected(Errorf("negative message length %d", mlen));
  if (mlen > kMaxMessageLen) {
    return Unexpected(
        Errorf("protocol error: message length %d exceeds limit %d", mlen, kMaxMessageLen));
  }
  messageBudget budget(memory, DecodeBudget(static_cast<size_t>(mlen)));
  if (hdr.Type == messageTypeResponse && hdr.Compression == MessageCompressionNone &&
      mlen >= kDirectResponseMin) {
    return readResponse(r, static_cast<size_t>(mlen), pool, storage, budget);
  }
  auto body = readBody(r, static_cast<size_t>(mlen), pool, budget);
  if (!body) return Unexpected(Wrap("reading message", body.error()));

  switch (hdr.Compression) {
    case MessageCompressionNone:
      break;
    case MessageCompressionLZ4: {
      // The decompressed body counts before it is made: a small frame that claims a huge
      // body is refused without the memory ever being taken.
      if (body->size() >= 4 && !budget.Hold(getUint32(body->data()))) {
        pool.Put(std::move(*body));
        return Unexpected(Wrap("decompressing message", ErrDecodeBudget));
      }
      auto plain = lz4Decompress(body->span(), pool);
      pool.Put(std::move(*body));
      budget.Drop(mlen);
      if (!plain) return Unexpected(Wrap("decompressing message", plain.error()));
      body = std::move(plain);
      break;
    }
    default:
      pool.Put(std::move(*body));
      return Unexpected(
          Errorf("unknown message compression %d", static_cast<int32_t>(hdr.Compression)));
  }

  auto msg = newMessage(static_cast<int32_t>(hdr.Type));
  if (!msg) {
    pool.Put(std::move(*body));
    return msg;
  }
  Error err = std::visit([&](auto& m) { return m.Unmarshal(body->span(), budget); }, *msg);
  pool.Put(std::move(*body));
  if (err) return Unexpected(Wrap("unmarshalling message", err));
  return msg;
}

uint8_t* FrameBuffer::Grow(size_t n) {
  if (cap_ - len_ < n) {
    size_t cap = std::max({len_ + n, cap_ * 2, size_t{4096}});
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (len_ > 0) std::memcpy(bigger.get(), data_.get(), len_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  uint8_t* p = data_.get() + len_;
  len_ += n;
  return p;
}

void FrameBuffer::Refer(std::span<const uint8_t> data) {
  referred_.push_back({len_, data});
  referred_bytes_ += data.size();
}

void FrameBuffer::Pieces(std::vector<std::span<const uint8_t>>& parts) const {
  parts.clear();
  size_t own = 0;
  for (const Ref& r : referred_) {
    if (r.at > own) parts.emplace_back(data_.get() + own, r.at - own);
    own = r.at;
    parts.push_back(r.data);
  }
  if (len_ > own) parts.emplace_back(data_.get() + own, len_ - own);
}

void FrameBuffer::Clear(size_t keep) {
  len_ = 0;
  referred_.clear();
  referred_bytes_ = 0;
  if (cap_ > keep) {
    data_.reset();
    cap_ = 0;
  }
}

namespace {

constexpr size_t kMaxHeadLen = 6 + 16;  // lengths and a header of two small varints

// Writes the frame's lengths and header at p; returns the head's length. The body length is
// filled in by the caller once it is known.
size_t putFrameHead(uint8_t* p, const Header& hdr) {
  const size_t hlen = hdr.ProtoSize();
  putUint16(p, static_cast<uint16_t>(hlen));
  codec::WriteVisitor w{p + 2, p + 2 + hlen};
  Header::Fields(hdr, w);
  return 6 + hlen;
}

Error tooLarge(size_t size) {
  return Errorf("marshalling message: message of %d bytes exceeds limit %d",
                static_cast<int64_t>(size), kMaxMessageLen);
}

size_t putVarint(uint8_t* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<uint8_t>(v);
  return n;
}

// An uncompressed Response frame whose data out refers to: the fields before the data and
// the data's tag and length in out, then the data, then the fields after it. The fields are
// encoded in number order, so the bytes are those of the whole message encoded at once.
Error appendReferringResponse(FrameBuffer& out, const Response& r) {
  const Response before{r.ID, {}, ErrorCodeNoError};
  const Response after{0, {}, r.Code};
  const size_t before_size = before.ProtoSize();
  const size_t after_size = after.ProtoSize();
  uint8_t len[10];
  const size_t len_size = putVarint(len, r.Data.size());
  const size_t size = before_size + 1 + len_size + r.Data.size() + after_size;
  if (size > static_cast<size_t>(kMaxMessageLen)) return tooLarge(size);

  const size_t start = out.size();
  uint8_t* p = out.Grow(kMaxHeadLen + before_size + 1 + len_size);
  size_t at = putFrameHead(p, Header{messageTypeResponse, MessageCompressionNone});
  putUint32(p + at - 4, static_cast<uint32_t>(size));
  auto n = before.MarshalTo(std::span(p + at, before_size));
  if (!n || *n != before_size) {
    out.Shrink(start);
    return Error("marshalling message: size changed while encoding");
  }
  at += before_size;
  p[at++] = (2 << 3) | 2;  // field 2, length-delimited
  std::memcpy(p + at, len, len_size);
  at += len_size;
  out.Shrink(start + at);
  if (after_size > 0) {
    // Encoded before the data is referred to, so that a failure leaves out as it was.
    uint8_t tail[16];
    auto m = after.MarshalTo(std::span(tail, after_size));
    if (!m || *m != after_size) {
      out.Shrink(start);
      return Error("marshalling message: size changed while encoding");
    }
    out.Refer(r.Data);
    std::memcpy(out.Grow(after_size), tail, after_size);
  } else {
    out.Refer(r.Data);
  }
  return Error();
}

}  // namespace

Error appendFrame(FrameBuffer& out, const Message& msg, Compression c, BufferPool& pool,
                  bool refer) {
  if (refer && c != CompressAlways) {
    if (const auto* r = std::get_if<Response>(&msg); r != nullptr && r->Data.size() >= kReferMinData) {
      return appendReferringResponse(out, *r);
    }
  }
  // One size pass: the embedded sizes it records drive the write.
  std::vector<size_t>& cache = codec::SizeCache();
  const size_t size = std::visit([&](const auto& m) { return codec::SizeOnce(m, cache); }, msg);
  if (size > static_cast<size_t>(kMaxMessageLen)) return tooLarge(size);
  const bool compress = size >= kCompressionThreshold &&
                        (c == CompressAlways ||
                         (c != CompressNever && !std::holds_alternative<Response>(msg)));
  const size_t start = out.size();
  const Header hdr{typeOf(msg), compress ? MessageCompressionLZ4 : MessageCompressionNone};

  if (!compress) {
    uint8_t* p = out.Grow(kMaxHeadLen + size);
    const size_t head = putFrameHead(p, hdr);
    putUint32(p + head - 4, static_cast<uint32_t>(size));
    const size_t n = std::visit(
        [&](const auto& m) { return codec::WriteSized(m, p + head, size, cache); }, msg);
    codec::TrimSizeCache(cache);
    out.Shrink(start + head + n);
    if (n != size) return Error("marshalling message: size changed while encoding");
    return Error();
  }

  Buffer plain = pool.Get(size);
  const size_t n = std::visit(
      [&](const auto& m) { return codec::WriteSized(m, plain.data(), size, cache); }, msg);
  codec::TrimSizeCache(cache);
  if (n != size) {
    pool.Put(std::move(plain));
    return Error("marshalling message: size changed while encoding");
  }
  const int bound = LZ4_compressBound(static_cast<int>(size));
  uint8_t* p = out.Grow(kMaxHeadLen + 4 + static_cast<size_t>(bound));
  const size_t head = putFrameHead(p, hdr);
  putUint32(p + head, static_cast<uint32_t>(size));
  const int clen = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()),
                                        reinterpret_cast<char*>(p + head + 4),
                                        static_cast<int>(size), bound);
  pool.Put(std::move(plain));
  if (clen <= 0) {
    out.Shrink(start);
    return Error("compressing message: lz4: compression failed");
  }
  putUint32(p + head - 4, static_cast<uint32_t>(4 + clen));
  out.Shrink(start + head + 4 + static_cast<size_t>(clen));
  return Error();
}

Error writeMessage(Writer& w, const Message& msg, Compression c,
                   const std::function<void()>& done, BufferPool& pool) {
  FrameBuffer out;
  Error err = appendFrame(out, msg, c, pool);
  if (done) done();
  if (err) return err;
  err = w.Write(out.span());
  l().Debugf("wrote %d bytes on the wire, err=%v", err ? 0 : out.size(), err);
  if (err) return Wrap("writing message", err);
  return Error();
}

}  // namespace qm::protocol::internal
