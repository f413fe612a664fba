#include "util/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CompactUnitForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {500us, "500µs"},      {1500ns, "1.5µs"},
      {100ms, "100ms"},     {1500ms, "1.5s"},       {2min, "2m0s"},        {1h + 2min + 3s, "1h2m3s"},
      {-1500ms, "-1.5s"},   {90min, "1h30m0s"},     {45s, "45s"},          {1001ms, "1.001s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff utf8", "\"bad\\xff utf8\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // printable Unicode stays
      {"\xc2\x85", "\"\\u0085\""},                     // C1 control
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},         // surrogate half is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
}

// Characters that print as nothing or move the text around (bidirectional overrides, zero-width
// and non-breaking spaces, private-use and unassigned code points) are escaped too, so that an
// outside text cannot disguise itself in a log line.
TEST(Quote, EscapesEveryNonPrintableCodePoint) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"a\u202eb", "\"a\\u202eb\""},            // right-to-left override (format character)
      {"\u200b", "\"\\u200b\""},                // zero-width space
      {"no\u00a0break", "\"no\\u00a0break\""},  // a space other than the blank
      {"\u2028", "\"\\u2028\""},                // line separator
      {"\ue000", "\"\\ue000\""},                // private use
      {"\u0378", "\"\\u0378\""},                // unassigned
      {"\U000E0001", "\"\\U000e0001\""},        // beyond the basic plane: eight digits
      {"\U0010FFFF", "\"\\U0010ffff\""},        // not a character
      {"\U0001F600 \ufffd \u00e9", "\"\U0001F600 \ufffd \u00e9\""},  // printable stays
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  EXPECT_EQ(QuoteRune(0x202e), "'\\u202e'");
  // A value that is no code point reads as the replacement character.
  EXPECT_EQ(QuoteRune(0xd800), "'\ufffd'");
  EXPECT_EQ(QuoteRune(0x110000), "'\ufffd'");
  EXPECT_EQ(Sprintf("%q", -1), "'\ufffd'");
}

TEST(Sprintf, VerbsAndOperands) {
  Error err("disk full");
  EXPECT_EQ(Sprintf("folder %q: %v", "a b", err), "folder \"a b\": disk full");
  EXPECT_EQ(Sprintf("%d items, %x %X %o", 12, 255, 255u, 8), "12 items, ff FF 10");
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042");
  EXPECT_EQ(Sprintf("%16X", uint64_t{0xABC}), "             ABC");
  EXPECT_EQ(Sprintf("%.*f", 2, 3.14159), "3.14");
  EXPECT_EQ(Sprintf("%v after %v", 1500ms, true), "1.5s after true");
  EXPECT_EQ(Sprintf("%s", std::string("text")), "text");
  EXPECT_EQ(Sprintf("%v", FormatList(std::vector<int>{1, 2, 3})), "[1 2 3]");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%q", 'x'), "'x'");
  // Services name themselves by their address.
  int object = 0;
  EXPECT_EQ(Sprintf("svc@%p", static_cast<const void*>(&object)),
            "svc@" + fmt::format("{}", static_cast<const void*>(&object)));
  EXPECT_TRUE(Sprintf("%p", static_cast<const void*>(&object)).starts_with("0x"));
  EXPECT_EQ(Sprintf("%p", 7), "%!p(7)");
  // A precision counts characters, not bytes.
  EXPECT_EQ(Sprintf("%.2s|%.1q|%.3v|%.0s", "\u00e9t\u00e9", "\u00e9a", "ab", "x"),
            "\u00e9t|\"\u00e9\"|ab|");
}

// Negative numbers in hexadecimal and octal are a sign and the magnitude, never the two's
// complement bits of some width.
TEST(Sprintf, NegativeHexAndOctal) {
  struct Case {
    const char* format;
    int64_t value;
    const char* want;
  } cases[] = {
      {"%x", -255, "-ff"},        {"%X", -255, "-FF"},
      {"%o", -8, "-10"},          {"%#x", -255, "-0xff"},
      {"%#o", -8, "-010"},        {"%6x", -255, "   -ff"},
      {"%-6x|", -255, "-ff   |"}, {"%06x", -255, "-000ff"},
      {"%+x", 255, "+ff"},        {"%x", INT64_MIN, "-8000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.value), c.want) << c.format;
  EXPECT_EQ(Sprintf("%x", int32_t{-1}), "-1");
}

TEST(Errors, IdentityAndWrapping) {
  const Error closed("closed");
  Error same = closed;
  Error other("closed");
  EXPECT_TRUE(same.Is(closed));
  EXPECT_FALSE(other.Is(closed)) << "identity, not text";
  Error wrapped = Wrap("reading header", closed);
  EXPECT_EQ(wrapped.message(), "reading header: closed");
  EXPECT_TRUE(wrapped.Is(closed));
  EXPECT_TRUE(Wrap("outer", wrapped).Is(closed));
  EXPECT_EQ(wrapped.cause(), closed);
  EXPECT_FALSE(Wrap("ctx", Error()));
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");

  Error missing = Error::PathError("open", "/x", ENOENT);
  EXPECT_EQ(missing.message(), "open /x: no such file or directory");
  EXPECT_TRUE(IsNotExist(Wrap("scan", missing)));
  EXPECT_FALSE(IsNotExist(Error::FromErrno(EACCES, "denied")));
  EXPECT_TRUE(IsPermission(Error::FromErrno(EACCES, "denied")));
  EXPECT_EQ(Errorf("n=%d %q", 3, "x").message(), "n=3 \"x\"");
}

TEST(Strings, SplitJoinTrim) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(TrimSpace("  x y \n"), "x y");
  EXPECT_EQ(ToLower("AbC"), "abc");
}

}  // namespace
}  // namespace qm
