#include "ignore/glob.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qm::ignore {
namespace {

TEST(Glob, MatchesWholeStrings) {
  struct Case {
    const char* glob;
    const char* input;
    bool want;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "xabc", false},
      {"", "", true},
      {"", "a", false},
      // "*" stays within one element.
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"*.txt", "notes.txt", true},
      {"*.txt", "dir/notes.txt", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*/b", "ax/b", true},
      {"a*/b", "a/x/b", false},
      // "**" crosses separators and may be empty.
      {"**", "a/b/c", true},
      {"**/x", "a/b/x", true},
      {"**/x", "x", false},
      {"**/x", "ax", false},
      {"x/**", "x/a/b", true},
      {"x/**", "x/", true},
      {"x/**", "x", false},
      {"**/x/**", "a/x/b", true},
      {"**/x/**", "a/xx/b", false},
      {"a**b", "a/c/b", true},
      // "?" is one character, not a separator; multi-byte characters count once.
      {"?", "a", true},
      {"?", "/", false},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"?", "\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      // Classes.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[!a]", "/", false},
      {"[a]", "/", false},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"[\\!]", "!", true},
      // Braces, nested, with an empty alternative.
      {"{a,b}", "a", true},
      {"{a,b}", "b", true},
      {"{a,b}", "c", false},
      {"x.{jpg,png}", "x.png", true},
      {"x.{jpg,png}", "x.gif", false},
      {"{a,{b,c}d}", "cd", true},
      {"{a,{b,c}d}", "c", false},
      {"f{,oo}", "f", true},
      {"f{,oo}", "foo", true},
      {"{*.txt,doc/**}", "doc/a/b", true},
      {"{*.txt,doc/**}", "a/b.txt", false},
      // Escapes make characters plain; unmatched "}" and "," are plain.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"\\[x]", "[x]", true},
      {"a}", "a}", true},
      {"a,b", "a,b", true},
      // A byte that is not UTF-8 stands for itself.
      {"\xff*",
       "\xff"
       "abc",
       true},
      {"?", "\xff", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.glob);
    ASSERT_TRUE(g.has_value()) << c.glob << ": " << g.error().message();
    EXPECT_EQ(g->Match(c.input), c.want) << "glob " << c.glob << " input " << c.input;
  }
}

TEST(Glob, MalformedSyntaxFails) {
  for (const char* bad :
       {"[abc", "[", "[!", "a{b,c", "{", "{a,{b}", "abc\\", "[]", "[!]", "[z-a]", "[a\\"}) {
    auto g = Glob::Compile(bad);
    EXPECT_FALSE(g.has_value()) << bad;
    if (!g) {
      EXPECT_FALSE(g.error().message().empty());
    }
  }
}

TEST(Glob, DeeplyNestedBracesAreRefused) {
  // One ignore line can nest braces tens of thousands deep; that must be an error, never a
  // stack overflow.
  for (std::string bad :
       {std::string(60000, '{'), std::string(30000, '{') + std::string(30000, '}')}) {
    auto g = Glob::Compile(bad);
    EXPECT_FALSE(g.has_value()) << bad.size();
  }
  // Nesting as deep as anyone writes by hand still works.
  std::string p, s;
  for (int i = 0; i < 20; i++) p += "{x,";
  p += "y";
  for (int i = 0; i < 20; i++) p += "}";
  auto g = Glob::Compile(p);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_TRUE(g->Match("y"));
  EXPECT_TRUE(g->Match("x"));
  EXPECT_FALSE(g->Match("z"));
}

TEST(Glob, PathologicalPatternStaysFast) {
  // A backtracking matcher needs exponential time here; the automaton is linear.
  auto g = Glob::Compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->Match(std::string(5000, 'a')));
  auto h = Glob::Compile("**a**a**a**a**a**a**a**a**b");
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->Match(std::string(5000, 'a') + "/c"));
}

