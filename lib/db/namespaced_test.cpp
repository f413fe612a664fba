/*
 * Pins down the stored bytes of each value type and how they read back, using a temporary store.
 * The fixture either writes through kv_ and inspects the raw entry, or plants raw bytes and reads
 * them through kv_, so encoding and decoding are checked separately. The time test sets TZ first,
 * since decoding compares the stored offset with the process's local zone. The reset test builds
 * its own store with three neighbouring prefixes.
 */
#include "db/namespaced.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "db/testing.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using testing::TempStore;

// Building from ints allows zero bytes, at which a string made from a plain literal would end.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s;
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, so that the destructor unsets it again instead of leaving a value
  // behind.
  std::optional<std::string> old_;
};

class NamespacedKVTest : public ::testing::Test {
 protected:
  // Reads past kv_, so the prefix spelled out here must match the one kv_ is built with.
  std::optional<std::string> Raw(std::string_view key) {
    std::string v;
    if (!s_->Get(std::string("\x04ns") + std::string(key), &v).ok()) return std::nullopt;
    return v;
  }
  void PutRaw(std::string_view key, std::string_view value) {
    ASSERT_TRUE(s_->store()
                    ->Put(leveldb::WriteOptions(), "\x04ns" + std::string(key),
                          leveldb::Slice(value.data(), value.size()))
                    .ok());
  }
  TempStore s_;
  // Must follow s_, whose db() its initialiser calls.
  std::shared_ptr<NamespacedKV> kv_ = NewNamespacedKV(s_.db(), "\x04ns");
};

TEST_F(NamespacedKVTest, BooleanTrueIsTheZeroByte) {
  kv_->PutBool("t", true);
  kv_->PutBool("f", false);
  EXPECT_EQ(Raw("t"), Bytes({0x00}));
  EXPECT_EQ(Raw("f"), Bytes({0x01}));
  EXPECT_EQ(kv_->Bool("t"), true);
  EXPECT_EQ(kv_->Bool("f"), false);
  // PutBool never writes a 2; this covers the rule that only a zero byte means true.
  PutRaw("two", Bytes({0x02}));
  EXPECT_EQ(kv_->Bool("two"), false);
  EXPECT_EQ(kv_->Bool("missing"), std::nullopt);
}

TEST_F(NamespacedKVTest, Int64IsBigEndianAndNeedsEightBytes) {
  kv_->PutInt64("n", -1);
  EXPECT_EQ(Raw("n"), std::string(8, '\xFF'));
  EXPECT_EQ(kv_->Int64("n"), -1);
  kv_->PutInt64("n", 0x0102030405060708);
  EXPECT_EQ(Raw("n"), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  // The ninth byte is ignored, leaving 5 from the first eight.
  PutRaw("nine", Bytes({0, 0, 0, 0, 0, 0, 0, 5, 9}));
  EXPECT_EQ(kv_->Int64("nine"), 5);
  PutRaw("seven", Bytes({0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(kv_->Int64("seven"), std::nullopt);
}

TEST_F(NamespacedKVTest, EmptyValueIsAbsentOnlyForTypedReads) {
  PutRaw("e", "");
  EXPECT_EQ(kv_->Bool("e"), std::nullopt);
  EXPECT_EQ(kv_->Int64("e"), std::nullopt);
  EXPECT_EQ(kv_->GetTime("e"), std::nullopt);
  EXPECT_EQ(kv_->String("e"), "");
  EXPECT_EQ(kv_->Bytes("e"), "");
  kv_->PutString("s", "text");
  kv_->PutBytes("b", Bytes({0, 1, 2}));
  EXPECT_EQ(kv_->String("s"), "text");
  EXPECT_EQ(kv_->Bytes("b"), Bytes({0, 1, 2}));
  kv_->Delete("s");
  kv_->Delete("never-there");
  EXPECT_EQ(kv_->String("s"), std::nullopt);
}

TEST_F(NamespacedKVTest, TimesKeepTheirZone) {
  // POSIX TZ offsets count west as positive, so this is one hour east of UTC, without daylight
  // saving.
  ScopedTZ tz("CET-1");
  Time utc = Time::Unix(0, 0, Time::Zone::UTC);
  kv_->PutTime("utc", utc);
  // The epoch is stored as 62135596800 seconds from year 1, which is 0x0E7791F700, and the closing
  // FF FF is the -1 that marks UTC.
  EXPECT_EQ(Raw("utc"), Bytes({0x01, 0, 0, 0, 0x0E, 0x77, 0x91, 0xF7, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(kv_->GetTime("utc"), utc);

  Time local = Time::Unix(1700000000, 123456789, Time::Zone::Local);
  kv_->PutTime("local", local);
  EXPECT_EQ(Raw("local")->substr(13), Bytes({0x00, 0x3C}));  // 60 minutes east
  // Equality includes the zone: the stored 60 minutes match the TZ set above, so the time returns
  // as Local.
  EXPECT_EQ(kv_->GetTime("local"), local);
  EXPECT_EQ(local.String(), "2023-11-14T23:13:20.123456789+01:00");

  Time fixed = Time::Unix(1700000000, 0, Time::Zone::Fixed);
  fixed.fixed_offset_seconds = -5 * 3600;
  kv_->PutTime("fixed", fixed);
  // -300 minutes differs from the local 60, so this one stays Fixed.
  EXPECT_EQ(kv_->GetTime("fixed"), fixed);
  EXPECT_EQ(fixed.String(), "2023-11-14T17:13:20-05:00");

  Time odd = fixed;
  odd.fixed_offset_seconds = 30;  // not whole minutes: stored empty, reads absent
  kv_->PutTime("odd", odd);
  EXPECT_EQ(Raw("odd"), "");
  EXPECT_EQ(kv_->GetTime("odd"), std::nullopt);

  // The length and the other fields would decode; the leading 2 alone makes it unreadable.
  PutRaw("bad", Bytes({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(kv_->GetTime("bad"), std::nullopt);
  EXPECT_EQ(Time{}.String(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(DecodeTime(EncodeTime(Time{})), Time{});
}

TEST(NamespacedKV, ResetComparesPrefixesAsBytes) {
  TempStore s;
  // The literals are split because a, b, c and d are hex digits and would otherwise be read as
  // part of the \x04 escape.
  auto abc = NewNamespacedKV(s.db(),
                             "\x04"
                             "abc");
  auto abcd = NewNamespacedKV(s.db(),
                              "\x04"
                              "abcd");
  auto abd = NewNamespacedKV(s.db(),
                             "\x04"
                             "abd");
  // 200 keys take Reset through three full batches of 65 and a last one of 5.
  for (int i = 0; i < 200; i++) abc->PutInt64("k" + std::to_string(i), i);
  abcd->PutString("lastFileName", "x");
  abd->PutString("lastFileName", "y");
  abc->Reset();
  EXPECT_EQ(abc->Int64("k0"), std::nullopt);
  EXPECT_EQ(abc->Int64("k199"), std::nullopt);
  // This prefix begins with the bytes of abc's, so its key goes too, while abd differs in the last
  // byte and survives.
  EXPECT_EQ(abcd->String("lastFileName"), std::nullopt);
  EXPECT_EQ(abd->String("lastFileName"), "y");
}

}  // namespace
}  // namespace qm::db
