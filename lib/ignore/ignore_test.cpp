/*
 * Checks how ignore text becomes patterns, how paths match them and what a failed parse or load
 * leaves behind. Table tests parse a text from memory and compare the pattern list or the result
 * bits; the include tests write real files and symbolic links into temporary directories and load
 * them. An error is true on failure, so ASSERT_FALSE around a parse or load means that it
 * succeeded. The cache tests supply their own times, so hours of idling need no waiting.
 */
#include "ignore/ignore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/files.h"
#include "testing/tempdir.h"

namespace qm::ignore {

// Both readers take the matcher's own mutex, because the cleaning task may change the cache from
// another thread at the same moment.
class MatcherTestPeer {
 public:
  static size_t CacheSize(Matcher& m) {
    std::lock_guard lk(*m.mut_);
    return m.matches_ ? m.matches_->Size() : 0;
  }
  static bool HasCache(Matcher& m) {
    std::lock_guard lk(*m.mut_);
    return m.matches_ != nullptr;
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The hash of a set that was loaded but holds no patterns; a matcher that has loaded nothing gives
// an empty string instead.
constexpr const char* kEmptyHash = "d41d8cd98f00b204e9800998ecf8427e";

Error ParseText(Matcher& m, const std::string& text, const std::string& name = "/f/.qmignore") {
  std::istringstream in(text);
  return m.Parse(in, name);
}

using qm::testing::TempDir;

// Writes rel beneath d, making its directories; returns the full path.
std::string Put(const TempDir& d, const std::string& rel, const std::string& content) {
  std::string p = d.Join(rel);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  qm::testing::WriteFile(p, content);
  return p;
}

// The order of the wanted patterns counts as well. An unanchored foo gives four: the name at the
// root, the name at any depth, and the contents of each. A leading slash drops the any-depth
// forms, a trailing slash drops the name itself, and a leading # drops the contents. Prefixes come
// out in a fixed order: !(?d)/foo and (?d)!/foo both give (?d)!/foo.
TEST(Parse, LinesBecomePatterns) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"foo", {"foo", "**/foo", "foo/**", "**/foo/**"}},
      {"/foo", {"/foo", "/foo/**"}},
      {"foo/", {"foo/**", "**/foo/**"}},
      {"foo/**", {"foo/**", "**/foo/**"}},
      {"/foo/", {"/foo/**"}},
      {"**/foo", {"**/foo", "foo", "**/foo/**", "foo/**"}},
      {"#foo", {"#foo", "**/#foo"}},
      {"#include", {"#include", "**/#include"}},
      {"  foo \t", {"foo", "**/foo", "foo/**", "**/foo/**"}},
      {"(?d)foo", {"(?d)foo", "(?d)**/foo", "(?d)foo/**", "(?d)**/foo/**"}},
      {"!(?d)/foo", {"(?d)!/foo", "(?d)!/foo/**"}},
      {"(?d)!/foo", {"(?d)!/foo", "(?d)!/foo/**"}},
      {"!/foo", {"!/foo", "!/foo/**"}},
      {"(?i)/FOO", {"(?i)/foo", "(?i)/foo/**"}},
      // A repeated prefix ends the prefixes and stays in the text.
      {"(?i)(?i)/x", {"(?i)(?i)/x", "(?i)**/(?i)/x", "(?i)(?i)/x/**", "(?i)**/(?i)/x/**"}},
      {"!!/x", {"!!/x", "!**/!/x", "!!/x/**", "!**/!/x/**"}},
      {"(?i)/\xc3\x89T\xc3\x89", {"(?i)/\xc3\xa9t\xc3\xa9", "(?i)/\xc3\xa9t\xc3\xa9/**"}},
      {"\\/foo", {"\\/foo", "**/\\/foo", "\\/foo/**", "**/\\/foo/**"}},
      {"// comment", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    Matcher m(false);
    ASSERT_FALSE(ParseText(m, c.line)) << c.line;
    EXPECT_THAT(m.Patterns(), ElementsAreArray(c.want)) << c.line;
  }
}

// The wanted number is a sum of bits: 2 for ignored, 4 for deletable, 8 for case-folded. So
// (?d)foo gives 2 + 4 = 6, (?i)foo gives 2 + 8 = 10, and !(?d)foo keeps only the 4. A 0 stands
// both for no matching line and for a plain negation.
TEST(Match, ResultsFollowTheFirstMatchingLine) {
  struct Case {
    const char* file;
    const char* path;
    uint8_t want;
  } cases[] = {
      // A plain name at any depth, with its contents; case-sensitive by default.
      {"foo", "foo", 2},
      {"foo", "a/foo", 2},
      {"foo", "foo/bar", 2},
      {"foo", "a/b/foo/bar", 2},
      {"foo", "foobar", 0},
      {"foo", "Foo", 0},
      // Anchored at the root.
      {"/foo", "foo", 2},
      {"/foo", "foo/y", 2},
      {"/foo", "y/foo", 0},
      // Contents only.
      {"foo/", "foo", 0},
      {"foo/", "foo/y", 2},
      {"foo/", "y/foo/y", 2},
      {"/foo/", "y/foo/y", 0},
      // "#" names the entry only.
      {"#foo", "#foo", 2},
      {"#foo", "a/#foo", 2},
      {"#foo", "#foo/x", 0},
      // Prefixes.
      {"(?d)foo", "foo", 6},
      {"!(?d)foo", "foo", 4},
      {"!foo", "foo", 0},
      {"(?i)foo", "FOO", 10},
      {"(?i)FOO", "a/Foo/b", 10},
      {"(?i)\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", 10},
      // The first matching line decides, a negation included.
      {"!keep.txt\n*.txt", "keep.txt", 0},
      {"!keep.txt\n*.txt", "other.txt", 2},
      {"*.txt\n!keep.txt", "keep.txt", 2},
      // "\" escapes instead of separating.
      {"a\\*b", "a*b", 2},
      {"a\\*b", "axb", 0},
      {"a\\b", "a/b", 0},
      {"a\\b", "ab", 2},
      // Wildcards and alternatives.
      {"*.{jpg,png}", "pics/x.png", 2},
      {"/[a-c]*", "b.txt", 2},
      {"/[a-c]*", "d.txt", 0},
      {"**/build/*.o", "src/build/x.o", 2},
      {"// foo\nbar", "foo", 0},
      {"", "anything", 0},
  };
  for (const auto& c : cases) {
    Matcher m(false);
    ASSERT_FALSE(ParseText(m, c.file)) << c.file;
    Result r = m.Match(c.path);
    EXPECT_EQ(r.bits(), c.want) << "file " << c.file << " path " << c.path;
  }
}

TEST(Result, Flags) {
  EXPECT_TRUE(Result(2).IsIgnored());
  EXPECT_FALSE(Result(4).IsIgnored());
  EXPECT_TRUE(Result(6).IsDeletable());
  EXPECT_FALSE(Result(4).IsDeletable());  // "!(?d)" deletes nothing
  EXPECT_TRUE(Result(8).IsCaseFolded());
  EXPECT_FALSE(Result(6).IsCaseFolded());
}

TEST(Hash, CoversThePatternTexts) {
  Matcher m(false);
  EXPECT_EQ(m.Hash(), "");
  ASSERT_FALSE(ParseText(m, ""));
  EXPECT_EQ(m.Hash(), kEmptyHash);
  ASSERT_FALSE(ParseText(m, "foo\n"));
  EXPECT_EQ(m.Hash(), "684c26c6c01fe00939e1771422416d61");
  // Comments and blank lines do not change the patterns, so not the hash either.
  ASSERT_FALSE(ParseText(m, "// note\n\nfoo\r\n"));
  EXPECT_EQ(m.Hash(), "684c26c6c01fe00939e1771422416d61");
  ASSERT_FALSE(ParseText(m, "(?d)foo\n"));
  EXPECT_NE(m.Hash(), "684c26c6c01fe00939e1771422416d61");
}

// Each bad text must give its own message and leave patterns, hash and matching as the good parse
// left them. In the first case a valid line precedes the bad one, so patterns may be taken over
// only once the whole text has parsed.
TEST(Parse, ErrorsKeepTheLastGoodSet) {
  struct Case {
    std::string file;
    const char* want;
  } cases[] = {
      {"ok\n[abc\n", "invalid pattern \"[abc\" in ignore file ("},
      {"/{a,b", "invalid pattern \"/{a,b\" in ignore file ("},
      {"x\\", "invalid pattern \"x\\\\\" in ignore file ("},
      {"#include nothere", "include of \"nothere\": "},
      {"a\n" + std::string(70000, 'x') + "\nb\n", "line 2 longer than"},
      {std::string(1001, '?'), "more than 1000 wildcards and alternatives"},
  };
  for (const auto& c : cases) {
    Matcher m(false);
    ASSERT_FALSE(ParseText(m, "good\n", "/nonexistent-qm-dir/.qmignore"));
    std::string hash = m.Hash();
    Error err = ParseText(m, c.file, "/nonexistent-qm-dir/.qmignore");
    ASSERT_TRUE(err) << c.file;
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_THAT(m.Patterns(), ElementsAre("good", "**/good", "good/**", "**/good/**"));
    EXPECT_EQ(m.Hash(), hash);
    EXPECT_TRUE(m.Match("good").IsIgnored());
  }
}

// With no earlier set to fall back on, a failed parse leaves the matcher unloaded, with an empty
// hash and no matches. An empty text does parse, and so counts as loaded.
TEST(Parse, FirstFailureLeavesNothingLoaded) {
  Matcher m(false);
  EXPECT_FALSE(m.Loaded());
  EXPECT_TRUE(ParseText(m, "[x"));
  EXPECT_FALSE(m.Loaded());
  EXPECT_EQ(m.Hash(), "");
  EXPECT_EQ(m.Match("x").bits(), 0);
  ASSERT_FALSE(ParseText(m, ""));
  EXPECT_TRUE(m.Loaded());
}

// Each test gets a new fixture, so the matcher starts empty. dir_ is the folder whose .qmignore is
// loaded; outside_ holds files that an include must not reach.
class IncludeTest : public ::testing::Test {
 protected:
  Matcher m_{false};
  TempDir dir_;
  TempDir outside_;
};

TEST_F(IncludeTest, IncludedPatternsStandInPlaceOfTheLine) {
  Put(dir_, ".qmignore", "/a\n#include sub/inc\n/z\n");
  // Include names start from the directory of the file that holds them: ../more in sub/inc is the
  // file beside .qmignore, still within the folder.
  Put(dir_, "sub/inc", "/b\n#include ../more\n");
  Put(dir_, "more", "(?d)/c\n");
  ASSERT_FALSE(m_.Load(dir_.path() + "/.qmignore"));
  EXPECT_THAT(m_.Patterns(),
              ElementsAre("/a", "/a/**", "/b", "/b/**", "(?d)/c", "(?d)/c/**", "/z", "/z/**"));
  // Included patterns are relative to the folder root, not to the included file.
  EXPECT_TRUE(m_.Match("b").IsIgnored());
  EXPECT_FALSE(m_.Match("sub/b").IsIgnored());
  EXPECT_TRUE(m_.Match("c").IsDeletable());
}

TEST_F(IncludeTest, FailuresAreReportedAndKeepTheOldSet) {
  Put(outside_, "inc", "/stolen\n");
  // Both links lead to the real file in outside_, so a load that followed them would bring in
  // /stolen.
  ASSERT_EQ(symlink(outside_.path().c_str(), (dir_.path() + "/linkdir").c_str()), 0);
  ASSERT_EQ(symlink((outside_.path() + "/inc").c_str(), (dir_.path() + "/linkfile").c_str()), 0);
  Put(dir_, "self", "#include self\n");
  Put(dir_, "loop1", "#include loop2\n");
  Put(dir_, "loop2", "#include loop1\n");
  Put(dir_, "d1", "#include d3\n");
  Put(dir_, "d2", "#include d3\n");
  Put(dir_, "d3", "/x\n");
  std::string rel_out = "../" + std::filesystem::path(outside_.path()).filename().string() + "/inc";

  // prefix is the chain of includes from the outermost inwards, contains the cause at its end. An
  // empty contains fits any message, so the link cases check the chain alone.
  struct Case {
    std::string include_lines;
    std::string prefix;
    std::string contains;
  } cases[] = {
      {"#include .qmignore\n", "include of \".qmignore\": ", "Multiple include of ignore file"},
      {"#include self\n", "include of \"self\": include of \"self\": ", "Multiple include"},
      {"#include loop1\n",
       "include of \"loop1\": ", "Multiple include of ignore file \"" + dir_.path() + "/loop1\""},
      // A file included twice fails even without a cycle.
      {"#include d1\n#include d2\n", "include of \"d2\": include of \"d3\": ", "Multiple"},
      {"#include missing\n", "include of \"missing\": ", "missing"},
      {"#include " + rel_out + "\n", "include of \"" + rel_out + "\": ", "outside the folder"},
      {"#include linkdir/inc\n", "include of \"linkdir/inc\": ", ""},
      {"#include linkfile\n", "include of \"linkfile\": ", ""},
  };
  Put(dir_, ".qmignore", "/good\n");
  ASSERT_FALSE(m_.Load(dir_.path() + "/.qmignore"));
  for (const auto& c : cases) {
    // The valid /before line comes first to show that patterns read ahead of the failing include
    // are dropped too.
    Put(dir_, ".qmignore", "/before\n" + c.include_lines);
    Error err = m_.Load(dir_.path() + "/.qmignore");
    ASSERT_TRUE(err) << c.include_lines;
    EXPECT_THAT(err.message(), StartsWith(c.prefix));
    EXPECT_THAT(err.message(), HasSubstr(c.contains));
    EXPECT_THAT(m_.Patterns(), ElementsAre("/good", "/good/**")) << c.include_lines;
    EXPECT_FALSE(m_.Match("stolen").IsIgnored());
  }
  // An absolute name is taken below the including file's directory, which is fine there.
  Put(dir_, "abs/inc", "/abs\n");
  Put(dir_, ".qmignore", "#include /abs/inc\n");
  EXPECT_FALSE(m_.Load(dir_.path() + "/.qmignore"));
  EXPECT_THAT(m_.Patterns(), ElementsAre("/abs", "/abs/**"));
}

TEST_F(IncludeTest, LongIncludeChainFailsWithoutExhaustingTheStack) {
  // Included files may be synchronised ones, so a peer can make the chain as long as it likes.
  constexpr int kFiles = 400;
  // File i includes i + 1 and file 400 holds the pattern, so starting at chain/0 takes 401 nested
  // includes, counting the one in .qmignore. The names inside lack chain/ because they start from
  // the including file's directory; hence the message goes from chain/0 to 1.
  for (int i = 0; i < kFiles; i++) {
    Put(dir_, "chain/" + std::to_string(i), "#include " + std::to_string(i + 1) + "\n");
  }
  Put(dir_, "chain/" + std::to_string(kFiles), "/end\n");
  Put(dir_, ".qmignore", "/good\n");
  ASSERT_FALSE(m_.Load(dir_.path() + "/.qmignore"));
  Put(dir_, ".qmignore", "#include chain/0\n");
  Error err = m_.Load(dir_.path() + "/.qmignore");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("include of \"chain/0\": include of \"1\": "));
  EXPECT_THAT(m_.Patterns(), ElementsAre("/good", "/good/**"));

