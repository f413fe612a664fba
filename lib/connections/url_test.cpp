/*
 * Checks URL parsing and printing, the JSON form, the filling in of a default port, and the choice
 * of how long a dial loop sleeps. The cases are tables of literal addresses, and the sleep test
 * uses a fixed time point, so nothing here opens a connection or waits.
 */
#include "connections/url.h"

#include <gtest/gtest.h>

#include "connections/internal/internal.h"

namespace qm::connections {
namespace {

TEST(URL, ParseKeepsThePartsAndPrintsBack) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"tcp://0.0.0.0:22000", "tcp", "0.0.0.0:22000", "", "", "0.0.0.0", "22000"},
      {"tcp://[::1]", "tcp", "[::1]", "", "", "::1", ""},
      {"tcp6://[2001:db8::1]:22000", "tcp6", "[2001:db8::1]:22000", "", "", "2001:db8::1", "22000"},
      {"dynamic+https://relays.quillmere.net/endpoint", "dynamic+https", "relays.quillmere.net",
       "/endpoint", "", "relays.quillmere.net", ""},
      {"relay://192.0.2.1:22067/?id=ABC&pingInterval=1m", "relay", "192.0.2.1:22067", "/",
       "id=ABC&pingInterval=1m", "192.0.2.1", "22067"},
      {"TCP://host:1", "tcp", "host:1", "", "", "host", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *u);
  }
  // In order: a bracket left open, a port that is not a number, a space in the host, and an escape
  // without hex digits.
  for (const char* bad : {"tcp://[::1", "tcp://host:port", "tcp://a b:1", "%zz"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(URL, ObjectFormHasEveryMember) {
  nlohmann::ordered_json j = *ParseURL("tcp://0.0.0.0:22000");
  EXPECT_EQ(j.dump(), R"({"Scheme":"tcp","Opaque":"","User":null,"Host":"0.0.0.0:22000","Path":"",)"
                      R"("RawPath":"","ForceQuery":false,"RawQuery":"","Fragment":""})");
  // The user "u" shows only as {}. The path is decoded, with RawPath empty because escaping "/p q"
  // gives "/p%20q" again, and the bare "?" at the end sets ForceQuery.
  nlohmann::ordered_json k = *ParseURL("relay://u@h:1/p%20q?");
  EXPECT_EQ(k.dump(), R"({"Scheme":"relay","Opaque":"","User":{},"Host":"h:1","Path":"/p q",)"
                      R"("RawPath":"","ForceQuery":true,"RawQuery":"","Fragment":""})");
}

TEST(FixupPort, AddsTheDefaultPortOnlyWhenNoneIsGiven) {
  struct Case {
    const char* in;
    const char* host;
  } cases[] = {
      {"tcp://0.0.0.0", "0.0.0.0:22000"},
      {"tcp://0.0.0.0:", "0.0.0.0:22000"},
      {"tcp://[::1]", "[::1]:22000"},
      {"tcp://[::1]:", "[::1]:22000"},
      {"tcp4://192.0.2.1", "192.0.2.1:22000"},
      {"tcp://host.example:1234", "host.example:1234"},
      {"tcp://[2001:db8::1]:4", "[2001:db8::1]:4"},
  };
  // A colon with no digits after it counts as no port, and IPv6 hosts keep their brackets in Host.
  for (const Case& c : cases) {
    URL u = *ParseURL(c.in);
    URL fixed = internal::fixupPort(u);
    EXPECT_EQ(fixed.Host, c.host) << c.in;
    EXPECT_EQ(u.String(), c.in) << "the argument is left alone";
  }
}

TEST(FilterAndFindSleepDuration, KeepsSeenAddressesAndWaitsForTheEarliest) {
  using namespace std::chrono_literals;
  // A fixed start makes the expected waits exact.
  const internal::TimePoint now = internal::TimePoint(1h);
  internal::Schedule s = {{"a", now + 30s}, {"b", now + 10s}, {"gone", now + 1s}};
  auto [kept, wait] = internal::filterAndFindSleepDuration(s, {"a", "b", "new"}, now);
  // "gone" is not among the addresses passed in, so it is dropped and its 1s does not count; the
  // wait is the 10s of "b". "new" has no scheduled time and gains no entry.
  EXPECT_EQ(kept, (internal::Schedule{{"a", now + 30s}, {"b", now + 10s}}));
  EXPECT_EQ(wait, 10s);
  // Nothing scheduled: the loop still wakes within a minute; a time already passed gives a
  // negative wait.
  EXPECT_EQ(internal::filterAndFindSleepDuration({}, {"x"}, now).second, 60s);
  // The five minutes are cut to the one-minute ceiling.
  EXPECT_EQ(internal::filterAndFindSleepDuration({{"x", now + 5min}}, {"x"}, now).second, 60s);
  EXPECT_EQ(internal::filterAndFindSleepDuration({{"x", now - 2s}}, {"x"}, now).second, -2s);
}

}  // namespace
}  // namespace qm::connections
