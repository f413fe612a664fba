/*
 * Pins how query strings are split and decoded, and which texts count as integers, by calling the
 * parsers directly with literal input.
 */
#include "api/params.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::api {
namespace {

TEST(Params, QueryValues) {
  // One string covers the odd forms: && leaves an empty part that is skipped, flag has no "=", and
  // the last sub= adds a third, empty value to All.
  Query q("folder=a%20b&sub=x&sub=y%2Fz&&plus=1+2&empty=&flag&bad=%zz&sub=");
  EXPECT_EQ(q.Get("folder"), "a b");
  EXPECT_EQ(q.Get("plus"), "1 2");
  EXPECT_EQ(q.Get("missing"), "");
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_TRUE(q.Has("empty"));
  EXPECT_FALSE(q.Has("bad"));  // a malformed escape drops the pair
  EXPECT_EQ(q.All("sub"), (std::vector<std::string>{"x", "y/z", ""}));
  EXPECT_EQ(Query("a=1&b=x%20y&a=2").Get("a"), "1");  // the first value counts
  EXPECT_EQ(Query("a=1&b=x%20y+z").Get("b"), "x y z");
  EXPECT_EQ(Query("a=%zz&a=2").Get("a"), "2");  // a dropped pair does not hide a later one
  EXPECT_EQ(Query("a=%4").Has("a"), false);
}

TEST(Params, SignedDecimals) {
  // The table goes to both ends of int64_t and one step past each, where an overflow would show.
  const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  struct {
    const char* text;
    // Empty braces in the table mean nullopt: the text must be refused.
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},        {"42", 42},     {"+7", 7},      {"-5", -5},          {"007", 7},
      {"", {}},        {"+", {}},      {"-", {}},      {" 1", {}},          {"1 ", {}},
      {"1.5", {}},     {"0x10", {}},   {"x", {}},   {"1e3", {}},    {"--1", {}},         {"+-1", {}},
      {"9223372036854775807", max},    {"-9223372036854775808", min},
      {"9223372036854775808", {}},     {"-9223372036854775809", {}},
      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntParam(c.text), c.want) << c.text;
  EXPECT_EQ(IntParam("x", -1), -1);
  EXPECT_EQ(IntParam("3", -1), 3);
}

}  // namespace
}  // namespace qm::api