  // A chain of sensible length still works.
  Put(dir_, ".qmignore", "#include chain/" + std::to_string(kFiles - 20) + "\n");
  // 400 - 20 is 380, so files 380 to 400 are read, 21 includes deep.
  ASSERT_FALSE(m_.Load(dir_.path() + "/.qmignore"));
  EXPECT_THAT(m_.Patterns(), ElementsAre("/end", "/end/**"));
}

TEST_F(IncludeTest, LinkInPlaceOfTheIgnoreFileIsNotFollowed) {
  // A link can arrive from a peer like any other entry; it must not make the daemon read
  // whatever it points at (another file, or a device that never ends).
  Put(outside_, "elsewhere", "/stolen\n");
  Put(dir_, ".qmignore", "/good\n");
  ASSERT_FALSE(m_.Load(dir_.path() + "/.qmignore"));
  std::filesystem::remove(dir_.path() + "/.qmignore");
  ASSERT_EQ(symlink((outside_.path() + "/elsewhere").c_str(), (dir_.path() + "/.qmignore").c_str()),
            0);
  Error err = m_.Load(dir_.path() + "/.qmignore");
  ASSERT_TRUE(err);
  // A not-exist error goes with cleared patterns, as MissingFileMeansNoPatterns shows; a link has
  // to count as a failure that keeps them.
  EXPECT_FALSE(IsNotExist(err));
  EXPECT_THAT(m_.Patterns(), ElementsAre("/good", "/good/**"));
  EXPECT_FALSE(m_.Match("stolen").IsIgnored());
}

