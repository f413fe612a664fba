/*
 * Checks the hello exchange byte by byte, mostly against ScriptedStream, which plays a prepared
 * peer and records our side. The tests look at three things together: the error returned, the
 * bytes written, and how far the input was consumed, since reading too far would swallow the start
 * of the framed protocol. One test runs both sides over a real socket pair, and the last one
 * covers the XDR form without a stream.
 */
#include "protocol/hello.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "util/panic.h"

namespace qm::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads from a fixed input and records what is written.
class ScriptedStream : public Stream {
 public:
  explicit ScriptedStream(Bytes input) : input_(std::move(input)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    // An exhausted script looks like a closed connection. ReadFull turns this into "unexpected
    // EOF" if it already has part of its buffer.
    if (pos_ == input_.size()) return Unexpected(ErrEOF);
    size_t n = std::min(buf.size(), input_.size() - pos_);
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Write(std::span<const uint8_t> data) override {
    // Counted before the error check, so a failed attempt shows up too.
    writes++;
    if (write_error) return write_error;
    written.insert(written.end(), data.begin(), data.end());
    return Error();
  }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  Error Close() override { return Error(); }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }

  // How much of the input the code under test has taken.
  size_t consumed() const { return pos_; }

  Bytes written;
  int writes = 0;
  Error write_error;

 private:
  Bytes input_;
  size_t pos_ = 0;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kMagic{0x2E, 0xA7, 0xD9, 0x0B};
const Bytes kOldMagic{0x9F, 0x79, 0xBC, 0x40};

TEST(Hello, WireForm) {
  CurrentHello ours(Hello{.DeviceName = "a", .ClientName = "b", .ClientVersion = "c"});
  // The peer sends an empty hello, and the 0xAA after it stands for the first byte of later
  // traffic.
  ScriptedStream s(Concat({kMagic, {0x00, 0x00}, {0xAA}}));
  // Filled beforehand to show that the exchange replaces old contents even when the peer's names
  // are empty.
  HelloResult peer{.DeviceName = "stale"};
  EXPECT_FALSE(ExchangeHello(s, ours, peer));
  // The magic, the length 9, then three fields of three bytes each: tag, length 1 and the letter.
  EXPECT_EQ(s.written, (Bytes{0x2E, 0xA7, 0xD9, 0x0B, 0x00, 0x09, 0x0A, 0x01, 0x61, 0x12, 0x01,
                              0x62, 0x1A, 0x01, 0x63}));
  EXPECT_EQ(s.writes, 1) << "the hello goes out in a single write";
  EXPECT_EQ(peer.DeviceName, "");  // an empty hello gives empty names
  EXPECT_EQ(peer.ClientName, "");
  EXPECT_EQ(s.consumed(), 6u) << "bytes after the hello belong to the framed protocol";

  ScriptedStream empty(Concat({kMagic, {0x00, 0x00}}));
  EXPECT_FALSE(ExchangeHello(empty, CurrentHello(Hello{}), peer));
  // Empty fields are left out of the encoding, so only the magic and a zero length remain.
  EXPECT_EQ(empty.written, (Bytes{0x2E, 0xA7, 0xD9, 0x0B, 0x00, 0x00}));
}

TEST(Hello, BothSidesAtOnceOverSockets) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.has_value());
  Stream& left = *pair->first;
  Stream& right = *pair->second;
  // A broken exchange fails the test instead of hanging it.
  left.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  right.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  HelloResult from_right, from_left;
  Error left_err, right_err;
  {
    // The thread is joined at the end of this block, so right_err and from_left are complete
    // before they are checked below.
    std::jthread t([&] {
      right_err = ExchangeHello(right, CurrentHello(Hello{"right", "qm", "v2"}), from_left);
    });
    left_err = ExchangeHello(left, CurrentHello(Hello{"left", "qm", "v1"}), from_right);
  }
  EXPECT_FALSE(left_err);
  EXPECT_FALSE(right_err);
  EXPECT_EQ(from_right.DeviceName, "right");
  EXPECT_EQ(from_right.ClientVersion, "v2");
  EXPECT_EQ(from_left.DeviceName, "left");
  EXPECT_EQ(from_left.ClientName, "qm");
}

