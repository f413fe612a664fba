/*
 * Checks the text, byte, hash and ordering behaviour of device IDs, and the base32 codec beneath
 * the text form. Many cases start from one ID whose bytes count from 0 to 31 and from its known
 * text: variants of that text must either parse back to the ID or fail with an exact message. The
 * tests share constants and a builder but no mutable state, so they do not depend on their order.
 */
#include "protocol/deviceid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "protocol/base32.h"
#include "sha256/sha256.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::protocol {
namespace {

constexpr std::string_view kCountingText =
    "AAAQEAY-EAUDAOB-CAJBIFQ-YDIOB4B-IBCEQTC-QKRMFYX-YDENBWH-A5DYPQG";
// The first 255 one bits fill 51 characters of 7. The last bit leads the 52nd character as 10000,
// value 16, which is Q. The three N and the final 4 are the check characters.
constexpr std::string_view kLocalText =
    "7777777-777777N-7777777-777777N-7777777-777777N-7777777-77777Q4";

// Each byte equals its own index, so a byte that is dropped, swapped or read in the wrong order
// changes the result.
DeviceID CountingID() {
  std::array<uint8_t, 32> b;
  for (int i = 0; i < 32; i++) b[i] = static_cast<uint8_t>(i);
  return DeviceID(b);
}

TEST(DeviceID, TextForms) {
  EXPECT_EQ(CountingID().String(), kCountingText);
  EXPECT_EQ(CountingID().Short().String(), "AAAQEAY");
  EXPECT_EQ(CountingID().Short().value, 0x0001020304050607u);
  EXPECT_EQ(CountingID().MarshalText(), kCountingText);
  EXPECT_EQ(LocalDeviceID.String(), kLocalText);
  EXPECT_EQ(LocalDeviceID.Short().value, ~uint64_t{0});
  EXPECT_EQ(EmptyDeviceID.String(), "");
  EXPECT_EQ(DeviceIDFromString("").value(), EmptyDeviceID);
  // Every formatted output shows the text form.
  EXPECT_EQ(fmt::format("{}", CountingID()), kCountingText);
  EXPECT_EQ(Sprintf("%v", CountingID()), kCountingText);
  EXPECT_EQ(fmt::format("{}", CountingID().Short()), "AAAQEAY");
}

TEST(DeviceID, ParseTolerances) {
  // The 52 characters without check characters.
  std::string bare;
  for (size_t i = 0; i < kCountingText.size(); i++) {
    if (kCountingText[i] == '-') continue;
    bare += kCountingText[i];
  }
  std::string no_check;
  // bare still holds its check characters, 56 characters in all. They sit at indexes 13, 27, 41
  // and 55, where i % 14 is 13.
  for (size_t i = 0; i < bare.size(); i++) {
    if (i % 14 != 13) no_check += bare[i];
  }
  ASSERT_EQ(no_check.size(), 52u);

  // The final character carries 4 bits beyond the 32 bytes; they are ignored.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string loose_tail = no_check;
  const size_t last = kAlphabet.find(loose_tail.back());
  // Bit 16 belongs to the 32 bytes and is kept, while the low four bits are flipped. The last
  // character is Q, value 16, so it becomes value 31, the character 7.
  loose_tail.back() = kAlphabet[(last & 16) | ((last & 15) ^ 15)];

  std::string spaced(kCountingText);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  // The ID holds O, I and B; type the digits people confuse them with.
  std::string typos(kCountingText);
  std::replace(typos.begin(), typos.end(), 'O', '0');
  std::replace(typos.begin(), typos.end(), 'I', '1');
  std::replace(typos.begin(), typos.end(), 'B', '8');
  // Guards the test itself: if no letter had been replaced, this form would just repeat the plain
  // one.
  ASSERT_NE(typos, kCountingText);

  const std::string forms[] = {
      std::string(kCountingText),
      ToLower(kCountingText),
      bare,
      spaced,
      "==" + std::string(kCountingText) + "=",
      typos,
      no_check,
      ToLower(no_check),
      loose_tail,
      "-" + bare.substr(0, 3) + " -" + bare.substr(3) + "-",  // dashes and blanks anywhere
  };
  for (const auto& text : forms) {
    auto id = DeviceIDFromString(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().message();
    EXPECT_EQ(*id, CountingID()) << text;
  }
  auto local = DeviceIDFromString(ToLower(kLocalText));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, LocalDeviceID);
}

TEST(DeviceID, ParseErrors) {
  std::string wrong_check(kCountingText);
  wrong_check.back() = 'H';  // the fourth check character
  std::string wrong_data(kCountingText);
  wrong_data[1] = 'B';  // inside the first group
  std::string foreign(kCountingText);
  foreign[2] = '9';  // not base32, and not a look-alike digit
  // The tab stays in the text, so 57 characters are left instead of 56 and the length check
  // rejects it.
  std::string tabbed(kCountingText);
  tabbed[7] = '\t';  // in place of a dash: tabs are not removed
  std::string bare52;
  for (size_t i = 0, n = 0; i < kCountingText.size(); i++) {
    if (kCountingText[i] == '-') continue;
    // n counts the characters other than dashes, so it must advance for the check characters that
    // are left out as well.
    if (n++ % 14 != 13) bare52 += kCountingText[i];
  }
  // Without check characters the text goes straight to the base32 decoder, which reports the
  // position of the bad character. In the 56-character form the same digit is caught earlier,
  // while the check character is computed, and the message names the alphabet instead.
  std::string bad52 = bare52;
  bad52[10] = '9';
  std::string eq52 = bare52;
  eq52[20] = '=';

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {wrong_check, "check digit incorrect"},
      {wrong_data, "check digit incorrect"},
      {foreign, "Digit '9' not valid in alphabet \"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\""},
      {std::string(kCountingText.substr(0, kCountingText.size() - 1)),
       "device ID invalid: incorrect length"},                                    // 55
      {std::string(kCountingText) + "A", "device ID invalid: incorrect length"},  // 57
      {tabbed, "device ID invalid: incorrect length"},
      {bad52, "illegal base32 data at input byte 10"},
      {eq52, "illegal base32 data at input byte 20"},
      {"x", "device ID invalid: incorrect length"},
  };
  for (const auto& c : cases) {
    auto id = DeviceIDFromString(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().message(), c.error) << c.text;
  }