// A missing file is reported as an error and yet takes effect: it replaces the old set with an
// empty one. The matcher stays loaded, so its hash is that of an empty set.
TEST_F(IncludeTest, MissingFileMeansNoPatterns) {
  Put(dir_, ".qmignore", "/x\n");
  ASSERT_FALSE(m_.Load(dir_.path() + "/.qmignore"));
  EXPECT_TRUE(m_.Match("x").IsIgnored());
  std::filesystem::remove(dir_.path() + "/.qmignore");
  Error err = m_.Load(dir_.path() + "/.qmignore");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_TRUE(m_.Patterns().empty());
  EXPECT_EQ(m_.Hash(), kEmptyHash);
  EXPECT_EQ(m_.Match("x").bits(), 0);
  EXPECT_TRUE(m_.Loaded());
}

TEST_F(IncludeTest, UnreadableFileKeepsTheOldSet) {
  // A directory in place of the file opens but cannot be read.
  Put(dir_, ".qmignore", "/x\n");
  ASSERT_FALSE(m_.Load(dir_.path() + "/.qmignore"));
  std::filesystem::remove(dir_.path() + "/.qmignore");
  std::filesystem::create_directory(dir_.path() + "/.qmignore");
  EXPECT_TRUE(m_.Load(dir_.path() + "/.qmignore"));
  EXPECT_THAT(m_.Patterns(), ElementsAre("/x", "/x/**"));
}