TEST(Hello, OlderAndUnknownPeers) {
  Version13HelloMessage old;
  old.DeviceName = "old";
  old.ClientName = "client";
  old.ClientVersion = "v0.13.9";
  Bytes body = old.MustMarshalXDR();
  // The body is 12 bytes of lengths plus texts padded to 4, 8 and 8, 32 in all, so the last length
  // byte is enough to hold its size.
  Bytes old_hello = Concat({kOldMagic, {0, 0, 0, static_cast<uint8_t>(body.size())}, body});

  HelloResult peer;
  ScriptedStream s13(old_hello);
  Error err = ExchangeHello(s13, CurrentHello(Hello{}), peer);
  EXPECT_TRUE(err.Is(ErrTooOldVersion13)) << err.message();
  EXPECT_EQ(err.message(),
            "the remote device speaks an older version of the protocol (v0.13) not compatible "
            "with this version");
  // The names must arrive although the exchange returned an error.
  EXPECT_EQ(peer.DeviceName, "old");
  EXPECT_EQ(peer.ClientName, "client");
  EXPECT_EQ(peer.ClientVersion, "v0.13.9");

  struct Case {
    Bytes input;
    const Error* sentinel;
    size_t consumed;
  };
  // The 0xFF after the magic is there to be left alone: consumed stays at 4. The last row differs
  // from the current magic by one in its final byte.
  const Case cases[] = {
      {{0x00, 0x01, 0x00, 0x00, 0xFF}, &ErrTooOldVersion12, 4},
      {{0x00, 0x01, 0x00, 0x01, 0xFF}, &ErrTooOldVersion12, 4},
      {{0x00, 0x00, 0x00, 0x00, 0xFF}, &ErrUnknownMagic, 4},
      {{0x2E, 0xA7, 0xD9, 0x0C}, &ErrUnknownMagic, 4},
  };
  for (const auto& c : cases) {
    ScriptedStream s(c.input);
    Error e = ExchangeHello(s, CurrentHello(Hello{}), peer);
    EXPECT_TRUE(e.Is(*c.sentinel)) << e.message();
    EXPECT_EQ(s.consumed(), c.consumed) << "nothing is read after the magic";
  }
  EXPECT_EQ(ErrTooOldVersion12.message(),
            "the remote device speaks an older version of the protocol (v0.12) not compatible "
            "with this version");
  EXPECT_EQ(ErrUnknownMagic.message(),
            "the remote device speaks an unknown (newer?) version of the protocol");
}

