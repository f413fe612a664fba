/*
 * These tests pin the wire form of protocol frames: a two-byte header length, the header, a
 * four-byte body length and the body, which in LZ4 form opens with its uncompressed size. Messages
 * go out through writeMessage or appendFrame into memory and come back through readMessage from an
 * in-memory reader, while frames the writer would not make are put together byte by byte. The
 * reader has to consume exactly one frame per call, so many tests lay several frames end to end or
 * check the final position. Further tests cover what decoding depends on, such as the memory
 * budget, the storage for response data and the buffer pool, and the byte counters and compression
 * names come last.
 */
#include "protocol/internal/frames.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/frames_testing.h"
#include "util/errors.h"

namespace qm::protocol::internal {
namespace {

using Bytes = std::vector<uint8_t>;

// Serves fixed bytes, a few at a time so that frames are read across several calls.
class BytesReader final : public Reader {
 public:
  // The default of 3 is smaller than the four-byte body length, so even that field arrives in two
  // calls. The chunk must be above 0, or Read would return 0 bytes for ever without reaching the
  // end.
  explicit BytesReader(Bytes data, size_t chunk = 3) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    reads_++;
    // EOF comes only on a call made after the last byte was handed out, not together with the last
    // bytes. With empty data the very first call gives EOF.
    if (pos_ == data_.size()) return Unexpected(ErrEOF);
    // The smallest of room, chunk and remainder wins. With 10 bytes left, a chunk of 3 and a
    // 4-byte buffer, the first call gives 3 bytes and a second call for the missing one gives 1.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }
  int reads() const { return reads_; }

 private:
  Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
  int reads_ = 0;
};

// Keeps each Write call as its own entry, so that a test can count calls as well as compare bytes.
class BytesWriter final : public Writer {
 public:
  Error Write(std::span<const uint8_t> data) override {
    // The bytes are copied because the span only views the caller's memory. They are recorded
    // before fail is returned, so a failing write leaves its entry too.
    writes.emplace_back(data.begin(), data.end());
    return fail;
  }
  Bytes All() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<Bytes> writes;
  Error fail;
};

// Encodes one message through the real writer. The checks are EXPECT because gtest's ASSERT macros
// return without a value and cannot be used in a function that returns Bytes.
Bytes Frame(const Message& msg, Compression c) {
  BytesWriter w;
  Error err = writeMessage(w, msg, c);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(w.writes.size(), 1u) << "a frame is written with one write call";
  return w.All();
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n bytes that differ from their neighbours: byte i is i * step + start.
Bytes Patterned(size_t n, size_t step, size_t start) {
  Bytes b(n);
  // The cast keeps the low 8 bits: with step 5 and start 3, byte 51 is 258 and becomes 2. An odd
  // step goes through all 256 values before the pattern repeats, so shifted or swapped pieces show
  // up in a comparison.
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * step + start);
  return b;
}

Bytes BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// A raw frame from its parts, for frames our writer would never make.
Bytes RawFrame(Bytes header, Bytes body) {
  // Both lengths are big-endian and taken from the real sizes, so a test that needs a false length
  // builds its bytes with Concat and BE32 instead. A header of 4 bytes gives 00 04.
  Bytes out{uint8_t(header.size() >> 8), uint8_t(header.size())};
  out.insert(out.end(), header.begin(), header.end());
  Bytes len = BE32(static_cast<uint32_t>(body.size()));
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The result already carries the four-byte uncompressed size in front of the LZ4 block, so it can
// serve as a frame body as it is.
Bytes LZ4Body(const Bytes& plain) {
  auto body = lz4Compress(plain);
  EXPECT_TRUE(body.has_value());
  return Bytes(body->data(), body->data() + body->size());
}

// Large enough to be compressed: the IDs alone are 10 * 8 + 10 * 9 = 170 bytes, past the threshold
// of 128.
ClusterConfig BigClusterConfig() {
  ClusterConfig cc;
  for (int i = 0; i < 20; i++) cc.Folders.push_back(Folder{.ID = "folder-" + std::to_string(i)});
  return cc;
}

// The names are 10 * 5 + 10 * 6 = 110 bytes, and a tag and a length for each entry and each name
// add 80 more, which takes the encoding past 128.
Index BigIndex() {
  Index idx{.Folder = "default"};
  for (int i = 0; i < 20; i++) idx.Files.push_back(FileInfo{.Name = "file" + std::to_string(i)});
  return idx;
}

TEST(Frames, ByteExactLayouts) {
  // 00 02 is the header length and 08 06 is header field 1, the type, with value 6. The
  // compression field is 0 and left out, and the four zeros are the length of the empty body.
  EXPECT_EQ(Frame(Ping{}, CompressMetadata), (Bytes{0x00, 0x02, 0x08, 0x06, 0, 0, 0, 0}));
  EXPECT_EQ(Frame(Ping{}, CompressAlways), (Bytes{0x00, 0x02, 0x08, 0x06, 0, 0, 0, 0}))
      << "an empty message is under the compression threshold";

  ClusterConfig cc = BigClusterConfig();
  Bytes plain = *cc.Marshal();
  // Below 128 bytes the CompressMetadata frame further down would be plain, and its expected
  // header would be wrong for a reason that has nothing to do with the layout.
  ASSERT_GE(plain.size(), 128u);
  // This message has type 0 and no compression. Zero fields are not written, so the header is
  // empty and the frame starts with 00 00, directly followed by the body length.
  EXPECT_EQ(Frame(cc, CompressNever), Concat({{0x00, 0x00}, BE32(plain.size()), plain}));
  Bytes compressed = Frame(cc, CompressMetadata);
  // Only the compression field, 10 01, is in the header, because type 0 is still left out.
  EXPECT_EQ(Bytes(compressed.begin(), compressed.begin() + 4), (Bytes{0x00, 0x02, 0x10, 0x01}));

  Index idx = BigIndex();
  Bytes idx_plain = *idx.Marshal();
  Bytes f = Frame(idx, CompressMetadata);
  // Two bytes of header length, four of header, four of body length and four of uncompressed size
  // make 14. The check keeps the iterator ranges below inside the frame.
  ASSERT_GT(f.size(), 14u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0x00, 0x04, 0x08, 0x01, 0x10, 0x01}));
  // The body length counts everything after the first 10 bytes, the uncompressed size included.
  EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 10), BE32(f.size() - 10)) << "body length";
  EXPECT_EQ(Bytes(f.begin() + 10, f.begin() + 14), BE32(idx_plain.size()))
      << "uncompressed length prefix";
}