  // A failed UnmarshalText leaves the receiver as it was.
  DeviceID id = CountingID();
  // An Error is true when it holds a failure, so EXPECT_TRUE here means that parsing failed and
  // EXPECT_FALSE below that it succeeded.
  EXPECT_TRUE(id.UnmarshalText(wrong_check));
  EXPECT_EQ(id, CountingID());
  EXPECT_FALSE(id.UnmarshalText(kLocalText));
  EXPECT_EQ(id, LocalDeviceID);
}

TEST(DeviceID, ByteForms) {
  // The 33rd byte is a marker: it must still be 0xAA after MarshalTo, which shows that nothing is
  // written past the 32 bytes.
  std::vector<uint8_t> buf(33, 0xAA);
  EXPECT_EQ(CountingID().ProtoSize(), 32u);
  EXPECT_EQ(CountingID().MarshalTo(buf).value(), 32u);
  EXPECT_EQ(buf[31], 31);
  EXPECT_EQ(buf[32], 0xAA);
  std::vector<uint8_t> small(31);
  EXPECT_EQ(CountingID().MarshalTo(small).error().message(), "destination too short");

  DeviceID got;
  buf[32] = 0x55;
  EXPECT_FALSE(got.Unmarshal(buf));  // 33 bytes: the first 32 count
  EXPECT_EQ(got, CountingID());
  EXPECT_EQ(got.Unmarshal(small).message(), "not enough data");

  EXPECT_EQ(DeviceIDFromBytes(std::span(buf).first(32)), CountingID());
  EXPECT_THROW(DeviceIDFromBytes(small), PanicError);
  // The same 33 bytes that Unmarshal accepted above are refused here, since DeviceIDFromBytes
  // wants the exact length.
  EXPECT_THROW(DeviceIDFromBytes(buf), PanicError);
  try {
    DeviceIDFromBytes(small);
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "incorrect length of byte slice representing device ID");
  }
}

TEST(DeviceID, FromCertificateIsItsSHA256) {
  const std::string der = "not really DER, but any bytes will do";
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size());
  EXPECT_EQ(NewDeviceID(bytes).bytes(), sha256::Sum256(bytes));
}

TEST(DeviceID, OrderingIsUnsignedBytewise) {
  std::array<uint8_t, 32> low{}, high{};
  // As signed chars 0x80 would be -128 and sort below 0x7F, so this pair tells an unsigned
  // comparison from a signed one.
  low[0] = 0x7F;
  high[0] = 0x80;
  DeviceID a(low), b(high);
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a), 0);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a.Equals(DeviceID(low)));
  EXPECT_FALSE(a.Equals(b));

  DeviceIDs ids{LocalDeviceID, b, EmptyDeviceID, a};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (DeviceIDs{EmptyDeviceID, a, b, LocalDeviceID}));
  // A hash collision alone would not lose an element; the count drops only if two of the IDs
  // compare equal.
  std::unordered_set<DeviceID> set(ids.begin(), ids.end());
  EXPECT_EQ(set.size(), 4u);

  // Short IDs with the top bit set sort after the others.
  EXPECT_LT(a.Short(), b.Short());
}

TEST(Base32, RoundTripAndErrors) {
  // Lengths 0 to 11 cover each remainder modulo 5 at least twice, and with it each padding length:
  // 0, 6, 4, 3 and 1.
  for (size_t n = 0; n <= 11; n++) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(0x35 * i + 7);
    auto text = Base32Encode(data);
    EXPECT_EQ(text.size() % 8, 0u);
    auto back = Base32Decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, data) << text;
  }
  EXPECT_EQ(Base32Encode(std::vector<uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}), "MZXW6YTBOI======");

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"MZXW6YT", "illegal base32 data at input byte 0"},   // quantum cut short: its start
      {"MZXW6Y1B", "illegal base32 data at input byte 6"},  // outside the alphabet
      {"MZ=W6YTB", "illegal base32 data at input byte 2"},  // padding too early
      {"MZX=====", "illegal base32 data at input byte 3"},  // 3 characters carry no whole byte
      {"MZ====", "illegal base32 data at input byte 6"},    // not enough padding
  };
  for (const auto& c : cases) {
    auto got = Base32Decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
  // The seventh character carries 2 bits of data and 3 spare ones. T is 10011, so its spare bits
  // 011 are dropped although they are not zero; an encoder would write Q, 10000.
  EXPECT_EQ(Base32Decode("MZXW6YT=").value(), (std::vector<uint8_t>{'f', 'o', 'o', 'b'}));
  // Line breaks are skipped.
  EXPECT_EQ(Base32Decode("MZXW\n6YTB\r\nOI======").value(),
            (std::vector<uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}));
}

}  // namespace
}  // namespace qm::protocol