TEST(Glob, WildcardsAreMergedOrCounted) {
  // Every wildcard and alternative can add a live state to the automaton for each character
  // of a path. Runs of stars are one wildcard; beyond 1,000 in all a line is refused.
  auto alts = [](int n) {
    std::string p = "**{";
    for (int i = 0; i < n; i++) p += (i ? ",a" : "a") + std::to_string(i);
    return p + "}**zzz";
  };
  auto repeat = [](std::string_view unit, int n) {
    std::string p;
    for (int i = 0; i < n; i++) p += unit;
    return p;
  };
  struct Case {
    std::string glob;
    bool ok;
  } cases[] = {
      {std::string(32768, '*'), true},  // one run: one loop
      {repeat("*a", 1000), true},
      {repeat("*a", 1001), false},
      {repeat("?", 1000), true},
      {repeat("[ab]", 1001), false},
      {alts(998), true},  // 998 alternatives and 2 stars
      {alts(999), false},
      {repeat("\\*", 2000), true},  // escaped stars are plain characters
  };
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.glob);
    EXPECT_EQ(g.has_value(), c.ok) << c.glob.substr(0, 40) << "... (" << c.glob.size() << ")";
    if (!g) {
      EXPECT_EQ(g.error().message(), "more than 1000 wildcards and alternatives");
    }
  }

  // Merging keeps the meaning: a run with "**" in it crosses "/", a run of "*" does not.
  struct Match {
    const char* glob;
    const char* input;
    bool want;
  } matches[] = {
      {"a***b", "a/x/b", true}, {"a*****b", "axxb", true}, {"a**b", "a/b", true},
      {"a*?*b", "a/b", false},  {"a* *b", "a/ b", false},  {"a*\\**b", "ax*yb", true},
  };
  for (const auto& m : matches) {
    auto g = Glob::Compile(m.glob);
    ASSERT_TRUE(g.has_value()) << m.glob;
    EXPECT_EQ(g->Match(m.input), m.want) << m.glob << " " << m.input;
  }
}

// A backtracking reference over tokens, for small cases only.
bool Reference(const std::vector<std::string>& pat, size_t pi, const std::u32string& s, size_t si) {
  if (pi == pat.size()) return si == s.size();
  const std::string& t = pat[pi];
  if (t == "*" || t == "**") {
    for (size_t k = si; k <= s.size(); k++) {
      if (Reference(pat, pi + 1, s, k)) return true;
      if (k < s.size() && t == "*" && s[k] == '/') break;
    }
    return false;
  }
  if (si == s.size()) return false;
  char32_t c = s[si];
  bool ok = t == "?"      ? c != '/'
            : t == "[ab]" ? c == 'a' || c == 'b'
            : t == "[!a]" ? c != 'a' && c != '/'
                          : DecodeUTF8(t) == std::u32string(1, c);
  return ok && Reference(pat, pi + 1, s, si + 1);
}

TEST(Glob, BothEnginesAgreeWithAReference) {
  // A line without braces runs bit-parallel; wrapped in braces the same line runs on the
  // deterministic automaton. Both must agree with a plain backtracking matcher.
  const std::vector<std::string> tokens = {"a",  "b", "/",    "\xc3\xa9", "*",
                                           "**", "?", "[ab]", "[!a]"};
  const std::vector<std::string> chars = {"a", "b", "/", "\xc3\xa9", "c"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; round++) {
    std::vector<std::string> pat;
    std::string text;
    size_t n = rng() % 7;
    for (size_t i = 0; i < n; i++) {
      pat.push_back(tokens[rng() % tokens.size()]);
      text += pat.back();
    }
    // In the text, a run of two or more stars is one "**", a lone star one "*".
    std::vector<std::string> merged;
    for (const auto& t : pat) {
      bool star = t == "*" || t == "**";
      if (star && !merged.empty() && (merged.back() == "*" || merged.back() == "**")) {
        merged.back() = "**";
        continue;
      }
      merged.push_back(t);
    }
    std::string input;
    size_t len = rng() % 7;
    for (size_t i = 0; i < len; i++) input += chars[rng() % chars.size()];

    auto bits = Glob::Compile(text);
    auto dfa = Glob::Compile("{" + text + "}");
    ASSERT_TRUE(bits.has_value() && dfa.has_value()) << text;
    bool want = Reference(merged, 0, DecodeUTF8(input), 0);
    ASSERT_EQ(bits->Match(input), want) << "glob " << text << " input " << input;
    ASSERT_EQ(dfa->Match(input), want) << "glob {" << text << "} input " << input;
  }
}

TEST(DecodeUTF8, InvalidBytesStayDistinct) {
  std::u32string d = DecodeUTF8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xc0\xaf");
  std::u32string want = {U'a',           0xE9, 0x20AC, 0x1F600, 0x110000 + 0xFF, 0x110000 + 0xC0,
                         0x110000 + 0xAF};
  EXPECT_EQ(d, want);
}

}  // namespace
}  // namespace qm::ignore
