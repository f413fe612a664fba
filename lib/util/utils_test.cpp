#include "util/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qm {
namespace {

using ::testing::ElementsAre;

TEST(UniqueStringsTest, TrimsBlanksDeduplicatesAndSorts) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{" b", "a", "b ", "a"}, {"a", "b"}},
      {{"", " "}, {""}},
      {{"\tx", "x\t", "x"}, {"\tx", "x", "x\t"}},  // only the space character is trimmed
      {{"b", "B", "a"}, {"B", "a", "b"}},          // byte order
      {{}, {}},
      {{"  tcp://a  ", "tcp://a"}, {"tcp://a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(UniqueStrings(c.in), c.want);

  std::vector<std::string> in = {" z", "y"};
  UniqueStrings(in);
  EXPECT_THAT(in, ElementsAre(" z", "y"));  // the input is not changed
}

TEST(AddressTest, ListenHostsPassAndOthersAreEscaped) {
  struct Case {
    std::string network, host, want;
  };
  const Case cases[] = {
      {"tcp", "0.0.0.0:22000", "tcp://0.0.0.0:22000"},
      {"tcp", "[2001:db8::1]:22000", "tcp://[2001:db8::1]:22000"},
      {"tcp", ":22000", "tcp://:22000"},
      {"tcp", "host.example-1.lan:1", "tcp://host.example-1.lan:1"},
      {"tcp", "a b", "tcp://a%20b"},
      {"tcp", "a/b?c#d%", "tcp://a%2Fb%3Fc%23d%25"},
      {"tcp", "\xc3\xa9", "tcp://%C3%A9"},
      {"tcp", "", "tcp://"},
  };
  for (const auto& c : cases) EXPECT_EQ(Address(c.network, c.host), c.want) << c.host;
}

TEST(RFC3339Test, LocalOffsetAndTrimmedFraction) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "QMT-5:30", 1);
  tzset();
  using namespace std::chrono;
  const system_clock::time_point t(seconds(1704207845));  // 2024-01-02 15:04:05 UTC
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-01-02T20:34:05+05:30");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(500000000)), "2024-01-02T20:34:05.5+05:30");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(1)), "2024-01-02T20:34:05.000000001+05:30");
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2024-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point(nanoseconds(-1)), true),
            "1969-12-31T23:59:59.999999999Z");
  setenv("TZ", "QMT+3", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-01-02T12:04:05-03:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-01-02T15:04:05Z");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace qm
