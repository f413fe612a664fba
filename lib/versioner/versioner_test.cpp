/*
 * Tests the version-name helpers, the lookup of versioners by type, and the simple and external
 * versioners, and runs the cleaning ones under a supervisor. The name tests work on strings alone;
 * the others mostly archive real files in temporary directories and then compare the whole tree,
 * so that stray files show up as well as missing ones. An Error is true when it holds a failure,
 * so EXPECT_TRUE around Archive expects a refusal. The external tests run small shell scripts that
 * they write themselves.
 */
#include "versioner/versioner.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "util/format.h"
#include "util/supervisor.h"
#include "versioner/external.h"
#include "versioner/names.h"
#include "versioner/simple.h"
#include "versioner/staggered.h"
#include "versioner/testutil.h"
#include "versioner/trashcan.h"

namespace qm::versioner {
namespace {

using testing::Exists;
using testing::LocalTime;
using testing::ReadFile;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;
using Names = std::vector<std::string>;

// The tag goes before the last dot of the final path component. A dot in a directory name does not
// count, as "d.x/README" shows, while the leading dot of ".profile" does, which leaves nothing
// before the tag.
TEST(NamesTest, TaggedFilename) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.txt", "report~20240131-235959.txt"},
      {"archive.tar.gz", "archive.tar~20240131-235959.gz"},
      {"README", "README~20240131-235959"},
      {".profile", "~20240131-235959.profile"},
      {"/f/.qmversions/d.x/README", "/f/.qmversions/d.x/README~20240131-235959"},
      {"d/a[1].txt", "d/a[1]~20240131-235959.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taggedFilename(c.name, "20240131-235959"), c.want) << c.name;
  }
}

TEST(NamesTest, FilenameTag) {
  struct Case {
    const char* name;
    // Empty when the name carries no tag.
    const char* want;
  } cases[] = {
      {"report~20240131-235959.txt", "20240131-235959"},
      {"report.txt~20240131-235959", "20240131-235959"},  // older form
      {"archive.tar~20240131-235959.gz", "20240131-235959"},
      {"/v/d~x/README~20240131-235959", "20240131-235959"},
      {"~20240131-235959.profile", "20240131-235959"},
      {"report.txt", ""},
      {"a~b~", ""},
      {"a~.txt", ""},          // nothing between "~" and the extension
      {"a~x.tar.gz", ""},      // two dots after the "~"
      {"a~x~y.z", "y"},        // the last suitable "~"
      {"a~y.z~", "y"},         // ... which need not be the last "~"
      {"a~y\nb.txt", "y\nb"},  // the tag may hold a newline, the ".*" before it may not
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filenameTag(c.name), c.want) << c.name;
  }
}

TEST(NamesTest, FilenameTagAgreesWithTheRegularExpression) {
  // Every string of up to 7 characters over the letters that matter, against the pattern
  // itself.
  const re2::RE2 pattern(".*~([^~.]+)(?:\\.[^.]+)?$");
  // A pattern that failed to compile would match nothing, and the comparison below would then be
  // against empty text throughout.
  ASSERT_TRUE(pattern.ok());
  // The tilde and the dot shape the pattern, the newline is what its "." does not match, and the
  // slash and the "a" stand for ordinary characters. Five letters and lengths 0 to 7 make 97656
  // strings.
  const char alphabet[] = {'a', '~', '.', '\n', '/'};
  std::string s;
  // Checks the current string, then extends it by each letter in turn; s is shared by all levels,
  // so each push is undone before the next letter.
  std::function<void(size_t)> all = [&](size_t left) {
    std::string want;
    // No match means no tag, which filenameTag reports as empty text.
    if (!re2::RE2::PartialMatch(s, pattern, &want)) want.clear();
    ASSERT_EQ(filenameTag(s), want) << Quote(s);
    if (left == 0) return;
    for (char c : alphabet) {
      s.push_back(c);
      all(left - 1);
      s.pop_back();
      // A failed ASSERT leaves only the innermost call of the lambda, so every level has to look
      // for the failure and stop. Without this one mistake would be reported thousands of times.
      if (HasFailure()) return;
    }
  };
  all(7);
}