TEST(Hello, ReadErrors) {
  Version13HelloMessage long_name;
  long_name.DeviceName = std::string(65, 'x');
  // The sender refuses it; build the bytes by hand as an old peer might send them.
  EXPECT_EQ(long_name.MarshalXDR().error().message(), "DeviceName exceeds size limit; 65 > 64");
  // The text's length, 65 bytes of text, 3 of padding to reach 68, then two zero lengths for the
  // empty client name and version: 80 bytes.
  Bytes long_body = Concat({{0, 0, 0, 65}, Bytes(65, 'x'), Bytes(3, 0), Bytes(8, 0)});

  struct Case {
    std::string name;
    Bytes input;
    std::string error;
    size_t consumed;
  };
  // Both length cases are one past their limit, 0x8000 against 32767 and 0x0401 against 1024, and
  // stop before the body, after 6 and 8 bytes. The 65-byte text passes the message limit, so its
  // whole body is read before decoding fails. The 4-byte old body holds one empty text and ends
  // where the second length should be. A close before the first byte gives a plain "EOF", a close
  // partway through a read "unexpected EOF".
  const Case cases[] = {
      {"length 0x8000", Concat({kMagic, {0x80, 0x00}, Bytes(10, 0)}), "hello message too big", 6},
      {"old length over 1024", Concat({kOldMagic, {0, 0, 0x04, 0x01}, Bytes(10, 0)}),
       "hello message too big", 8},
      {"old text over 64 bytes",
       Concat({kOldMagic, {0, 0, 0, static_cast<uint8_t>(long_body.size())}, long_body}),
       "bytes field exceeds size limit; 65 > 64", 8 + long_body.size()},
      {"old message shorter than its texts", Concat({kOldMagic, {0, 0, 0, 4}, {0, 0, 0, 0}}),
       "unexpected EOF", 12},
      {"body does not decode", Concat({kMagic, {0x00, 0x01}, {0x00}}),
       "proto: Hello: illegal tag 0 (wire type 0)", 7},
      {"closed after two bytes of magic", {0x2E, 0xA7}, "unexpected EOF", 2},
      {"closed at once", {}, "EOF", 0},
      {"body cut short", Concat({kMagic, {0x00, 0x05}, {0x0A}}), "unexpected EOF", 7},
  };
  for (const auto& c : cases) {
    ScriptedStream s(c.input);
    HelloResult peer;
    Error err = ExchangeHello(s, CurrentHello(Hello{}), peer);
    EXPECT_EQ(err.message(), c.error) << c.name;
    // A malformed old hello must give its own error, not the sentinel that promises the peer's
    // names.
    EXPECT_FALSE(err.Is(ErrTooOldVersion13)) << c.name;
    EXPECT_EQ(s.consumed(), c.consumed) << c.name;
  }
}

// Returns a preset result from Marshal, so that WriteHello meets encoding errors and sizes that
// CurrentHello, which cuts its names to fit, would not give it.
class FailingHello : public HelloIntf {
 public:
  explicit FailingHello(Result<Bytes> bytes) : bytes_(std::move(bytes)) {}
  uint32_t Magic() const override { return HelloMessageMagic; }
  Result<Bytes> Marshal() const override { return bytes_; }

 private:
  Result<Bytes> bytes_;
};

TEST(Hello, WriteErrors) {
  HelloResult peer;
  const Error encode_failure("cannot encode");
  ScriptedStream s1(Bytes{});
  // The encoding error comes back unchanged and before any write.
  EXPECT_TRUE(ExchangeHello(s1, FailingHello(Unexpected(encode_failure)), peer).Is(encode_failure));
  EXPECT_EQ(s1.writes, 0);

  ScriptedStream s2(Bytes{});
  // One byte over the limit is a programming error and panics, again with nothing written.
  EXPECT_THROW((void)ExchangeHello(s2, FailingHello(Bytes(32768)), peer), PanicError);
  EXPECT_EQ(s2.writes, 0);

  ScriptedStream s3(Concat({kMagic, {0x00, 0x00}}));
  // The body is all zeros, which does not matter here: the peer's scripted hello is what gets
  // decoded.
  EXPECT_FALSE(ExchangeHello(s3, FailingHello(Bytes(32767)), peer));  // the largest allowed
  EXPECT_EQ(s3.written.size(), 6u + 32767);

  const Error broken("broken pipe");
  ScriptedStream s4(Concat({kMagic, {0x00, 0x00}}));
  s4.write_error = broken;
  EXPECT_TRUE(ExchangeHello(s4, CurrentHello(Hello{}), peer).Is(broken));
  // The peer's hello is waiting, but a failed write ends the exchange before it is read.
  EXPECT_EQ(s4.consumed(), 0u);
}

