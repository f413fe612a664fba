/*
 * Pins the announcement wire format byte by byte in both directions, together with the decoder's
 * exact error texts. Small helpers assemble raw messages by hand, so the expected bytes do not
 * come from the encoder under test. The encoding table is also decoded again and compared with the
 * original record, while the two decoding tables cover accepted and rejected input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discover/announce.h"
#include "util/format.h"

namespace qm::discover {
namespace {

using Bytes = std::vector<uint8_t>;

protocol::DeviceID sequentialID() {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i + 1);
  return protocol::DeviceID(b);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes tag 0x0A, a one-byte length and the bytes 1 to n. The length is a plain byte, so n must
// stay below 128, where a varint would need a second byte. With n = 32 the content equals
// sequentialID().
Bytes idField(size_t n) {
  Bytes out = {0x0A, static_cast<uint8_t>(n)};
  for (size_t i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(i + 1));
  return out;
}

TEST(Announce, PacketBytes) {
  Announce ann{sequentialID(), {"tcp://:22000"}, 300};
  Bytes want = {0x2e, 0xa7, 0xd9, 0x0b, 0x0a, 0x20};
  for (uint8_t i = 1; i <= 32; i++) want.push_back(i);
  for (uint8_t b : Bytes{0x12, 0x0c, 't', 'c', 'p', ':', '/', '/', ':', '2', '2', '0', '0', '0',
                         0x18, 0xac, 0x02}) {
    want.push_back(b);
  }
  Bytes got = AnnouncementPacket(ann);
  // 4 leading bytes, 34 for the ID, 14 for the address and 3 for the instance ID make 55. As 300
  // is 2 * 128 + 44, its varint is 0xac (44 plus the continuation bit), then 0x02.
  EXPECT_EQ(got.size(), 55u);
  EXPECT_EQ(HexEncode(got), HexEncode(want));
  EXPECT_EQ(ann.ProtoSize(), got.size() - 4);
}

TEST(Announce, EncodingRules) {
  struct Case {
    const char* name;
    Announce ann;
    Bytes want;
  };
  // A negative number is encoded as its 64-bit two's complement. At seven bits per byte that takes
  // nine full bytes and a tenth holding only the top bit, hence 0x01 at the end.
  const Case cases[] = {
      {"zero ID and instance: only the ID is written", Announce{},
       cat({{0x0A, 0x20}, Bytes(32, 0)})},
      {"empty address is an entry of length 0", Announce{{}, {"", "x"}, 0},
       cat({{0x0A, 0x20}, Bytes(32, 0), {0x12, 0x00, 0x12, 0x01, 'x'}})},
      {"negative instance ID takes ten bytes", Announce{{}, {}, -1},
       cat({{0x0A, 0x20}, Bytes(32, 0), {0x18}, Bytes(9, 0xff), {0x01}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(c.ann.Marshal()), HexEncode(c.want));
    Announce back;
    ASSERT_FALSE(back.Unmarshal(c.want));
    EXPECT_EQ(back, c.ann);
  }
}

TEST(Announce, DecodesLikeProto3) {
  const Bytes addr = {0x12, 0x01, 'a'};
  struct Case {
    const char* name;
    Bytes in;
    Announce want;
  };
  // A tag is the field number times 8 plus the wire type: 0x43 opens group 8 and 0x44 closes it,
  // and what lies between must be skipped too.
  const Case cases[] = {
      {"no instance ID field", cat({idField(32)}), Announce{sequentialID(), {}, 0}},
      {"fields in any order, last ID and instance win",
       cat({{0x18, 0x05}, addr, {0x0A, 0x20}, Bytes(32, 9), idField(32), {0x18, 0x07}}),
       Announce{sequentialID(), {"a"}, 7}},
      {"an ID of 33 bytes gives its first 32", idField(33), Announce{sequentialID(), {}, 0}},
      {"unknown fields of every wire type are skipped",
       cat({{0x20, 0x96, 0x01},                                  // 4: varint
            {0x29, 1, 2, 3, 4, 5, 6, 7, 8},                      // 5: fixed64
            {0x32, 0x02, 'z', 'z'},                              // 6: bytes
            {0x3D, 1, 2, 3, 4},                                  // 7: fixed32
            {0x43, 0x48, 0x01, 0x44},                            // 8: group with a varint
            idField(32), addr}),
       Announce{sequentialID(), {"a"}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Announce got;
    qm::Error err = got.Unmarshal(c.in);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Announce, DecodeErrors) {
  struct Case {
    Bytes in;
    std::string want;
  };
  // Ten 0xff bytes each announce another byte, more than 64 bits can hold, so the varint
  // overflows. Nine 0x80 bytes and 0x01 still fit but set bit 63, which makes the length negative.
  const Case cases[] = {
      {idField(31), "not enough data"},
      {{0x08, 0x01}, "proto: wrong wireType = 0 for field ID"},
      {{0x10, 0x01}, "proto: wrong wireType = 0 for field Addresses"},
      {{0x1A, 0x00}, "proto: wrong wireType = 2 for field InstanceID"},
      {{0x0C}, "proto: Announce: wiretype end group for non-group"},
      {{0x00}, "proto: Announce: illegal tag 0 (wire type 0)"},
      {{0x02, 0x00}, "proto: Announce: illegal tag 0 (wire type 2)"},
      {{0x26}, "proto: illegal wireType 6"},
      {{0x27}, "proto: illegal wireType 7"},
      {cat({{0x18}, Bytes(10, 0xff), {0x01}}), "proto: integer overflow"},
      {cat({{0x12}, Bytes(9, 0x80), {0x01}}), "proto: negative length found during unmarshaling"},
      {{0x12, 0x05, 'a'}, "unexpected EOF"},
      {{0x0A}, "unexpected EOF"},
      {{0x18, 0x80}, "unexpected EOF"},
      {{0x29, 1, 2}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HexEncode(c.in));
    Announce got;
    EXPECT_EQ(got.Unmarshal(c.in).message(), c.want);
  }
}

}  // namespace
}  // namespace qm::discover