TEST(Frames, EveryMessageRoundTripsInBothForms) {
  std::vector<Message> msgs = {
      BigClusterConfig(),
      BigIndex(),
      IndexUpdate{.Folder = "f", .Files = {FileInfo{.Name = "x", .Size = 5}}},
      Request{.ID = -7,
              .Folder = "f",
              .Name = "a/b",
              .Offset = 1 << 20,
              .Size = 131072,
              .Hash = Bytes(32, 0xAB),
              .FromTemporary = true},
      Response{.ID = 3, .Data = Bytes(1000, 0x5A), .Code = ErrorCodeNoSuchFile},
      DownloadProgress{
          .Folder = "f",
          .Updates = {FileDownloadProgressUpdate{.Name = "n", .BlockIndexes = {1, 2}}}},
      Ping{},
      Close{.Reason = std::string(200, 'r')},
  };
  for (Compression c : {CompressNever, CompressMetadata, CompressAlways}) {
    // All messages share one stream, so a read that took too few or too many bytes would make the
    // next message start in the wrong place. The short ones stay plain under every setting, which
    // mixes both forms in the compressed runs.
    Bytes stream;
    for (const auto& m : msgs) {
      Bytes f = Frame(m, c);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    BytesReader r(stream);
    for (const auto& want : msgs) {
      auto got = readMessage(r);
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // good result.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, want) << "type " << want.index() << " under " << MarshalText(c);
    }
    EXPECT_EQ(r.pos(), stream.size());
  }
}

TEST(Frames, CompressionRule) {
  // Index{Folder of k bytes} encodes to 2 + k bytes.
  Index small{.Folder = std::string(125, 'a')};
  Index at_threshold{.Folder = std::string(126, 'a')};
  // One tag byte, one length byte and 125 or 126 letters put the two messages on either side of
  // the threshold, which is inclusive: 127 stays plain and 128 is compressed. If the encoder's
  // sizes changed, the cases below would no longer test the boundary, so the test stops here.
  ASSERT_EQ(small.ProtoSize(), 127u);
  ASSERT_EQ(at_threshold.ProtoSize(), 128u);
  Response big_response{.Data = Bytes(5000, 1)};
  Response small_response{.Data = Bytes(10, 1)};

  struct Case {
    Message msg;
    Compression c;
    bool want;
  };
  // Under CompressMetadata a response stays plain whatever its size, as the 5000-byte one shows.
  // CompressAlways drops that exception but keeps the size threshold.
  const Case cases[] = {
      {small, CompressMetadata, false},
      {at_threshold, CompressMetadata, true},
      {big_response, CompressMetadata, false},
      {big_response, CompressAlways, true},
      {small_response, CompressAlways, false},
      {at_threshold, CompressAlways, true},
      {at_threshold, CompressNever, false},
      {big_response, CompressNever, false},
      // A setting outside the table behaves as the default instead of ending the process.
      {at_threshold, static_cast<Compression>(7), true},
      {big_response, static_cast<Compression>(-1), false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(shouldCompressMessage(tc.msg, tc.c), tc.want)
        << "type " << tc.msg.index() << " setting " << static_cast<int>(tc.c);
    // The frame's header says what the rule decided.
    Bytes f = Frame(tc.msg, tc.c);
    // The header starts at f[2] and f[1] is its length, so these are its last two bytes: f[4] and
    // f[5] for a header of 4. This needs a header under 256 bytes with the compression field last.
    // A plain header 08 01 ends in other bytes and gives false.
    bool lz4 = f[1] >= 2 && f[2 + f[1] - 2] == 0x10 && f[2 + f[1] - 1] == 0x01;
    EXPECT_EQ(lz4, tc.want);
  }
}

TEST(Frames, LZ4FormIsSentEvenWhenLarger) {
  // Random-looking data does not compress; the rule still sends the LZ4 form.
  Response r{.Data = Bytes(300)};
  for (size_t i = 0; i < r.Data.size(); i++) r.Data[i] = uint8_t(i * 7919 % 251);
  // CompressAlways and a body of more than 128 bytes settle the form. The header must then read
  // type 4, compression 1.
  Bytes f = Frame(r, CompressAlways);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0x00, 0x04, 0x08, 0x04, 0x10, 0x01}));
  BytesReader rd(f);
  auto got = readMessage(rd);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::get<Response>(*got), r);
}