TEST(Hello, LongOwnNamesAreCutToFit) {
  // A device name of 40,000 bytes of two-byte characters: the hello still goes out, the name
  // cut at a character boundary and the message at most 32767 bytes.
  std::string name;
  while (name.size() < 40000) name += "\xC3\xA9";  // é
  struct Case {
    const char* what;
    Hello hello;
    bool keeps_client = true;  // our short client name and version survive whole
  };
  // The first two rows both leave 32755 bytes for the device name. In the first, that offset falls
  // inside a character, so one more byte goes and the message is 32766 bytes; the "x" shifts the
  // second so that it falls between characters and the message is exactly 32767. In the third, the
  // device and client names are emptied and the version is cut to 32762 bytes.
  const Case cases[] = {
      {"long device name", Hello{.DeviceName = name, .ClientName = "qm", .ClientVersion = "v1"}},
      {"odd cut point", Hello{.DeviceName = "x" + name, .ClientName = "qm", .ClientVersion = "v1"}},
      {"every name long", Hello{.DeviceName = name, .ClientName = name, .ClientVersion = name},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ScriptedStream s(Concat({kMagic, {0x00, 0x00}}));
    HelloResult peer;
    ASSERT_FALSE(ExchangeHello(s, CurrentHello(tc.hello), peer));
    // The two length bytes follow the four of the magic.
    const size_t len = size_t{s.written[4]} << 8 | s.written[5];
    EXPECT_LE(len, kMaxHelloLength);
    // The slack covers the bytes lost in stepping back to a character boundary.
    EXPECT_GT(len, kMaxHelloLength - 8) << "no more is cut than needed";
    ASSERT_EQ(s.written.size(), 6 + len);
    Hello sent;
    ASSERT_FALSE(sent.Unmarshal(std::span<const uint8_t>(s.written).subspan(6)));
    for (auto [orig, got] : {std::pair{&tc.hello.DeviceName, &sent.DeviceName},
                             std::pair{&tc.hello.ClientName, &sent.ClientName},
                             std::pair{&tc.hello.ClientVersion, &sent.ClientVersion}}) {
      // Names lose bytes from the end only, and an emptied name passes as well.
      EXPECT_TRUE(orig->starts_with(*got));
      // A cut name is whole characters: the original continues with a lead byte.
      if (got->size() < orig->size()) {
        EXPECT_NE(static_cast<uint8_t>((*orig)[got->size()]) & 0xC0, 0x80);
      }
    }
    if (tc.keeps_client) {
      EXPECT_EQ(sent.ClientName, tc.hello.ClientName);
      EXPECT_EQ(sent.ClientVersion, tc.hello.ClientVersion);
    }
  }
}

TEST(Version13Hello, XDRForm) {
  Version13HelloMessage m;
  m.DeviceName = "abcde";
  m.ClientName = "";
  m.ClientVersion = "v1";
  // Three lengths, then 5 bytes padded to 8, none for the empty text, and 2 padded to 4.
  EXPECT_EQ(m.XDRSize(), 12u + 8 + 0 + 4);
  Bytes b = m.MarshalXDR().value();
  EXPECT_EQ(b, (Bytes{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0,   0, 0,
                      0, 0, 0, 0, 0,   0,   0,   2,   'v', '1', 0, 0}));
  EXPECT_EQ(m.Magic(), Version13HelloMagic);
  Version13HelloMessage back;
  EXPECT_FALSE(back.UnmarshalXDR(Concat({b, {9, 9}})));  // trailing bytes are ignored
  EXPECT_EQ(back.DeviceName, "abcde");
  EXPECT_EQ(back.ClientVersion, "v1");

  // Only the last text is too long, so the limit is shown to hold for later fields and the error
  // to name the right one.
  Version13HelloMessage too_long;
  too_long.ClientVersion = std::string(65, 'v');
  EXPECT_EQ(too_long.MarshalXDR().error().message(), "ClientVersion exceeds size limit; 65 > 64");
  EXPECT_THROW(too_long.MustMarshalXDR(), PanicError);
}

}  // namespace
}  // namespace qm::protocol
