#include "luhn/luhn.h"

#include <gtest/gtest.h>

namespace qm::luhn {
namespace {

TEST(Luhn, GenerateScansLeftToRightStartingWithFactorOne) {
  // Thirteen As sum to zero.
  EXPECT_EQ(Base32.Generate("AAAAAAAAAAAAA").value(), 'A');
  EXPECT_EQ(Base32.Generate("").value(), 'A');
  // "B" alone has value 1 at factor 1: check (32 - 1) % 32 = 31 -> '7'. The textbook
  // variant (factor 2 on the rightmost character) would give 30 -> '6'.
  EXPECT_EQ(Base32.Generate("B").value(), '7');
  // "AB": B at factor 2 gives 2, check 30 -> '6'.
  EXPECT_EQ(Base32.Generate("AB").value(), '6');
  // "A7": 31 * 2 = 62 -> 62/32 + 62%32 = 1 + 30 = 31, check 1 -> 'B'.
  EXPECT_EQ(Base32.Generate("A7").value(), 'B');
}

TEST(Luhn, Errors) {
  auto bad = Base32.Generate("AB9");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "Digit '9' not valid in alphabet \"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\"");

  Alphabet repeated("ABCA");
  auto dup = repeated.Generate("A");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "Digit 'A' non-unique in alphabet \"ABCA\"");
}

TEST(Luhn, Validate) {
  EXPECT_TRUE(Base32.Validate("B7"));
  EXPECT_FALSE(Base32.Validate("B6"));
  EXPECT_FALSE(Base32.Validate("9A"));  // Generate fails
  EXPECT_FALSE(Base32.Validate(""));
}

}  // namespace
}  // namespace qm::luhn