TEST(NamesTest, TimeTagRoundTripsAndRejectsBadDates) {
  // 2024 is a leap year, so its 29 February is valid; the same day of 2023 heads the list of bad
  // tags below.
  for (const char* tag : {"20240131-235959", "20240229-000000", "19991231-120000"}) {
    auto t = ParseTimeTag(tag);
    ASSERT_TRUE(t) << tag << ": " << t.error().message();
    EXPECT_EQ(TimeTag(*t), tag);
  }
  // Each entry breaks one rule: a day, month, hour, minute or second out of range, a digit
  // missing, the letter O in place of a zero, a wrong separator, a trailing character, or no text
  // at all.
  for (const char* bad :
       {"20230229-000000", "20241301-000000", "20240100-000000", "20240131-240000",
        "20240131-236000", "20240131-235960", "2024013-1235959", "20240131-23595",
        "2024O131-235959", "20240131_235959", "20240131-235959x", ""}) {
    EXPECT_FALSE(ParseTimeTag(bad)) << bad;
  }
  // Well-formed tags of times that a time point cannot hold are refused, not wrapped.
  for (const char* far : {"99991231-235959", "23000101-000000", "00010101-000000"}) {
    // A signed 64-bit count of nanoseconds around 1970 reaches only from 1677 to 2262, so the year
    // 2300 is already out of range.
    EXPECT_FALSE(ParseTimeTag(far)) << far;
  }
}

TEST(FactoryTest, BuildsEachTypeWithItsParameters) {
  EXPECT_EQ(Factories().size(), 4u);
  auto simple = New("simple", "f", "/x", {{"keep", "3"}});
  ASSERT_TRUE(simple);
  // New returns the base type, so the casts prove which class was built and give access to its
  // getters.
  ASSERT_NE(dynamic_cast<Simple*>(simple->get()), nullptr);
  EXPECT_EQ(dynamic_cast<Simple*>(simple->get())->keep(), 3);

  auto external = New("external", "f", "/x", {{"command", "/bin/my tool --flag"}});
  ASSERT_TRUE(external);
  ASSERT_NE(dynamic_cast<External*>(external->get()), nullptr);
  // The blanks in the command survive: it is stored as one string, not split into program and
  // arguments.
  EXPECT_EQ(dynamic_cast<External*>(external->get())->command(), "/bin/my tool --flag");

  // With no parameters at all, the values below are the defaults, and the versions path is derived
  // from the folder path.
  auto staggered = New("staggered", "f", "/x", {});
  ASSERT_TRUE(staggered);
  auto* s = dynamic_cast<Staggered*>(staggered->get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->versions_path(), "/x/.qmversions");
  EXPECT_EQ(s->clean_interval(), 3600);
  EXPECT_EQ(s->intervals()[2].end, 592000);
  EXPECT_EQ(s->intervals()[3].end, 31536000);

  auto trash = New("trashcan", "f", "/x", {{"cleanoutDays", "7"}});
  ASSERT_TRUE(trash);
  ASSERT_NE(dynamic_cast<Trashcan*>(trash->get()), nullptr);
  EXPECT_EQ(dynamic_cast<Trashcan*>(trash->get())->cleanout_days(), 7);
}

TEST(FactoryTest, UnknownTypeIsAnError) {
  // Names are matched exactly: the case, the full length and a trailing blank all count.
  for (const char* type : {"", "Simple", "trash", "staggered "}) {
    auto v = New(type, "f", "/x", {});
    ASSERT_FALSE(v) << type;
    EXPECT_NE(v.error().message().find("does not exist"), std::string::npos);
    EXPECT_FALSE(KnownType(type));
  }
  EXPECT_TRUE(KnownType("trashcan"));
}

// One text is fed to all three number parameters. Blanks around the digits, a hexadecimal prefix
// and a value one above the 32-bit maximum are malformed and give the default, while a plus sign
// is accepted. A negative number is well formed: "-1" becomes 0 for keep but stays -1 for the
// other two.
TEST(FactoryTest, NumericParametersFallBackToDefaults) {
  struct Case {
    const char* text;
    int keep;     // simple "keep"
    int days;     // trashcan "cleanoutDays"
    int64_t age;  // staggered "maxAge"
  } cases[] = {
      {"", 5, 0, 31536000},
      {"abc", 5, 0, 31536000},
      {" 5", 5, 0, 31536000},
      {"5 ", 5, 0, 31536000},
      {"12", 12, 12, 12},
      {"+12", 12, 12, 12},
      {"-1", 0, -1, -1},
      {"0", 0, 0, 0},
      {"0x10", 5, 0, 31536000},
      {"2147483648", 5, 0, 31536000},
      {"2147483647", 2147483647, 2147483647, 2147483647},
  };
  for (const auto& c : cases) {
    auto simple = NewSimple("f", "/x", {{"keep", c.text}});
    EXPECT_EQ(simple->keep(), c.keep) << c.text;
    auto trash = NewTrashcan("f", "/x", {{"cleanoutDays", c.text}});
    EXPECT_EQ(trash->cleanout_days(), c.days) << c.text;
    auto staggered = NewStaggered("f", "/x", {{"maxAge", c.text}, {"cleanInterval", c.text}});
    EXPECT_EQ(staggered->intervals()[3].end, c.age) << c.text;
    // The same text goes into cleanInterval. An expected age of 31536000 marks the malformed rows,
    // where the interval falls back to its own default of 3600; otherwise both fields hold the
    // parsed number.
    EXPECT_EQ(staggered->clean_interval(), c.age == 31536000 ? 3600 : c.age) << c.text;
  }
}

class SimpleTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_.Join(name); }
  TempDir tmp_;
};

TEST_F(SimpleTest, ArchivesUnderTheFileModificationTime) {
  WriteFile(Path("docs/report.txt"), "v1", LocalTime("20240131-235959"));
  auto v = NewSimple("f", tmp_.path(), {});
  ASSERT_FALSE(v->Archive(Path("docs/report.txt")));
  // The tag is the file's modification time, not the time of archiving. The source directory
  // "docs/" stays behind although it is now empty.
  EXPECT_EQ(Tree(tmp_.path()), (Names{".qmversions/", ".qmversions/docs/",
                                      ".qmversions/docs/report~20240131-235959.txt", "docs/"}));
  EXPECT_EQ(ReadFile(Path(".qmversions/docs/report~20240131-235959.txt")), "v1");
}

TEST_F(SimpleTest, MissingFileIsNoError) {
  auto v = NewSimple("f", tmp_.path(), {});
  EXPECT_FALSE(v->Archive(Path("nothing.txt")));
  // A missing parent directory counts as a missing file too, and neither call creates the versions
  // directory.
  EXPECT_FALSE(v->Archive(Path("no/such/dir.txt")));
  EXPECT_FALSE(Exists(Path(".qmversions")));
}

TEST_F(SimpleTest, KeepsTheNewestVersionsOfBothForms) {
  // Two older-form and two current-form versions exist already; keep 3 after a fifth one
  // leaves the three newest current-form ones.
  WriteFile(Path(".qmversions/a.txt~20200101-000000"), "old1");
  WriteFile(Path(".qmversions/a.txt~20250101-000000"), "old2");  // older form sorts first
  WriteFile(Path(".qmversions/a~20210101-000000.txt"), "c1");
  WriteFile(Path(".qmversions/a~20220101-000000.txt"), "c2");
  WriteFile(Path(".qmversions/b~20190101-000000.txt"), "other file");
  WriteFile(Path("a.txt"), "new", LocalTime("20230101-000000"));
  auto v = NewSimple("f", tmp_.path(), {{"keep", "3"}});
  ASSERT_FALSE(v->Archive(Path("a.txt")));
  // Both removed versions are of the older form, even the one tagged 2025, the latest date of all:
  // the order puts that form first whatever its tag. The version of "b.txt" does not count towards
  // the three.
  EXPECT_EQ(Tree(Path(".qmversions")), (Names{"a~20210101-000000.txt", "a~20220101-000000.txt",
                                              "a~20230101-000000.txt", "b~20190101-000000.txt"}));
}

TEST_F(SimpleTest, KeepZeroRemovesEveryVersion) {
  WriteFile(Path("README"), "x", LocalTime("20230101-000000"));
  WriteFile(Path(".qmversions/README~20220101-000000"), "older");
  auto v = NewSimple("f", tmp_.path(), {{"keep", "0"}});
  ASSERT_FALSE(v->Archive(Path("README")));
  // The limit applies to the version just archived as well, so with keep 0 archiving amounts to
  // deleting the file.
  EXPECT_EQ(Tree(Path(".qmversions")), Names{});
  EXPECT_FALSE(Exists(Path("README")));
}