// The hit moves the last use of a to t0 + 1h, while b stays at t0. At t0 + 2h they have idled one
// and two hours, so both stay; one second later b is over the limit and goes.
TEST(Cache, EntriesExpireByLastUse) {
  Cache c;
  auto t0 = Cache::Clock::time_point() + 1000h;
  c.Set("a", Result(2), t0);
  c.Set("b", Result(0), t0);
  Result r;
  ASSERT_TRUE(c.Get("a", t0 + 1h, r));  // a hit renews the entry
  EXPECT_EQ(r.bits(), 2);
  EXPECT_FALSE(c.Get("A", t0, r));  // keys are the paths exactly as passed
  c.Clean(t0 + 2h, 2h);
  EXPECT_EQ(c.Size(), 2u);  // exactly two hours is not more than two hours
  c.Clean(t0 + 2h + 1s, 2h);
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_TRUE(c.Get("a", t0 + 2h + 1s, r));
  EXPECT_FALSE(c.Get("b", t0 + 2h + 1s, r));
}

TEST(MatcherCache, KeptForSamePatternsAndCleanedByItsTask) {
  // Atomic because the cleaning task reads the clock from its own thread. Declared before the
  // matcher, it also outlives it, and the clock holds a reference to it.
  std::atomic<int64_t> now_h{1000};
  auto clock = [&] { return Cache::Clock::time_point() + std::chrono::hours(now_h.load()); };
  Matcher m(true, clock, 1ms);
  EXPECT_FALSE(MatcherTestPeer::HasCache(m));
  ASSERT_FALSE(ParseText(m, "/a\n"));
  EXPECT_TRUE(m.Match("a").IsIgnored());
  EXPECT_TRUE(m.Match("a").IsIgnored());
  EXPECT_FALSE(m.Match("b").IsIgnored());
  // Two paths make two entries: the repeated a shares one, and b is kept although it is not
  // ignored.
  EXPECT_EQ(MatcherTestPeer::CacheSize(m), 2u);

  ASSERT_FALSE(ParseText(m, "// same patterns\n/a\n"));
  EXPECT_EQ(MatcherTestPeer::CacheSize(m), 2u);
  // A changed set must empty the cache: the entry for b still says not ignored, but /b now ignores
  // it.
  ASSERT_FALSE(ParseText(m, "/a\n/b\n"));
  EXPECT_EQ(MatcherTestPeer::CacheSize(m), 0u);
  EXPECT_TRUE(m.Match("b").IsIgnored());  // not the stale answer
  EXPECT_EQ(MatcherTestPeer::CacheSize(m), 1u);

  // Moves the clock three hours on, which makes the entry too old. Real time bounds the wait, so a
  // task that never cleans fails the test instead of hanging it.
  now_h = 1003;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (MatcherTestPeer::CacheSize(m) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(MatcherTestPeer::CacheSize(m), 0u);

  m.Stop();
  m.Stop();
  EXPECT_TRUE(m.Match("a").IsIgnored());
  // The new entry for a is now seven hours old by the test clock and stays, as no task is left to
  // remove it.
  now_h = 1010;
  EXPECT_EQ(MatcherTestPeer::CacheSize(m), 1u);
}

// If Stop or the destructor waited for the task's next wake-up, a long interval would break the
// limit; 30 seconds leaves room for a slow machine.
TEST(MatcherCache, StopEndsAnHourlyCleanerAtOnce) {
  auto start = std::chrono::steady_clock::now();
  {
    Matcher m(true);
    ASSERT_FALSE(ParseText(m, "x"));
    m.Stop();
  }
  { Matcher m(true); }  // the destructor stops it too
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Match, ConcurrentCallersAgree) {
  Matcher m(true);
  ASSERT_FALSE(ParseText(m, "*.o\n!keep.o\n"));
  std::atomic<int> wrong{0};
  {
    // The threads are joined when this vector goes out of scope, so the count is final before it
    // is read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 2000; i++) {
          std::string p = "d";  // built in steps: g++ 12 warns falsely on "d" + to_string
          // The threads start one apart in the same 50 names, d0.o to d49.o, so they fill and read
          // the same cache entries at once.
          p += std::to_string((i + t) % 50) + ".o";
          if (!m.Match(p).IsIgnored()) wrong++;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qm::ignore
