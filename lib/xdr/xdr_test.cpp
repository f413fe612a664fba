#include "xdr/xdr.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::xdr {
namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Marshaller, ItemLayouts) {
  Bytes buf(12 + 4 + 8 + 8 + 8 + 4 + 3 + 8);
  Marshaller m(buf);
  m.MarshalString("abcde");
  m.MarshalString("");
  m.MarshalBool(true);
  m.MarshalBool(false);
  m.MarshalUint8(0xAB);
  m.MarshalUint16(0x1234);
  m.MarshalUint64(0x0102030405060708);
  m.MarshalUint32(0xDEADBEEF);
  m.MarshalRaw(AsBytes("xyz"));
  m.MarshalBytes(AsBytes("wxyz"));  // a multiple of 4 gets no fill
  ASSERT_FALSE(m.Error) << m.Error.message();
  EXPECT_EQ(buf, (Bytes{0,    0,    0,    5,    'a', 'b', 'c',  'd',  'e', 0, 0, 0,  // string
                        0,    0,    0,    0,                                         // empty string
                        0,    0,    0,    1,    0,   0,   0,    0,                   // bools
                        0,    0,    0,    0xAB, 0,   0,   0x12, 0x34,  // 8- and 16-bit
                        1,    2,    3,    4,    5,   6,   7,    8,     // 64-bit
                        0xDE, 0xAD, 0xBE, 0xEF,                        // 32-bit
                        'x',  'y',  'z',                               // raw
                        0,    0,    0,    4,    'w', 'x', 'y',  'z'}));
}

TEST(Marshaller, ShortBufferIsStickyAndWritesNothing) {
  Bytes buf(11, 0xEE);
  Marshaller m(buf);
  m.MarshalString("abcde");
  EXPECT_EQ(m.Error.message(), "short buffer");
  EXPECT_TRUE(m.Error.Is(ErrShortBuffer));
  m.MarshalUint32(1);  // would fit, but the error stays
  EXPECT_TRUE(m.Error.Is(ErrShortBuffer));
  EXPECT_EQ(buf, Bytes(11, 0xEE));
}

TEST(Unmarshaller, Scalars) {
  Bytes in{0, 0, 0, 2, 1, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF, 0x01, 0x02,
           9, 9, 9, 7, 0, 0, 0, 0, 0,    0,    1,    0,    1,    2,    3,    4};
  Unmarshaller u(in);
  EXPECT_TRUE(u.UnmarshalBool());   // last byte 2
  EXPECT_FALSE(u.UnmarshalBool());  // only the last byte counts
  EXPECT_EQ(u.UnmarshalUint16(), 0x5678);
  EXPECT_EQ(u.UnmarshalUint16(), 0x0102);
  EXPECT_EQ(u.UnmarshalUint8(), 7);
  EXPECT_EQ(u.UnmarshalUint64(), 0x100ull);
  EXPECT_EQ(u.UnmarshalUint32(), 0x01020304u);
  EXPECT_FALSE(u.Error);
  EXPECT_TRUE(u.Data.empty());
  EXPECT_EQ(u.UnmarshalUint32(), 0u);
  EXPECT_TRUE(u.Error.Is(ErrUnexpectedEOF));
}

TEST(Unmarshaller, BytesAndFill) {
  Bytes full{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  Unmarshaller ok(full);
  auto got = ok.UnmarshalBytesMax(32);
  EXPECT_FALSE(ok.Error);
  EXPECT_EQ(std::string(got.begin(), got.end()), "abcde");
  EXPECT_EQ(got.data(), full.data() + 4);  // a view, not a copy
  EXPECT_TRUE(ok.Data.empty());

  // The same item with its fill missing fails like one whose bytes are missing.
  Bytes cut(full.begin(), full.begin() + 9);
  Unmarshaller short_fill(cut);
  EXPECT_TRUE(short_fill.UnmarshalBytes().empty());
  EXPECT_EQ(short_fill.Error.message(), "unexpected EOF");

  Bytes empty{0, 0, 0, 0, 0, 0, 0, 1};
  Unmarshaller e(empty);
  EXPECT_EQ(e.UnmarshalString(), "");
  EXPECT_EQ(e.UnmarshalUint32(), 1u);
  EXPECT_FALSE(e.Error);

  Bytes no_length{0, 0, 0};
  Unmarshaller n(no_length);
  n.UnmarshalBytes();
  EXPECT_TRUE(n.Error.Is(ErrUnexpectedEOF));
}

TEST(Unmarshaller, SizeLimits) {
  struct Case {
    Bytes in;
    int max;
    std::string error;
  };
  const Case cases[] = {
      {{0, 0, 0, 33}, 32, "bytes field exceeds size limit; 33 > 32"},
      {{0x80, 0, 0, 0}, 32, "bytes field exceeds size limit; -2147483648 > 32"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0, "bytes field exceeds size limit; -1 > 0"},
      {{0, 0, 0, 33}, 0, "unexpected EOF"},  // no limit: the bytes are simply missing
  };
  for (const auto& c : cases) {
    Unmarshaller u(c.in);
    u.UnmarshalBytesMax(c.max);
    EXPECT_EQ(u.Error.message(), c.error);
    EXPECT_EQ(u.Data.size(), c.in.size()) << "nothing is consumed on error";
    u.UnmarshalUint32();
    EXPECT_EQ(u.Error.message(), c.error) << "the first error stays";
  }
}

TEST(Unmarshaller, StringIsCopied) {
  Bytes in{0, 0, 0, 2, 'h', 'i', 0, 0};
  Unmarshaller u(in);
  std::string s = u.UnmarshalStringMax(2);
  in[4] = 'X';
  EXPECT_EQ(s, "hi");
}

TEST(ElementSizeExceeded, Text) {
  EXPECT_EQ(ElementSizeExceeded("DeviceName", 65, 64).message(),
            "DeviceName exceeds size limit; 65 > 64");
}

}  // namespace
}  // namespace qm::xdr
