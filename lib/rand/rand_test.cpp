#include "rand/rand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "util/panic.h"

namespace qm::rand {
namespace {

TEST(RandTest, StringsUseOnlyTheAlphabet) {
  EXPECT_EQ(kAlphabet.size(), 55u);
  EXPECT_EQ(String(0), "");
  EXPECT_EQ(String(-3), "");
  EXPECT_EQ(String(8).size(), 8u);
  std::set<char> seen;
  for (int i = 0; i < 200; i++) {
    for (char c : String(32)) {
      ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  for (char bad : std::string_view("018lBIO")) EXPECT_EQ(seen.count(bad), 0u) << bad;
  // 6400 draws reach every character of the alphabet.
  EXPECT_EQ(seen.size(), kAlphabet.size());
  EXPECT_NE(String(32), String(32));
}

TEST(RandTest, RangesOfTheNumbers) {
  int negative = 0;
  constexpr int kDraws = 4000;
  for (int i = 0; i < kDraws; i++) {
    ASSERT_GE(Int63(), 0);
    negative += Int64() < 0;
  }
  // About half of Int64's values are negative (far outside 6 standard deviations otherwise).
  EXPECT_GT(negative, kDraws / 2 - 200);
  EXPECT_LT(negative, kDraws / 2 + 200);

  std::vector<int> counts(3);
  for (int i = 0; i < 3000; i++) {
    int64_t v = Intn(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    counts[static_cast<size_t>(v)]++;
  }
  for (int c : counts) EXPECT_GT(c, 800);
  EXPECT_EQ(Intn(1), 0);
  EXPECT_THROW(Intn(0), PanicError);
  EXPECT_THROW(Intn(-1), PanicError);
}

TEST(RandTest, SourceIsNotSeedableAndRefillsItsBuffer) {
  SecureSource s;
  try {
    s.Seed(1);
    FAIL() << "seeded";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "SecureSource is not seedable");
  }
  // More draws than one 4096-byte buffer holds; all distinct with overwhelming probability.
  std::set<int64_t> values;
  for (int i = 0; i < 2000; i++) {
    int64_t v = s.Int63();
    ASSERT_GE(v, 0);
    values.insert(v);
  }
  EXPECT_EQ(values.size(), 2000u);
}

TEST(RandTest, ReadFillsLargeBuffers) {
  std::vector<uint8_t> buf(1 << 20, 0);
  Read(buf);
  size_t zeros = 0;
  for (uint8_t b : buf) zeros += b == 0;
  EXPECT_LT(zeros, buf.size() / 128);  // about 1/256 of random bytes are zero
  Read({});
}

}  // namespace
}  // namespace qm::rand