TEST(Frames, UnknownTypeIsSkippedAndTheStreamStaysAligned) {
  // Type 9 is not known to the reader, yet it must still consume the body. Otherwise the next call
  // would take two of the EE bytes for a header length, which as a signed 16-bit number is -4370.
  Bytes unknown_plain = RawFrame({0x08, 0x09}, Bytes(50, 0xEE));
  Bytes unknown_lz4 = RawFrame({0x08, 0x09, 0x10, 0x01}, LZ4Body(Bytes(500, 0xEE)));
  Bytes stream = Concat({Frame(Ping{}, CompressNever), unknown_plain, unknown_lz4,
                         Frame(Close{.Reason = "bye"}, CompressNever)});
  BytesReader r(stream);
  auto m = readMessage(r);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<Ping>(*m));
  // Once for the plain frame and once for the LZ4 one. Both give the same distinct error, by which
  // a caller can tell a skipped message from a broken stream and read on.
  for (int i = 0; i < 2; i++) {
    m = readMessage(r);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().SameAs(errUnknownMessage)) << m.error().message();
    EXPECT_EQ(m.error().message(), "unknown message");
  }
  m = readMessage(r);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(std::get<Close>(*m).Reason, "bye");
}

TEST(Frames, ReaderRefusesBadFrames) {
  struct Case {
    const char* what;
    Bytes input;
    std::string want;  // the whole error text, or its start when ending in "*"
  };
  // 0x7FFFFFFF is the largest positive length, so this case reaches the limit check and not the
  // one for negative lengths.
  Bytes huge_len = Concat({{0x00, 0x00}, BE32(0x7FFFFFFF)});
  // The cases follow the reader's steps. A part of which no byte arrived ends in "EOF", one cut
  // short in "unexpected EOF". Lengths are signed, so 80 00 is -32768. Header byte 0E is field 1
  // with wire type 6, which protobuf does not have. An announced 400000000 is under the limit, so
  // the reader gets as far as reading the body. The block 10 61 holds one literal byte, and LZ4
  // cannot expand two bytes to 100000. In the last case 0A 05 promises five bytes and one follows.
  const Case cases[] = {
      {"empty stream", {}, "reading length: EOF"},
      {"half a length", {0x00}, "reading length: unexpected EOF"},
      {"negative header length", {0x80, 0x00}, "negative header length -32768"},
      {"short header", {0x00, 0x02, 0x08}, "reading header: unexpected EOF"},
      {"bad header", {0x00, 0x01, 0x0E, 0, 0, 0, 0}, "unmarshalling header: *"},
      {"short body length", {0x00, 0x00, 0x00, 0x00}, "reading message length: unexpected EOF"},
      {"negative body length", Concat({{0x00, 0x00}, BE32(0x80000000)}),
       "negative message length -2147483648"},
      {"body length over the limit", huge_len,
       "protocol error: message length 2147483647 exceeds limit 500000000"},
      {"peer closes mid-body", Concat({{0x00, 0x00}, BE32(10), {1, 2, 3}}),
       "reading message: unexpected EOF"},
      {"body announced but never sent", Concat({{0x00, 0x00}, BE32(400'000'000)}),
       "reading message: EOF"},
      {"compression 2", RawFrame({0x08, 0x06, 0x10, 0x02}, {}), "unknown message compression 2"},
      {"compression 2 beats an unknown type", RawFrame({0x08, 0x09, 0x10, 0x02}, {1, 2}),
       "unknown message compression 2"},
      {"3-byte LZ4 body", RawFrame({0x08, 0x01, 0x10, 0x01}, {1, 2, 3}),
       "decompressing message: *"},
      {"LZ4 size with the top bit",
       RawFrame({0x08, 0x01, 0x10, 0x01}, Concat({BE32(0x80000000), {0}})),
       "decompressing message: *"},
      {"LZ4 size beyond any expansion",
       RawFrame({0x08, 0x01, 0x10, 0x01}, Concat({BE32(100000), {0x10, 0x61}})),
       "decompressing message: *"},
      {"LZ4 block shorter than declared",
       RawFrame({0x08, 0x01, 0x10, 0x01},
                [] {
                  Bytes b = LZ4Body(Bytes(100, 'x'));
                  Bytes len = BE32(101);
                  // Only the size prefix is overwritten, from 100 to 101. The block itself stays
                  // valid LZ4, so the refusal has to come from comparing the produced length with
                  // the declared one.
                  std::copy(len.begin(), len.end(), b.begin());
                  return b;
                }()),
       "decompressing message: *"},
      {"bad message body", RawFrame({0x08, 0x07}, {0x0A, 0x05, 'a'}), "unmarshalling message: *"},
  };
  for (const auto& tc : cases) {
    BytesReader r(tc.input);
    auto m = readMessage(r);
    ASSERT_FALSE(m.has_value()) << tc.what;
    std::string got = m.error().message();
    if (tc.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(tc.want.substr(0, tc.want.size() - 1))) << tc.what << ": " << got;
    } else {
      EXPECT_EQ(got, tc.want) << tc.what;
    }
  }
}

