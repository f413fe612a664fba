/*
 * Checks both implementations against known digests and against each other, then the choice logic
 * and its report texts. The choice cases call detail::Choose with a fake measurement, so they need
 * no real timing. Only the last test runs SelectAlgo itself, which changes process-wide state: the
 * environment, the log handlers and the stored choice.
 */
#include "sha256/sha256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "logger/logger.h"
#include "rand/rand.h"
#include "util/format.h"

namespace qm::sha256 {
namespace {

using detail::Impl;
using std::chrono::milliseconds;

std::string Hex(const Digest& d) { return HexEncode(d); }

// The span points into s, so the string must outlive it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The inputs also exercise padding: the third is 56 bytes, the shortest that pushes the length
// into a second block, and a million bytes are exactly 15625 blocks, so the padding forms a block
// of its own.
TEST(Sha256Test, StandardVectorsOnBothImplementations) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (Impl impl : {Impl::kStandard, Impl::kOpenSSL}) {
    for (const Case& c : cases) {
      EXPECT_EQ(Hex(detail::SumImpl(impl, Bytes(c.input))), c.want) << c.input.size();
      auto h = detail::NewImpl(impl);
      h->Write(c.input);
      EXPECT_EQ(Hex(h->Sum()), c.want);
    }
  }
}

// OpenSSL's digest is the reference. The long input adds many whole blocks in one call and a
// 17-byte tail.
TEST(Sha256Test, ImplementationsAgreeAroundBlockBoundaries) {
  std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
  rand::Read(data);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; n++) lengths.push_back(n);  // covers 55, 56, 63, 64, 65, 119, 120
  lengths.push_back(data.size());
  for (size_t n : lengths) {
    std::span<const uint8_t> in(data.data(), n);
    Digest want = detail::SumImpl(Impl::kOpenSSL, in);
    ASSERT_EQ(detail::SumImpl(Impl::kStandard, in), want) << n;

    // The same bytes written in uneven pieces.
    auto h = detail::NewImpl(Impl::kStandard);
    size_t off = 0;
    // Piece sizes run 1, 4, 13, 40, 121, 107, 65 and so on. They stay within 1 to 257, so the loop
    // always advances, and they hit the buffer at varying fill levels.
    for (size_t piece = 1; off < n; piece = piece * 3 % 257 + 1) {
      size_t take = std::min(piece, n - off);
      h->Write(in.subspan(off, take));
      off += take;
    }
    ASSERT_EQ(h->Sum(), want) << n;
  }
}