TEST_F(SimpleTest, NamesWithGlobCharactersAreListedLiterally) {
  // "a[1].txt" as a pattern would match "a1.txt"; the versions of the look-alike names must
  // neither be counted nor removed.
  for (const char* name : {"a[1].txt", "a*.txt", "a?.txt"}) {
    SCOPED_TRACE(name);
    // A folder of its own for each name, so that versions kept in one round do not appear in the
    // next listing.
    TempDir tmp;
    WriteFile(tmp.Join(".qmversions/a1~20200101-000000.txt"), "look-alike");
    WriteFile(tmp.Join(".qmversions/ab~20200101-000000.txt"), "look-alike");
    auto v = NewSimple("f", tmp.path(), {{"keep", "1"}});
    std::string file = tmp.Join(name);
    WriteFile(file, "first", LocalTime("20210101-000000"));
    ASSERT_FALSE(v->Archive(file));
    WriteFile(file, "second", LocalTime("20220101-000000"));
    // The second archive makes two versions with keep 1, so the clean-up has to list and remove
    // one; a listing by pattern would also catch the look-alikes.
    ASSERT_FALSE(v->Archive(file));
    std::string kept = taggedFilename(name, "20220101-000000");
    Names want{"a1~20200101-000000.txt", kept, "ab~20200101-000000.txt"};
    // The place of the kept name varies: "a*" sorts before "a1", while "a?" and "a[1]" sort after
    // it.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Tree(tmp.Join(".qmversions")), want);
    EXPECT_EQ(ReadFile(tmp.Join(".qmversions/" + kept)), "second");
  }
}

TEST_F(SimpleTest, RefusesPathsOutsideTheFolderAndThroughLinks) {
  TempDir outside;
  WriteFile(outside.Join("secret.txt"), "s");
  auto v = NewSimple("f", tmp_.path(), {});
  EXPECT_TRUE(v->Archive(outside.Join("secret.txt")));
  // This path starts with the folder's own path and leaves it only through "..", so comparing
  // prefixes would not be enough to refuse it.
  EXPECT_TRUE(v->Archive(Path("../") + "x"));
  EXPECT_TRUE(Exists(outside.Join("secret.txt")));

  // A versions directory that is a link to elsewhere is never written through.
  ASSERT_EQ(::symlink(outside.path().c_str(), Path(".qmversions").c_str()), 0);
  // Two depths, because "d/a.txt" needs a subdirectory made in the store first, while "b.txt"
  // would be moved straight into it.
  WriteFile(Path("d/a.txt"), "data");
  WriteFile(Path("b.txt"), "data");
  EXPECT_TRUE(v->Archive(Path("d/a.txt")));
  EXPECT_TRUE(v->Archive(Path("b.txt")));
  // Not even the directory "d" was created on the other side of the link.
  EXPECT_EQ(Tree(outside.path()), Names{"secret.txt"});
  EXPECT_TRUE(Exists(Path("d/a.txt")));
  EXPECT_TRUE(Exists(Path("b.txt")));
}

class ExternalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name holds blanks, a semicolon and a command substitution, so a shell that interpreted
    // it would leave a file called "pwned".
    WriteFile(Path("dir/a; $(touch pwned) b.txt"), "data");
    setenv("QMGUIAUTH", "user:pass", 1);
    setenv("QMGUIAPIKEY", "secret-key", 1);
    setenv("QMGUIAPIKEYISH", "kept", 1);  // only the exact names go
    setenv("QM_VERSIONER_TEST", "passed on", 1);
  }
  // The environment belongs to the whole test process, so the variables are removed before other
  // tests run.
  void TearDown() override {
    unsetenv("QMGUIAUTH");
    unsetenv("QMGUIAPIKEY");
    unsetenv("QMGUIAPIKEYISH");
    unsetenv("QM_VERSIONER_TEST");
  }
  std::string Path(const std::string& name) const { return folder_.Join(name); }

  // A program in a directory whose name has a blank, so that any word splitting shows.
  std::string Script(const std::string& body, const std::string& name = "archive.sh") {
    std::string path = tools_.Join("my tools/" + name);
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Scripts and logs live apart from the synced folder, so they cannot be mistaken for its files.
  TempDir folder_, tools_;
  // Must be the same relative path that SetUp writes.
  const std::string file_ = "dir/a; $(touch pwned) b.txt";
};

TEST_F(ExternalTest, RunsTheCommandWithFolderAndRelativePath) {
  std::string log = tools_.Join("log");
  // The script logs its argument count and both arguments, adds the matching environment
  // variables, and then moves the file away, because a command is expected to remove the file
  // itself.
  std::string command = Script("printf '%s\\n' \"$#\" \"$1\" \"$2\" > '" + log +
                               "'\nenv | grep -E '^(QMGUI|QM_VERSIONER)' | sort >> '" + log +
                               "'\nmv \"$1/$2\" '" + tools_.Join("moved") + "'\n");
  auto v = NewExternal("f", folder_.path(), {{"command", command}});
  ASSERT_FALSE(v->Archive(Path(file_)));
  // Two arguments arrive whole despite the blanks in the second. The filter would let QMGUIAUTH
  // and QMGUIAPIKEY through, so their absence shows that they were withheld from the command.
  EXPECT_EQ(ReadFile(log), "2\n" + folder_.path() + "\n" + file_ +
                               "\nQMGUIAPIKEYISH=kept\nQM_VERSIONER_TEST=passed on\n");
  EXPECT_EQ(ReadFile(tools_.Join("moved")), "data");
  EXPECT_FALSE(Exists(Path(file_)));
  // The substitution would create its file in the working directory, so both the folder and the
  // file's own directory are checked.
  EXPECT_FALSE(Exists(Path("pwned")));
  EXPECT_FALSE(Exists(Path("dir/pwned")));
}