TEST(Frames, LZ4BodyOfOnlyItsLengthPrefix) {
  // A declared size of 0 with no block after it is the empty message, of any type.
  Bytes stream = Concat({RawFrame({0x08, 0x01, 0x10, 0x01}, BE32(0)),
                         RawFrame({0x08, 0x06, 0x10, 0x01}, BE32(0))});
  // Both frames are read from one reader, so the first must end exactly after its four-byte body.
  BytesReader r(stream);
  auto idx = readMessage(r);
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_EQ(std::get<Index>(*idx), Index{});
  auto ping = readMessage(r);
  ASSERT_TRUE(ping.has_value()) << ping.error().message();
  EXPECT_TRUE(std::holds_alternative<Ping>(*ping));

  // A declared size of 0 followed by bytes that are no empty block stays an error.
  BytesReader bad(RawFrame({0x08, 0x01, 0x10, 0x01}, Concat({BE32(0), {0x10, 0x61}})));
  // 10 61 is a block that produces the single byte 61, which does not fit a declared size of 0.
  EXPECT_FALSE(readMessage(bad).has_value());
}

// The budget of a message is its length on the wire: its body as read, the decompressed body
// (counted before it is made) and the records built all count against it, and against the
// shared decode memory, which is whole again after every message, decoded or refused.
TEST(Frames, DecodeBudgetCountsBodiesAndRecordsAndIsGivenBack) {
  Bytes entries;  // 1 MiB of empty file entries
  // 12 00 is field 2 with length 0, so every two bytes make a whole FileInfo. 1 << 19 of them fill
  // 1 MiB and build records much larger than the bytes they come from.
  for (int i = 0; i < (1 << 19); i++) entries.insert(entries.end(), {0x12, 0x00});
  Index fine{.Folder = "f"};
  for (int i = 0; i < 1000; i++) fine.Files.push_back(FileInfo{.Name = "file" + std::to_string(i)});
  const Bytes fine_plain = *fine.Marshal();
  // The start of the error tells which stage ran out. With 4096 bytes left by others, reading the
  // body fails, since the names in it alone take 10 * 5 + 90 * 6 + 900 * 7 = 6890 bytes. With room
  // for the body plus 4096, the body fits and the 1000 records do not. The two cases with 1 GiB
  // leave the shared memory ample, so there the message's own budget refuses.
  struct Case {
    const char* what;
    Bytes frame;
    int64_t memory;          // the shared decode memory's size
    int64_t held_elsewhere;  // what other connections hold of it meanwhile
    const char* failure;     // nullptr: decodes
  } cases[] = {
      {"an index, plain", RawFrame({0x08, 0x01}, fine_plain), 64 << 20, 0, nullptr},
      {"an index, LZ4", RawFrame({0x08, 0x01, 0x10, 0x01}, LZ4Body(fine_plain)), 64 << 20, 0,
       nullptr},
      {"records past the message's budget", RawFrame({0x08, 0x01, 0x10, 0x01}, LZ4Body(entries)),
       int64_t{1} << 30, 0, "unmarshalling message: "},
      {"a 500 MB body from a 2 MB frame",
       RawFrame({0x08, 0x01, 0x10, 0x01}, testing::LZ4EmptyEntries(500000000)), int64_t{1} << 30, 0,
       "decompressing message: "},
      {"the shared memory held by others", RawFrame({0x08, 0x01}, fine_plain), 64 << 20,
       (64 << 20) - 4096, "reading message: "},
      {"the shared memory is smaller than the records", RawFrame({0x08, 0x01}, fine_plain),
       static_cast<int64_t>(fine_plain.size()) + 4096, 0, "unmarshalling message: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    DecodeMemory memory(tc.memory);
    // Stands for the other connections' share, and must succeed or the case would run with more
    // free memory than it describes.
    ASSERT_TRUE(memory.Reserve(tc.held_elsewhere));
    BytesReader r(tc.frame, 1 << 20);
    auto m = readMessage(r, buffers(), nullptr, memory);
    if (tc.failure == nullptr) {
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(std::get<Index>(*m), fine);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(m.error().Is(ErrDecodeBudget)) << m.error().message();
      EXPECT_TRUE(m.error().message().starts_with(tc.failure)) << m.error().message();
    }
    // Only what was reserved above may remain. m still holds the decoded index at this point, so
    // the budget covers the decoding and not the lifetime of the result.
    EXPECT_EQ(memory.InUse(), tc.held_elsewhere);
    memory.Release(tc.held_elsewhere);
  }
  // The hand-made body is what it claims to be.
  auto plain = lz4Decompress(testing::LZ4EmptyEntries(4000));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_EQ(plain->size(), 4000u);
  for (size_t i = 0; i < plain->size(); i++) ASSERT_EQ(plain->data()[i], i % 2 ? 0x00 : 0x12) << i;
}

TEST(Frames, LargeResponsesDecodeAlikeInEveryFieldOrder) {
  // Large plain responses have their data read in place; whatever the field order, the record
  // is the one the general decoder gives, and a cut body fails the same way.
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
  Response usual{.ID = 300, .Data = data, .Code = ErrorCodeNoSuchFile};
  Bytes usual_body = *usual.Marshal();
  // 18 02 is the code, and 12 88 27 announces the data: the varint 88 27 is 8 + 39 * 128 = 5000.
  // 08 05, the ID, comes last, so it is not yet known when the data is read.
  Bytes reordered = Concat({{0x18, 0x02}, {0x12, 0x88, 0x27}, Bytes(5000, 'z'), {0x08, 0x05}});
  // In protobuf the last value of a repeated singular field wins, so the three bytes must replace
  // the 5000 already read.
  Bytes twice = Concat({usual_body, {0x12, 0x03, 'a', 'b', 'c'}});
  Bytes negative_id = *Response{.ID = -1, .Data = data}.Marshal();
  // The tag F8 01 is 0x78 + 128 = 248, which is 31 * 8 with wire type 0, and the next 01 is its
  // value.
  Bytes unknown_first = Concat({{0xF8, 0x01, 0x01}, usual_body});  // field 31 first
  const std::pair<const char*, Bytes> cases[] = {
      {"ID, data, code", usual_body},   {"code, data, ID", reordered},
      {"data twice", twice},            {"negative ID", negative_id},
      {"unknown field first", unknown_first},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    // The reference comes from the general decoder run on the bare body, so the test compares two
    // ways of decoding and not a record written by hand.
    Response want;
    ASSERT_FALSE(want.Unmarshal(body));
    BytesReader r(RawFrame({0x08, 0x04}, body), 700);
    auto got = readMessage(r);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(std::get<Response>(*got), want);
    // However the body was decoded, exactly one frame must be used up, or the next message on the
    // stream would be misread.
    EXPECT_EQ(r.pos(), RawFrame({0x08, 0x04}, body).size());

    // Cut anywhere: an error, never a record.
    Bytes frame = RawFrame({0x08, 0x04}, body);
    // Two length bytes, two header bytes and four body length bytes come to 8, so a cut at 9
    // leaves one byte of body and a cut at 12 leaves four. Each cut falls inside the body, which
    // is why one error text fits them all.
    for (size_t cut : {size_t{9}, size_t{12}, frame.size() / 2, frame.size() - 1}) {
      BytesReader short_r(Bytes(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(cut)));
      auto m = readMessage(short_r);
      ASSERT_FALSE(m.has_value()) << cut;
      EXPECT_EQ(m.error().message(), "reading message: unexpected EOF") << cut;
    }
  }
}

// The data of a response read in place goes into the vector the storage hands out for its ID,
// whatever that vector's size; responses too small for that path never ask.
TEST(Frames, ResponseDataIsReadIntoTheStorageGivenForItsID) {
  struct Storage final : ResponseStorage {
    std::vector<uint8_t> Take(int32_t id, size_t len) override {
      calls.emplace_back(id, len);
      // ID 7 gets a vector too small for its 6000 bytes, and the others one that is too large. The
      // EE filling would show up in the comparison if old content or surplus length survived.
      std::vector<uint8_t> v(id == 7 ? 10 : 8000, 0xEE);
      // Returning the vector by value moves it, or builds it in place, so its heap memory and this
      // pointer stay the same.
      handed = v.data();
      return v;
    }
    std::vector<std::pair<int32_t, size_t>> calls;
    const uint8_t* handed = nullptr;
  };
  auto data = [](size_t n) { return Patterned(n, 5, 3); };
  struct Case {
    const char* name;
    Response resp;
    std::vector<std::pair<int32_t, size_t>> want_calls;
    bool same_memory;  // the data stays in the vector handed out
  };
  const Case cases[] = {
      {"smaller than the room", {.ID = 300, .Data = data(5000)}, {{300, 5000}}, true},
      {"larger than the room", {.ID = 7, .Data = data(6000)}, {{7, 6000}}, false},
      {"too small to be read in place", {.ID = 300, .Data = data(100)}, {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Storage storage;
    // Sent uncompressed, because only plain responses are read in place.
    BytesReader r(Frame(tc.resp, CompressNever), 1000);
    auto got = readMessage(r, buffers(), &storage);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const auto& resp = std::get<Response>(*got);
    EXPECT_EQ(resp, tc.resp);
    EXPECT_EQ(storage.calls, tc.want_calls);
    if (tc.same_memory) {
      // Cutting a vector from 8000 to 5000 elements does not reallocate, so the address must be
      // the one handed out. The 10-byte vector has to grow, which may move it, and so its address
      // is not checked.
      EXPECT_EQ(resp.Data.data(), storage.handed);
    }
  }
}

// A frame buffer that refers to response data instead of copying it sends the bytes the
// copying encoder makes, whatever the ID, code and data length (the length's varint grows
// from three bytes to four at 2 MiB); small data, compressed responses and other messages
// are copied.
TEST(Frames, ReferredResponseDataGivesTheSameBytes) {
  auto data = [](size_t n) { return Patterned(n, 13, 1); };
  struct Case {
    const char* what;
    Message msg;
    Compression c;
    bool referred;
  };
  // The sizes sit on the edges: kReferMinData and one less for the choice to refer, and 2097151
  // and 2097152 for the varint, whose three bytes hold 3 * 7 = 21 bits.
  const Case cases[] = {
      {"plain block", Response{.ID = 7, .Data = data(kBlockSize)}, CompressNever, true},
      {"ID 0 and a code",
       Response{.ID = 0, .Data = data(kReferMinData + 5), .Code = ErrorCodeGeneric},
       CompressMetadata, true},
      {"negative ID", Response{.ID = -5, .Data = data(1 << 21)}, CompressNever, true},
      {"length varint of three bytes", Response{.ID = 1, .Data = data((1 << 21) - 1)},
       CompressNever, true},
      {"smallest referred", Response{.ID = 2, .Data = data(kReferMinData)}, CompressNever, true},
      {"too small to refer", Response{.ID = 3, .Data = data(kReferMinData - 1)}, CompressNever,
       false},
      {"compressed", Response{.ID = 4, .Data = data(kReferMinData)}, CompressAlways, false},
      {"not a response", BigIndex(), CompressNever, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Without the last argument appendFrame copies everything, which gives the reference bytes for
    // the comparison.
    FrameBuffer copied;
    ASSERT_FALSE(appendFrame(copied, tc.msg, tc.c));
    EXPECT_EQ(copied.Referred(), 0u);

    // Between two other frames, so that the referred span sits inside the buffer.
    FrameBuffer out;
    ASSERT_FALSE(appendFrame(out, Ping{}, tc.c, buffers(), true));
    ASSERT_FALSE(appendFrame(out, tc.msg, tc.c, buffers(), true));
    ASSERT_FALSE(appendFrame(out, Ping{}, tc.c, buffers(), true));
    EXPECT_EQ(out.Referred(), tc.referred ? 1u : 0u);
    std::vector<std::span<const uint8_t>> parts;
    // The parts view the buffer's own bytes and, where data is referred, the vector inside tc.msg.
    // Both must stay unchanged until the parts have been used.
    out.Pieces(parts);
    Bytes joined;
    for (auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
    // Total counts the referred bytes too, not just those held in the buffer.
    EXPECT_EQ(joined.size(), out.Total());
    Bytes ping = Frame(Ping{}, tc.c);
    Bytes want = Concat({ping, Bytes(copied.span().begin(), copied.span().end()), ping});
    EXPECT_EQ(joined, want);
    if (tc.referred) {
      // The data itself is not in the buffer: one part is the message's own storage.
      const auto& resp = std::get<Response>(tc.msg);
      EXPECT_TRUE(std::any_of(parts.begin(), parts.end(),
                              [&](auto p) { return p.data() == resp.Data.data(); }));
      BytesReader r(joined, 1 << 16);
      // Takes the leading Ping off the stream, so that the next read gives the response.
      ASSERT_TRUE(readMessage(r).has_value());
      auto got = readMessage(r);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(std::get<Response>(*got), resp);
    }
    // Clearing must drop the references along with the bytes, or later frames would be sent with
    // pointers to data of messages that may be gone.
    out.Clear(0);
    EXPECT_EQ(out.Total(), 0u);
    EXPECT_EQ(out.Referred(), 0u);
  }
}

TEST(Frames, LargeBodyIsReadInPieces) {
  // A body above the pool's first chunk still arrives whole.
  Response r{.Data = Bytes(3 << 20)};
  for (size_t i = 0; i < r.Data.size(); i++) r.Data[i] = uint8_t(i);
  Bytes f = Frame(r, CompressNever);
  // At 64 KiB a call, 3 MiB take at least 48 reads, so the body is put together across many calls.
  BytesReader rd(f, 1 << 16);
  auto got = readMessage(rd);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::get<Response>(*got).Data, r.Data);
}

TEST(Frames, WriteErrorsAndCompletionSignal) {
  BytesWriter w;
  w.fail = Error("broken pipe");
  int done = 0;
  Error err = writeMessage(w, BigIndex(), CompressMetadata, [&] { done++; });
  EXPECT_EQ(err.message(), "writing message: broken pipe");
  // The signal fires exactly once even though the write fails, so whoever waits for it is not left
  // hanging by a broken connection.
  EXPECT_EQ(done, 1);

  // The signal comes after encoding and before the write.
  struct OrderWriter final : Writer {
    int* done;
    // -1 would mean that Write was not called at all, and 0 that it ran before the signal.
    int done_at_write = -1;
    Error Write(std::span<const uint8_t>) override {
      done_at_write = *done;
      return Error();
    }
  } ow;
  int done2 = 0;
  ow.done = &done2;
  ASSERT_FALSE(writeMessage(ow, Response{.Data = Bytes(10)}, CompressNever, [&] { done2++; }));
  EXPECT_EQ(ow.done_at_write, 1);
}

TEST(Frames, LZ4RoundTripAndEmptyInput) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{128}, size_t{200000}}) {
    Bytes plain(n, 'q');
    auto body = lz4Compress(plain);
    ASSERT_TRUE(body.has_value());
    // The prefix is the uncompressed size, big-endian: 200000 gives 00 03 0D 40. It is there for
    // empty input as well, as four zeros.
    EXPECT_EQ(Bytes(body->data(), body->data() + 4), BE32(n));
    auto back = lz4Decompress(body->span());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(Bytes(back->data(), back->data() + back->size()), plain);
  }
}

TEST(Frames, FuzzSeedsAreValidInputs) {
  // The seed corpora start the fuzzers from real inputs; they must stay readable as such.
  size_t seeds = 0;
  for (const char* target : {"frame_fuzz", "connection_fuzz"}) {
    for (const auto& e :
         std::filesystem::directory_iterator(std::string(QM_TESTDATA) + "/fuzz/" + target)) {
      SCOPED_TRACE(e.path().string());
      std::ifstream in(e.path(), std::ios::binary);
      // The extra parentheses around the first iterator keep this line from being parsed as a
      // function declaration.
      Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      BytesReader r(data, 1 << 20);
      int frames = 0;
      // The loop ends only when whole frames use up the file to its last byte. A cut or damaged
      // tail makes readMessage fail and stops the test.
      while (r.pos() < data.size()) {
        auto m = readMessage(r);
        // An unknown type is accepted because the reader has consumed its frame and the next one
        // can still be read.
        ASSERT_TRUE(m.has_value() || m.error().SameAs(errUnknownMessage)) << m.error().message();
        frames++;
      }
      // An empty file would skip the loop without any failure, and this check catches it.
      EXPECT_GT(frames, 0);
      seeds++;
    }
  }
  // Folders without seeds would let both loops pass with nothing checked, so a minimum number is
  // required.
  EXPECT_GE(seeds, 5u);
}

TEST(BufferPool, GetUpgradePut) {
  BufferPool pool(65536);
  Buffer small = pool.Get(2);
  EXPECT_EQ(small.size(), 2u);
  // Small requests get the pool's own buffer size, 65536, while a larger one, as below, gets
  // exactly what it asked for.
  EXPECT_EQ(small.capacity(), 65536u);
  Buffer big = pool.Get(100000);
  EXPECT_EQ(big.size(), 100000u);
  EXPECT_EQ(big.capacity(), 100000u);
  // Taken before the move, since big gives up its memory to the pool on the next line.
  const uint8_t* big_data = big.data();
  pool.Put(std::move(big));
  Buffer again = pool.Get(70000);
  EXPECT_EQ(again.data(), big_data) << "a free buffer that is large enough is reused";
  EXPECT_EQ(again.size(), 70000u);

  const uint8_t* small_data = small.data();
  // 60000 fits the capacity of 65536, so the buffer only changes its size and keeps its memory.
  // The next request, 65537, is one byte over and needs a larger one.
  Buffer same = pool.Upgrade(std::move(small), 60000);
  EXPECT_EQ(same.data(), small_data);
  EXPECT_EQ(same.size(), 60000u);
  Buffer grown = pool.Upgrade(std::move(same), 65537);
  EXPECT_EQ(grown.size(), 65537u);
  EXPECT_GE(grown.capacity(), 65537u);

  // A free buffer too small for the request is not handed out.
  BufferPool p2(16);
  // Leaves one free buffer of 16 bytes in the pool, the only candidate when 32 are asked for.
  p2.Put(p2.Get(16));
  Buffer b = p2.Get(32);
  EXPECT_EQ(b.size(), 32u);
  EXPECT_GE(b.capacity(), 32u);
}

TEST(Counting, TotalsAndLastActivity) {
  FakeClock clock;
  // The totals belong to no single reader or writer and may already include other traffic, so the
  // test compares differences, and at the end only their lower bounds.
  auto [in0, out0] = TotalInOut();
  countingReader cr(std::make_shared<BytesReader>(Bytes(10, 1), 4), clock);
  // cw owns the writer through the shared_ptr. The raw pointer is kept only to make writes fail
  // later and is valid as long as cw lives.
  BytesWriter* raw_writer = new BytesWriter;
  countingWriter cw(std::shared_ptr<Writer>(raw_writer), clock);
  EXPECT_EQ(cr.Last(), std::chrono::system_clock::time_point{}) << "the epoch before any read";
  EXPECT_GT(cr.SinceLast(), std::chrono::hours(24 * 365)) << "never read counts as long ago";

  Bytes buf(10);
  // With 4 bytes a call, ReadFull needs reads of 4, 4 and 2, and the total must add up all three.
  ASSERT_FALSE(ReadFull(cr, buf));
  EXPECT_EQ(cr.Tot(), 10);
  clock.Advance(std::chrono::seconds(7));
  EXPECT_EQ(cr.SinceLast(), std::chrono::seconds(7));
  // SinceLast follows the fake clock and can be compared exactly, whereas Last is compared with
  // the real system clock and gets a minute of slack.
  EXPECT_GT(cr.Last(), std::chrono::system_clock::now() - std::chrono::minutes(1));

  ASSERT_FALSE(cw.Write(Bytes(25)));
  EXPECT_EQ(cw.Tot(), 25);
  EXPECT_EQ(cw.SinceLast(), std::chrono::seconds(0));
  raw_writer->fail = Error("gone");
  EXPECT_TRUE(cw.Write(Bytes(5)));
  EXPECT_EQ(cw.Tot(), 25) << "a failed write adds nothing";

  // A failed read still counts as activity.
  clock.Advance(std::chrono::seconds(3));
  EXPECT_FALSE(cr.Read(buf).has_value());
  // Without the failed read this would be 7 + 3 = 10 seconds.
  EXPECT_EQ(cr.SinceLast(), std::chrono::seconds(0));

  auto [in1, out1] = TotalInOut();
  EXPECT_GE(in1 - in0, 10);
  EXPECT_GE(out1 - out0, 25);
}

TEST(CompressionText, Forms) {
  struct Case {
    const char* text;
    Compression want;
  };
  // Matching is exact and case-sensitive, so "ALWAYS" is as unknown as "sometimes". Unknown text
  // falls back to CompressMetadata and is not an error.
  const Case cases[] = {{"metadata", CompressMetadata}, {"true", CompressMetadata},
                        {"never", CompressNever},       {"false", CompressNever},
                        {"always", CompressAlways},     {"ALWAYS", CompressMetadata},
                        {"", CompressMetadata},         {"sometimes", CompressMetadata}};
  for (const auto& tc : cases) {
    // Starting from CompressAlways shows that the call really stores a value in each case that
    // expects one of the other two settings.
    Compression c = CompressAlways;
    EXPECT_FALSE(UnmarshalText(tc.text, &c));
    EXPECT_EQ(c, tc.want) << tc.text;
  }
  EXPECT_EQ(MarshalText(CompressMetadata), "metadata");
  EXPECT_EQ(MarshalText(CompressNever), "never");
  EXPECT_EQ(MarshalText(CompressAlways), "always");
  EXPECT_EQ(MarshalText(static_cast<Compression>(9)), "");
  // The Go form is upper case with the quotes included, so UnmarshalText would not read it back as
  // CompressAlways.
  EXPECT_EQ(GoString(CompressAlways), "\"ALWAYS\"");
}

}  // namespace
}  // namespace qm::protocol::internal
