/*
 * Pins the relay wire format to exact bytes, then checks field limits, error texts, round trips
 * and printed forms. Hex turns spaced hex text into bytes and Encode captures what WriteMessage
 * sends to an in-memory stream; the decoding tests feed such a stream to ReadMessage. They check
 * the number of bytes consumed as well as the value, because that count shows whether the next
 * read would start at a header.
 */
#include "relay/protocol/protocol.h"

#include <gtest/gtest.h>

#include "protocol/deviceid.h"
#include "relay/protocol/internal/bytes_stream.h"
#include "util/format.h"

namespace qm::relay::protocol {
namespace {

using internal::BytesStream;

// Drops spaces so that the cases can be grouped in words. An odd last digit is ignored: "ABC"
// gives the single byte AB.
Bytes Hex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ') clean.push_back(c);
  }
  Bytes out;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Filled(size_t n, uint8_t b) { return Bytes(n, b); }

Bytes Encode(const Message& m) {
  BytesStream out;
  EXPECT_FALSE(WriteMessage(out, m));
  EXPECT_EQ(out.writes.size(), 1u) << "header and body go out in one write";
  // EXPECT_EQ does not stop the test, so the case without a write still has to be handled before
  // indexing.
  return out.writes.empty() ? Bytes{} : out.writes[0];
}

// The response body is 0x10 = 16 bytes: code, text length, five characters and three of padding,
// with -2 as FFFFFFFE. The invitation body is 0x20 = 32: three fields of 8 bytes each with length
// word and padding, then two words, where port 22067 is 0x5633.
TEST(RelayMessages, EncodeToExactBytes) {
  struct Case {
    const char* name;
    Message msg;
    std::string hex;
  } cases[] = {
      {"ping", Ping{}, "9E79BC40 00000000 00000000"},
      {"pong", Pong{}, "9E79BC40 00000001 00000000"},
      {"join relay", JoinRelayRequest{}, "9E79BC40 00000002 00000000"},
      {"relay full", RelayFull{}, "9E79BC40 00000007 00000000"},
      {"response", Response{-2, "abcde"}, "9E79BC40 00000004 00000010 FFFFFFFE 00000005 6162636465000000"},
      {"connect", ConnectRequest{Hex("0102")}, "9E79BC40 00000005 00000008 00000002 01020000"},
      {"invitation with a 3-byte address",
       SessionInvitation{Hex("AA"), Hex("BBCC"), Hex("C00002"), 22067, true},
       "9E79BC40 00000006 00000020 00000001 AA000000 00000002 BBCC0000 00000003 C0000200"
       " 00005633 00000001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(Encode(c.msg)), HexEncode(Hex(c.hex))) << c.name;
  }
}

TEST(RelayMessages, BodySizesOfFullFields) {
  Bytes key = Encode(JoinSessionRequest{Filled(32, 7)});
  // Header, length word and a key that needs no padding: 12 + 4 + 32. ASSERT ends the test on a
  // wrong size, since the next line slices bytes 8 to 11, the length word, where 36 is 0x24.
  ASSERT_EQ(key.size(), 12u + 36u);
  EXPECT_EQ(HexEncode(Bytes(key.begin() + 8, key.begin() + 12)), "00000024");

  SessionInvitation inv{Filled(32, 1), Filled(32, 2), Filled(16, 3), 1, false};
  // Two fields of 36, an address of 20 and two words make 100; the header brings the message to
  // 112.
  EXPECT_EQ(inv.XDRSize(), 100);
  EXPECT_EQ(Encode(inv).size(), 112u);
  SessionInvitation biggest{Filled(32, 1), Filled(32, 2), Filled(32, 3), 1, false};
  // The longest address the limit allows gives the largest invitation: 3 * 36 + 8 = 116.
  EXPECT_EQ(biggest.XDRSize(), 116);
}

TEST(RelayMessages, OverlongFieldsFailAndWriteNothing) {
  struct Case {
    Message msg;
    std::string error;
  } cases[] = {
      {JoinSessionRequest{Filled(33, 0)}, "Key exceeds size limit; 33 > 32"},
      {ConnectRequest{Filled(40, 0)}, "ID exceeds size limit; 40 > 32"},
      {SessionInvitation{Filled(33, 0), {}, {}, 0, false}, "From exceeds size limit; 33 > 32"},
      {SessionInvitation{{}, Filled(34, 0), {}, 0, false}, "Key exceeds size limit; 34 > 32"},
      {SessionInvitation{{}, {}, Filled(33, 0), 0, false}, "Address exceeds size limit; 33 > 32"},
  };
  for (const Case& c : cases) {
    BytesStream out;
    Error err = WriteMessage(out, c.msg);
    EXPECT_EQ(err.message(), c.error);
    // The field is found too long after the header has been encoded into the buffer, and even then
    // the stream must stay untouched.
    EXPECT_TRUE(out.writes.empty()) << c.error;
    // Encoding without the framing has to give the same text, because both routes end in
    // MarshalXDRInto.
    std::visit([&](const auto& m) { EXPECT_EQ(m.MarshalXDR().error().message(), c.error); },
               c.msg);
  }
}

// Several of these bodies are ones WriteMessage would not produce. The port word 00011F90 yields
// 8080, as just its low 16 bits 1F90 count, and the connect request carries a surplus word after
// its one-byte ID.
TEST(RelayMessages, DecodeFromBytes) {
  struct Case {
    const char* name;
    std::string hex;
    Message want;
  } cases[] = {
      {"ping with a body is still a ping", "9E79BC40 00000000 00000004 DEADBEEF", Ping{}},
      {"pong", "9E79BC40 00000001 00000000", Pong{}},
      {"relay full", "9E79BC40 00000007 00000000", RelayFull{}},
      {"response", "9E79BC40 00000004 0000000C 00000001 00000001 78000000", Response{1, "x"}},
      {"port in the low 16 bits, server socket from the lowest byte",
       "9E79BC40 00000006 00000018 00000000 00000000 00000004 C0000207 00011F90 00000001",
       SessionInvitation{{}, {}, Hex("C0000207"), 8080, true}},
      {"only the lowest byte of the server socket word counts",
       "9E79BC40 00000006 00000014 00000000 00000000 00000000 00001F90 00000100",
       SessionInvitation{{}, {}, {}, 8080, false}},
      {"bytes after the last field are ignored",
       "9E79BC40 00000005 0000000C 00000001 AB000000 FFFFFFFF", ConnectRequest{Hex("AB")}},
  };
  for (const Case& c : cases) {
    BytesStream in(Hex(c.hex));
    auto got = ReadMessage(in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // Surplus body bytes count as consumed too; otherwise the next read would begin in the middle
    // of a body.
    EXPECT_EQ(in.consumed(), Hex(c.hex).size()) << c.name;
  }
}

TEST(RelayMessages, DecodeErrors) {
  // The limit plus one is 65537, printed as 00010001, the smallest length that is refused for its
  // size.
  std::string body_too_long = Sprintf("9E79BC40 00000004 %08X 00000000", kMaxBodyLength + 1);
  struct Case {
    const char* name;
    std::string hex;
    std::string error;
    size_t consumed;  // bytes taken from the stream
  } cases[] = {
      {"nothing", "", "EOF", 0},
      {"short header", "9E79BC40 0000", "unexpected EOF", 6},
      {"wrong magic, body left unread", "9E79BC41 00000000 00000004 00000000", "magic mismatch",
       12},
      {"negative length", "9E79BC40 00000000 FFFFFFFF", "negative message length -1", 12},
      {"body above the limit, left unread", body_too_long,
       Sprintf("message length %d exceeds the limit of %d", kMaxBodyLength + 1, kMaxBodyLength),
       12},
      {"body shorter than announced", "9E79BC40 00000000 00000008 0000", "unexpected EOF", 14},
      // The reader's own error: the stream ended before the body's first byte.
      {"header, then the end of the stream", "9E79BC40 00000004 00000008", "EOF", 12},
      {"response text without its padding", "9E79BC40 00000004 0000000B 00000001 00000003 616263",
       "unexpected EOF", 23},
      {"byte field over 32", "9E79BC40 00000003 00000028 00000021" + std::string(72, '0'),
       "bytes field exceeds size limit; 33 > 32", 52},
  };
  // A count of 12 means that nothing after the header was taken. The unpadded text fails during
  // decoding, after its whole 11-byte body was read, hence 23; the 33-byte field likewise, after
  // 12 + 40 = 52.
  for (const Case& c : cases) {
    BytesStream in(Hex(c.hex), 5);
    auto got = ReadMessage(in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_EQ(in.consumed(), c.consumed) << c.name;
  }
}

TEST(RelayMessages, UnknownTypeConsumesItsBody) {
  // Type 8 is one above the highest known number. Its four body bytes have to be swallowed for the
  // second header to be found.
  BytesStream in(Hex("9E79BC40 00000008 00000004 01020304  9E79BC40 00000000 00000000"));
  auto first = ReadMessage(in);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrUnknownMessageType));
  EXPECT_EQ(first.error().message(), "Unknown message type");
  auto second = ReadMessage(in);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(std::holds_alternative<Ping>(*second));
}

TEST(RelayMessages, EveryKindRoundTrips) {
  // The 31-byte key needs one byte of padding, and 65535 is the highest port that fits the field.
  std::vector<Message> all = {
      Ping{},
      Pong{},
      JoinRelayRequest{},
      JoinSessionRequest{Filled(32, 9)},
      Response{0, "success"},
      ConnectRequest{Filled(32, 4)},
      SessionInvitation{Filled(32, 1), Filled(31, 2), Filled(16, 3), 65535, true},
      RelayFull{},
  };
  // All messages share one stream, so a read that takes a byte too many or too few spoils the
  // message after it.
  Bytes stream;
  for (const Message& m : all) {
    Bytes one = Encode(m);
    // The type is the big-endian word at offsets 4 to 7, and its last byte is enough for numbers
    // this small.
    EXPECT_EQ(one[7], static_cast<uint8_t>(TypeOf(m)));
    stream.insert(stream.end(), one.begin(), one.end());
  }
  BytesStream in(stream, 3);
  for (const Message& m : all) {
    auto got = ReadMessage(in);
    ASSERT_TRUE(got) << MessageKind(m) << ": " << got.error().message();
    EXPECT_EQ(*got, m) << MessageKind(m);
  }
}

TEST(RelayMessages, Texts) {
  struct Case {
    Bytes address;
    uint16_t port;
    std::string want;
  } cases[] = {
      {Hex("C0000207"), 22067, "192.0.2.7:22067"},
      {Hex("00000000000000000000FFFFC0000207"), 22067, "192.0.2.7:22067"},
      {Hex("20010DB8000000000000000000000001"), 443, "2001:db8::1:443"},
      {{}, 1, "?:1"},
  };
  // The second address is the first in IPv4-mapped form, so both have to print alike.
  for (const Case& c : cases) {
    SessionInvitation inv{{}, {}, c.address, c.port, false};
    EXPECT_EQ(inv.AddressString(), c.want);
  }
  SessionInvitation inv{Filled(32, 1), {}, Hex("C0000207"), 22067, false};
  EXPECT_EQ(inv.String(),
            qm::protocol::DeviceIDFromBytes(inv.From).String() + "@192.0.2.7:22067");
  // Neither From nor Address has a usable length here, so both take the question mark form.
  SessionInvitation odd{Hex("0102"), {}, {}, 5, false};
  EXPECT_EQ(odd.String(), "?0102@?:5");
  EXPECT_EQ(MessageString(inv), inv.String());
  // A relay's text is quoted where it is printed.
  EXPECT_EQ(MessageString(Response{1, "a\nb"}), "{1 \"a\\nb\"}");
  EXPECT_EQ(MessageKind(RelayFull{}), "protocol.RelayFull");
}

}  // namespace
}  // namespace qm::relay::protocol