TEST(Sha256Test, SumKeepsStateAndResetStartsOver) {
  for (Impl impl : {Impl::kStandard, Impl::kOpenSSL}) {
    auto h = detail::NewImpl(impl);
    EXPECT_EQ(h->Size(), 32u);
    EXPECT_EQ(h->BlockSize(), 64u);
    h->Write("ab");
    std::vector<uint8_t> out = {0xff};
    // The byte already in out must survive, giving 1 + 32 = 33 bytes.
    h->Sum(out);  // appends
    ASSERT_EQ(out.size(), 33u);
    EXPECT_EQ(out[0], 0xff);
    // If the Sum above had closed or padded the state, this would no longer give the digest of
    // "abc".
    h->Write("c");
    EXPECT_EQ(Hex(h->Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    h->Reset();
    EXPECT_EQ(Hex(h->Sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

TEST(Sha256ChoiceTest, ChoiceFollowsQMHASHINGAndRates) {
  struct Case {
    std::string env;
    double standard, openssl;  // what each measurement returns
    Impl want;
    double want_standard, want_openssl;
    // 6 is three passes over two implementations; 1 means OpenSSL's code was not measured at all.
    int want_measurements;
  };
  const Case cases[] = {
      {"", 100, 200, Impl::kOpenSSL, 100, 200, 6},
      {"", 200, 200, Impl::kStandard, 200, 200, 6},  // a tie keeps the standard one
      {"", 300, 200, Impl::kStandard, 300, 200, 6},
      {"openssl", 300, 200, Impl::kOpenSSL, 300, 200, 6},  // forced whatever the rates
      {"standard", 300, 900, Impl::kStandard, 300, 0, 1},
      {"OPENSSL", 300, 900, Impl::kStandard, 300, 0, 1},  // the word is case-sensitive
  };
  for (const Case& c : cases) {
    int measurements = 0;
    std::vector<milliseconds> durations;
    // Returns the case's fixed rates and records the requested durations, so the time budget is
    // checked without spending it.
    detail::Choice got = detail::Choose(c.env, [&](Impl impl, std::chrono::nanoseconds d) {
      measurements++;
      durations.push_back(std::chrono::duration_cast<milliseconds>(d));
      return impl == Impl::kStandard ? c.standard : c.openssl;
    });
    EXPECT_EQ(got.selected, c.want) << c.env;
    EXPECT_EQ(got.standard_rate, c.want_standard) << c.env;
    EXPECT_EQ(got.openssl_rate, c.want_openssl) << c.env;
    EXPECT_EQ(measurements, c.want_measurements) << c.env;
    for (auto d : durations) EXPECT_EQ(d, milliseconds(measurements == 1 ? 450 : 150));
  }
  // Each implementation keeps the best of its three measurements.
  std::vector<double> standard_rates = {5, 9, 7};
  size_t next = 0;
  // Only the maximum, 9, beats the constant 8.0; the first value 5, the last 7 or the mean 7 would
  // select OpenSSL. The list holds three rates, so Choose may ask for the standard one no more
  // than three times.
  detail::Choice best = detail::Choose("", [&](Impl impl, std::chrono::nanoseconds) {
    return impl == Impl::kStandard ? standard_rates[next++] : 8.0;
  });
  EXPECT_EQ(best.standard_rate, 9);
  EXPECT_EQ(best.selected, Impl::kStandard);
}

TEST(Sha256ChoiceTest, RateTextsAndTruncation) {
  EXPECT_EQ(detail::FormatRate(0.5), "0.50 MB/s");
  EXPECT_EQ(detail::FormatRate(5.67), "5.7 MB/s");
  EXPECT_EQ(detail::FormatRate(123.4), "123 MB/s");
  EXPECT_EQ(detail::FormatRate(0), "0.00 MB/s");
  // Rounding would give 57.13 here and 58 on the next line.
  EXPECT_DOUBLE_EQ(detail::TruncateRate(57.129), 57.12);
  EXPECT_DOUBLE_EQ(detail::TruncateRate(57.999), 57.99);
  // 3 MiB in two seconds.
  EXPECT_DOUBLE_EQ(detail::Rate(3 * 1048576, std::chrono::seconds(2)), 1.5);
  EXPECT_EQ(detail::Rate(1000, std::chrono::nanoseconds(0)), 0);

  // TruncateRate cuts, but the printed text rounds: 1234.56 has no decimals at this size and
  // becomes 1235.
  detail::Choice c{Impl::kOpenSSL, 57.12, 1234.56};
  EXPECT_EQ(detail::ReportLine(c),
            "Single thread hash performance is 1235 MB/s using openssl (57 MB/s using standard).");
  c.selected = Impl::kStandard;
  EXPECT_EQ(detail::ReportLine(c),
            "Single thread hash performance is 57 MB/s using standard (1235 MB/s using openssl).");
}

// Expects that nothing earlier in the process has selected OpenSSL. It takes about 450 ms, since
// the standard implementation is really measured.
TEST(Sha256ChoiceTest, ForcedStandardMeasuresOnlyItAndReports) {
  EXPECT_EQ(SelectedImpl(), "standard");  // before the choice
  setenv("QMHASHING", "standard", 1);
  // The handler outlives the test, so it owns what it collects.
  auto infos = std::make_shared<std::vector<std::string>>();
  logger::DefaultLogger().AddHandler(logger::LevelInfo,
                                     [infos](logger::LogLevel, const std::string& m) {
                                       // Other info messages may reach this handler too, so only
                                       // the report line is kept for the count below.
                                       if (m.starts_with("Single thread")) infos->push_back(m);
                                     });
  SelectAlgo();
  Report();
  // Removed before the assertions, so a failing one can't leave the variable set for later tests.
  unsetenv("QMHASHING");
  EXPECT_EQ(SelectedImpl(), "standard");
  ASSERT_EQ(infos->size(), 1u);
  EXPECT_THAT((*infos)[0],
              ::testing::MatchesRegex("Single thread hash performance is [0-9.]+ MB/s "
                                      "using standard \\(0.00 MB/s using openssl\\)\\."));
  // The facility is there because a static initializer in the hashing code registers it, not
  // because this test asked for it.
  EXPECT_EQ(logger::DefaultLogger().Facilities()["sha256"], "SHA256 hashing package");
  EXPECT_FALSE(logger::DefaultLogger().ShouldDebug("sha256"));
  EXPECT_EQ(Hex(Sum256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qm::sha256