TEST_F(ExternalTest, FailuresKeepTheFile) {
  // The rows cover a failing exit, a successful exit that leaves the file in place, death by a
  // signal, a missing program given by path and by bare name, and an empty command. All scripts
  // are written before the loop starts, so each needs a name of its own.
  struct Case {
    std::string command;
    std::string want;  // part of the error text
  } cases[] = {
      {Script("exit 3\n", "fail"), "exit status 3"},
      {Script("cp \"$1/$2\" /dev/null\n", "copy"),
       "Versioner: file was not removed by external script"},
      {Script("kill -9 $$\n", "crash"), "signal: Killed"},
      {tools_.Join("no such program"), "no such file or directory"},
      {"qm-no-such-program-on-path", "no such file or directory"},
      {"", "Versioner: command is empty, please enter a valid command"},
  };
  for (const auto& c : cases) {
    auto v = NewExternal("f", folder_.path(), {{"command", c.command}});
    Error err = v->Archive(Path(file_));
    ASSERT_TRUE(err) << c.command;
    // Compared in lower case, so that only the wording of the system's messages matters.
    EXPECT_NE(ToLower(err.message()).find(ToLower(c.want)), std::string::npos)
        << c.command << ": " << err.message();
    EXPECT_TRUE(Exists(Path(file_))) << c.command;
  }
}

TEST_F(ExternalTest, BareNameIsLookedUpOnThePath) {
  std::string script = Script("rm \"$1/$2\"\n", "qm-test-archiver");
  const char* old = getenv("PATH");
  // Copied before PATH is changed, since setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("PATH", (tools_.Join("my tools") + ":" + saved).c_str(), 1);
  auto v = NewExternal("f", folder_.path(), {{"command", "qm-test-archiver"}});
  Error err = v->Archive(Path(file_));
  // Restored at once, so that later tests see the usual search path whatever the result was.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(Exists(Path(file_)));
}

TEST_F(ExternalTest, MissingFileRunsNothing) {
  std::string marker = tools_.Join("ran");
  // The script only leaves a marker, so the missing marker shows that the command was not started
  // at all.
  auto v = NewExternal("f", folder_.path(), {{"command", Script("touch '" + marker + "'\n")}});
  EXPECT_FALSE(v->Archive(Path("not-there")));
  EXPECT_FALSE(Exists(marker));
}

TEST(ServicesTest, CleanersRunUnderASupervisorAndStopPromptly) {
  TempDir tmp;
  // An empty directory in the store gives the staggered cleaner something to remove, and its
  // disappearance shows that the cleaner has run.
  std::filesystem::create_directories(tmp.Join(".qmversions/empty"));
  Supervisor sup("model");
  sup.ServeBackground();

  std::vector<ServiceToken> tokens;
  for (const char* type : {"simple", "external", "staggered", "trashcan"}) {
    auto v = New(type, "f", tmp.path(), {{"cleanoutDays", "1"}});
    ASSERT_TRUE(v) << type;
    auto service = std::dynamic_pointer_cast<Service>(*v);
    bool cleans = std::string_view(type) == "staggered" || std::string_view(type) == "trashcan";
    // The simple and external versioners are not services, so the cast gives null and nothing is
    // added to the supervisor for them.
    ASSERT_EQ(service != nullptr, cleans) << type;
    if (service) tokens.push_back(sup.Add(service));
  }
  // The staggered cleaner runs at once; the trash can waits for its first minute.
  EXPECT_TRUE(testing::Eventually([&] { return !Exists(tmp.Join(".qmversions/empty")); }));
  // The trash can runs on real time here and is still in its first 60-second wait. Ending within
  // five seconds means that stopping interrupts the sleep.
  for (auto token : tokens) {
    EXPECT_FALSE(sup.RemoveAndWait(token, std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace qm::versioner
