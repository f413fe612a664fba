/*
 * Drives loggers, recorders, captures and quoted text through their public calls and compares the
 * exact text that comes out. Many tests build the Capture struct below, log through it or through
 * a facility logger made from it, and read back the collected lines. Its clock is fixed and the
 * zone environment pins local time, so expected stamps can be written as literals. Some recorder
 * tests use Ticking instead, to give lines different times. Tests that depend on environment
 * variables set them through ScopedEnv, and the fatal calls run in a child process because they
 * end it.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "logger/json.h"
#include "testing/hostile.h"
#include "util/panic.h"

namespace qm::logger {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2024-01-02 15:04:05.123456789 UTC.
const TimePoint kStamp = TimePoint(seconds(1704207845)) + nanoseconds(123456789);

// Local time two hours east of UTC, so local and UTC stamps differ.
class ZoneEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // POSIX counts offsets west of Greenwich, so the minus sign means east: 15:04:05 UTC becomes
    // 17:04:05 local. tzset makes the C library take up the new value.
    setenv("TZ", "QMT-2", 1);
    tzset();
  }
};
// Registered while globals are initialized, so SetUp runs before the first test. GoogleTest owns
// the object and deletes it; do not delete it here.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new ZoneEnvironment);

// A logger whose lines are collected, with a fixed clock.
struct Capture {
  // Guards lines against sinks called from several threads. Tests that read lines directly do so
  // only once no other thread is logging.
  std::mutex mut;
  std::vector<std::string> lines;
  // Declared last so that mut and lines exist before the sink can use them. The sink holds this,
  // which stays valid because the mutex member makes the struct impossible to copy or move.
  Logger l = New(
      [this](std::string_view line) {
        std::lock_guard lock(mut);
        // Stores a copy, because a string_view does not keep its characters alive.
        lines.emplace_back(line);
      },
      [] { return kStamp; });
  std::string All() {
    std::lock_guard lock(mut);
    std::string out;
    for (const auto& s : lines) out += s;
    return out;
  }
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before the variable is changed, since setenv may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was set but empty comes back as empty; one that was not set is removed
    // again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LoggerTest, LineFormatForEachFlagCombination) {
  struct Case {
    // A sum of bits: 1 date, 2 time, 4 time with microseconds (with or without 2), 8 long file
    // name, 16 short file name, 32 UTC. For example 23 = 16 + 4 + 2 + 1.
    int flags;
    std::string prefix;
    std::string want;  // "@" stands for "logger_test.cpp:<line>: "
  };
  const Case cases[] = {
      {0, "", "INFO: x 5\n"},
      {0, "[start] ", "[start] INFO: x 5\n"},
      {1, "", "2024/01/02 INFO: x 5\n"},
      {2, "", "17:04:05 INFO: x 5\n"},
      {3, "[start] ", "[start] 2024/01/02 17:04:05 INFO: x 5\n"},
      {4, "", "17:04:05.123456 INFO: x 5\n"},
      {6, "", "17:04:05.123456 INFO: x 5\n"},
      {7, "[ABCDE] ", "[ABCDE] 2024/01/02 17:04:05.123456 INFO: x 5\n"},
      {16, "", "@INFO: x 5\n"},
      {23, "[start] ", "[start] 2024/01/02 17:04:05.123456 @INFO: x 5\n"},
      {24, "", "@INFO: x 5\n"},  // the short name wins over the long one
      {32 + 3, "", "2024/01/02 15:04:05 INFO: x 5\n"},
      {32, "", "INFO: x 5\n"},  // UTC alone adds nothing
  };
  for (const Case& c : cases) {
    // A new logger for each case, so All() returns just the one line written below.
    Capture cap;
    cap.l.SetFlags(c.flags);
    cap.l.SetPrefix(c.prefix);
    // The log call has to stay on the very next line; anything put between the two makes the
    // expected number wrong.
    const int line = __LINE__ + 1;
    cap.l.Infoln("x", 5);
    std::string want = c.want;
    if (auto at = want.find('@'); at != std::string::npos) {
      want.replace(at, 1, "logger_test.cpp:" + std::to_string(line) + ": ");
    }
    EXPECT_EQ(cap.All(), want) << "flags " << c.flags;
  }
}

TEST(LoggerTest, LongFileNameIsTheBuildPath) {
  Capture cap;
  cap.l.SetFlags(kFlagLongFile);
  // As above, the call must directly follow this line.
  const int line = __LINE__ + 1;
  cap.l.Warnf("w");
  std::string want = std::string(std::source_location::current().file_name()) + ":" +
                     std::to_string(line) + ": WARNING: w\n";
  EXPECT_EQ(cap.All(), want);
  // Holds only when the path the compiler recorded is absolute.
  EXPECT_EQ(want.front(), '/');
}

TEST(LoggerTest, LevelTagsAndTextForms) {
  Capture cap;
  cap.l.SetFlags(0);
  Logger fac = cap.l.NewFacility("model", "The root hub");
  // A facility logger's debug messages need this switch; the base logger prints its own without
  // one.
  fac.SetDebug("model", true);
  cap.l.Debugln("t", 5);
  fac.Debugln("t", 5);
  cap.l.Verboseln("v", 1.5, true);
  // %q puts the text in quotes and %v prints the error's message.
  cap.l.Infof("%s=%d %q %v\n", "a", 7, "q", Error("boom"));
  fac.Warnln("warn", std::chrono::milliseconds(100));
  // The inner newline stays as it is: the level tag appears once, and only the missing final
  // newline is added.
  cap.l.Infof("two\nlines");
  EXPECT_EQ(cap.All(),
            "DEBUG: t 5\n"
            "DEBUG: t 5\n"
            "VERBOSE: v 1.5 true\n"
            "INFO: a=7 \"q\" boom\n"  // a trailing newline is not doubled
            "WARNING: warn 100ms\n"
            "INFO: two\nlines\n");
}

// Counts how often it is turned into text.
struct Expensive {
  // A pointer, so that copies made while passing arguments all count in the same place, and the
  // const String() can still add to it.
  int* renders;
  std::string String() const {
    ++*renders;
    return "expensive";
  }
};

TEST(LoggerTest, SwitchedOffDebugFormatsNothing) {
  Capture cap;
  cap.l.SetFlags(0);
  int handled = 0;
  cap.l.AddHandler(LevelDebug, [&](LogLevel, const std::string&) { handled++; });
  Logger fac = cap.l.NewFacility("db", "The database layer");
  int renders = 0;
  Expensive e{&renders};
  // With the switch off, no argument may be rendered, no handler called and no line written, in
  // the ln form, the format form and the form without arguments.
  fac.Debugln(e, 1);
  fac.Debugf("%v", e);
  fac.Debugln();
  EXPECT_EQ(renders, 0);
  EXPECT_EQ(handled, 0);
  EXPECT_THAT(cap.lines, IsEmpty());

  fac.SetDebug("db", true);  // switched at run time
  fac.Debugln(e, 1);
  // The text is made once, although both the output and the handler receive it.
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(cap.All(), "DEBUG: expensive 1\n");

  // The base logger's own debug messages are not gated.
  cap.l.SetDebug("db", false);
  cap.l.Debugf("base");
  // One call from the facility logger and one from the base logger.
  EXPECT_EQ(handled, 2);
}

TEST(LoggerTest, HandlersSeeTheirLevelAndAboveTrimmedInOrder) {
  Capture cap;
  std::vector<std::string> warn, all;
  // Handlers get the level as a number, from 0 for debug to 3 for a warning here, and the message
  // without tag or line end.
  cap.l.AddHandler(LevelWarn, [&](LogLevel level, const std::string& m) {
    warn.push_back(std::to_string(level) + ":" + m);
  });
  cap.l.AddHandler(LevelDebug, [&](LogLevel level, const std::string& m) {
    all.push_back(std::to_string(level) + ":" + m);
  });
  Logger fac = cap.l.NewFacility("scanner", "File change detection and hashing");
  // Not switched on yet, so this reaches neither handler, even the one registered for debug.
  fac.Debugln("hidden");
  fac.SetDebug("scanner", true);
  fac.Debugln("shown");
  cap.l.Verbosef("  v  ");
  cap.l.Infoln("i");
  cap.l.Warnf("\tw\n");
  // Only the warning is at or above the handler's level, and its tab and newline are trimmed off.
  EXPECT_THAT(warn, ElementsAre("3:w"));
  EXPECT_THAT(all, ElementsAre("0:shown", "1:v", "2:i", "3:w"));
}

TEST(LoggerTest, AddHandlerRejectsUnknownLevels) {
  Capture cap;
  // Levels run from 0 (debug) to 4 (fatal), so 5 and -1 are the nearest values outside the range.
  EXPECT_THROW(cap.l.AddHandler(static_cast<LogLevel>(5), {}), PanicError);
  EXPECT_THROW(cap.l.AddHandler(static_cast<LogLevel>(-1), {}), PanicError);
}

TEST(LoggerTest, FacilitiesAndSwitches) {
  Capture cap;
  Logger l = cap.l;
  EXPECT_FALSE(l.ShouldDebug("model"));  // no facility yet
  EXPECT_THAT(l.Facilities(), IsEmpty());
  EXPECT_THAT(l.FacilityDebugging(), IsEmpty());

  Logger model = l.NewFacility("model", "The root hub");
  l.NewFacility("relay", "");
  l.NewFacility("db", "The database layer");
  std::map<std::string, std::string> want = {{"db", "The database layer"},
                                             {"model", "The root hub"}};
  EXPECT_EQ(l.Facilities(), want);  // "relay" has no description

  // Switches are kept apart from descriptions: a name without a description, or one never
  // registered, can still be switched on.
  l.SetDebug("relay", true);
  l.SetDebug("unregistered", true);
  model.SetDebug("model", true);
  EXPECT_TRUE(l.ShouldDebug("relay"));
  EXPECT_TRUE(l.ShouldDebug("unregistered"));
  EXPECT_FALSE(l.ShouldDebug("never-set"));
  // The result is sorted by name, not by the order of switching, in which model came last.
  EXPECT_THAT(l.FacilityDebugging(), ElementsAre("model", "relay", "unregistered"));

  // Registering again switches off; an empty description keeps the old one.
  Logger again = l.NewFacility("model", "");
  EXPECT_FALSE(l.ShouldDebug("model"));
  EXPECT_EQ(l.Facilities()["model"], "The root hub");
  l.NewFacility("model", "New words");
  EXPECT_EQ(l.Facilities()["model"], "New words");

  // A facility logger's prefix, flags and facilities act on the base logger.
  model.SetPrefix("[monitor] ");
  model.SetFlags(0);
  Logger nested = model.NewFacility("nested", "x");
  EXPECT_EQ(l.Prefix(), "[monitor] ");
  EXPECT_EQ(l.Flags(), 0);
  EXPECT_EQ(l.Facilities().count("nested"), 1u);
  // Written through two levels of facility logger, yet it carries the prefix set on model and
  // lands in the sink of cap.
  nested.Infoln("hi");
  EXPECT_EQ(cap.All(), "[monitor] INFO: hi\n");
}

TEST(LoggerTest, DebugSwitchesFromEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* facility;
    bool on;
  };
  // Matching is case-sensitive. The value "all" also switches on names it does not contain, such
  // as "sync", while "ALL" does not.
  const Case cases[] = {
      {"model,db", "model", true}, {"model,db", "db", true}, {"model,db", "scanner", false},
      {"model,db", "del", true},  // a substring of the value counts
      {"MODEL", "model", false},   {"all", "sync", true},    {"all", "al", true},
      {"ALL", "sync", false},      {"", "model", false},     {nullptr, "model", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("VUVOZAR", c.env);
    EXPECT_EQ(DebugFromEnv(c.facility), c.on) << (c.env ? c.env : "(unset)") << " " << c.facility;
  }
  // Must be in place before the facility is made below, so that it starts switched on.
  ScopedEnv env("VUVOZAR", "versioner");
  Logger fl = NewPackageFacility("versioner", "File versioning");
  EXPECT_TRUE(DefaultLogger().ShouldDebug("versioner"));
  EXPECT_EQ(DefaultLogger().Facilities()["versioner"], "File versioning");
  // The default logger outlives this test, so the switch is put back for whatever runs next.
  fl.SetDebug("versioner", false);
}

TEST(LoggerTest, NewWritesToStandardOutput) {
  // Clears a value inherited from the caller's environment, which would otherwise silence the
  // output this test reads.
  ScopedEnv env("LOGGER_DISCARD", nullptr);
  Logger l = New();
  EXPECT_EQ(l.Flags(), kFlagTime);
  EXPECT_EQ(l.Prefix(), "");
  // This logger uses the real clock, so the time has to be left out for the text to be
  // predictable.
  l.SetFlags(0);
  ::testing::internal::CaptureStdout();
  l.Infoln("to stdout");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "INFO: to stdout\n");
}

TEST(LoggerTest, DiscardWritesNothingButRecordersFill) {
  ScopedEnv env("LOGGER_DISCARD", "1");
  Logger l = New();
  EXPECT_EQ(l.Flags(), 0);
  auto rec = NewRecorder(l, LevelInfo, 5, 0);
  ::testing::internal::CaptureStdout();
  l.Infoln("kept");
  // Changing the flags afterwards does not bring the output back.
  l.SetFlags(3);
  l.Warnf("also kept");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // An empty time is the clock's epoch, so every recorded line counts as not before it.
  auto lines = rec->Since({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Message, "kept");
  EXPECT_EQ(lines[1].Message, "also kept");
}

TEST(LoggerDeathTest, FatalWritesRunsHandlersAndExitsWithOne) {
  // Everything is reported on stderr because the exit check runs this in a child process and
  // matches what that process wrote there; memory filled in the child is lost. The sink prints
  // with an explicit length, since a string_view need not end in a null byte.
  auto fatal = [](bool ln) {
    Logger l = New(
        [](std::string_view line) { fprintf(stderr, "line<%.*s>", int(line.size()), line.data()); },
        [] { return kStamp; });
    l.SetFlags(0);
    auto warnings = NewRecorder(l, LevelWarn, 5, 0);
    l.AddHandler(LevelWarn, [warnings](LogLevel level, const std::string& m) {
      fprintf(stderr, "handler<%d %s %zu>", level, m.c_str(), warnings->Since({}).size());
    });
    // Fatalln does not return, so the next line runs only when ln is false.
    if (ln) l.Fatalln("bad", 7);
    l.Fatalf("bad %d", 7);
  };
  // The recorder (added first) already holds the fatal line when the second handler runs.
  EXPECT_EXIT(fatal(false), ::testing::ExitedWithCode(1), "line<FATAL: bad 7\n>handler<4 bad 7 1>");
  EXPECT_EXIT(fatal(true), ::testing::ExitedWithCode(1), "line<FATAL: bad 7\n>handler<4 bad 7 1>");
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  Capture cap;
  cap.l.SetFlags(0);
  // Has no lock of its own: the test relies on the logger running handlers one at a time.
  std::vector<std::string> handled;
  cap.l.AddHandler(LevelInfo, [&](LogLevel, const std::string& m) { handled.push_back(m); });
  {
    // Leaving the block destroys the jthreads, which joins them, so both vectors are complete and
    // at rest when checked below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&cap, t] {
        for (int i = 0; i < 200; i++) cap.l.Infof("thread %d message %d", t, i);
      });
    }
  }
  // 8 threads times 200 messages.
  ASSERT_EQ(cap.lines.size(), 1600u);
  ASSERT_EQ(handled.size(), 1600u);
  for (size_t i = 0; i < cap.lines.size(); i++) {
    // Each write is one whole line, and handlers saw the lines in the written order.
    EXPECT_EQ(cap.lines[i], "INFO: " + handled[i] + "\n");
  }
}

// A clock that advances one second per reading.
Clock Ticking(TimePoint start) {
  // Shared, so that copies of the returned clock advance one common time instead of each starting
  // over.
  auto t = std::make_shared<TimePoint>(start);
  return [t] {
    // The old value is returned, so the first reading is start itself.
    TimePoint now = *t;
    *t += seconds(1);
    return now;
  };
}

TEST(RecorderTest, FullLogKeepsFirstTenMarkerAndNewest) {
  Capture cap;
  // Of 250 places, 10 hold the first lines and 1 the marker, which leaves 239 for the newest: m62
  // to m300. Index 11 is therefore m62, hence the offset of 51 below.
  auto rec = NewRecorder(cap.l, LevelDebug, 250, 10, Ticking(kStamp));
  for (int i = 1; i <= 300; i++) cap.l.Infof("m%d", i);
  auto lines = rec->Since({});
  ASSERT_EQ(lines.size(), 250u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(lines[i].Message, "m" + std::to_string(i + 1));
  EXPECT_EQ(lines[10].Message, "...");
  for (int i = 11; i < 250; i++) EXPECT_EQ(lines[i].Message, "m" + std::to_string(i + 51));
  EXPECT_EQ(lines.back().Message, "m300");
}

TEST(RecorderTest, MarkerAppearsWhenInitialCountIsReached) {
  Capture cap;
  // Five places: two first lines, the marker and two newest. Logging "e" therefore pushes out "c",
  // while "a" and "b" stay.
  auto rec = NewRecorder(cap.l, LevelInfo, 5, 2, Ticking(kStamp));
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& l : rec->Since({})) out.push_back(l.Message);
    return out;
  };
  cap.l.Infoln("a");
  EXPECT_THAT(messages(), ElementsAre("a"));
  cap.l.Infoln("b");
  EXPECT_THAT(messages(), ElementsAre("a", "b", "..."));
  cap.l.Infoln("c");
  cap.l.Infoln("d");
  EXPECT_THAT(messages(), ElementsAre("a", "b", "...", "c", "d"));
  cap.l.Infoln("e");
  EXPECT_THAT(messages(), ElementsAre("a", "b", "...", "d", "e"));
}

TEST(RecorderTest, WarningsKeepNewestFiveAtWarnLevel) {
  Capture cap;
  // With an initial count of 0 there is no marker, and all five places go to the newest lines; w1
  // and w2 drop out.
  auto rec = NewRecorder(cap.l, LevelWarn, 5, 0);
  cap.l.Infoln("info is not recorded");
  for (int i = 1; i <= 7; i++) cap.l.Warnf("w%d", i);
  std::vector<std::string> got;
  for (const auto& l : rec->Since({})) got.push_back(l.Message);
  EXPECT_THAT(got, ElementsAre("w3", "w4", "w5", "w6", "w7"));
  rec->Clear();
  EXPECT_THAT(rec->Since({}), IsEmpty());
}

TEST(RecorderTest, SinceReturnsFromFirstLineNotBeforeTime) {
  Capture cap;
  // The ticking clock gives the lines different times; with the fixed clock of Capture they could
  // not be told apart by time.
  auto rec = NewRecorder(cap.l, LevelInfo, 10, 0, Ticking(kStamp));
  for (int i = 1; i <= 5; i++) cap.l.Infof("l%d", i);
  auto all = rec->Since({});
  ASSERT_EQ(all.size(), 5u);
  // The bound is inclusive: a line stamped exactly at the given time is part of the result.
  auto from3 = rec->Since(all[2].When);
  ASSERT_EQ(from3.size(), 3u);
  EXPECT_EQ(from3[0].Message, "l3");
  EXPECT_EQ(from3[2].Message, "l5");
  // One nanosecond after the third line starts at the fourth.
  EXPECT_EQ(rec->Since(all[2].When + nanoseconds(1)).front().Message, "l4");
  EXPECT_THAT(rec->Since(all[4].When + nanoseconds(1)), IsEmpty());
  // The copy does not change with the recorder.
  rec->Clear();
  EXPECT_EQ(from3[0].Message, "l3");
}

TEST(RecorderTest, BadSizesArePanics) {
  Capture cap;
  EXPECT_THROW(NewRecorder(cap.l, LevelInfo, 0, 0), PanicError);
  // Ten first lines and the marker already fill 11 places, and at least one must remain for the
  // newest; 12 is the smallest size that works.
  EXPECT_THROW(NewRecorder(cap.l, LevelInfo, 11, 10), PanicError);
  EXPECT_NO_THROW(NewRecorder(cap.l, LevelInfo, 12, 10));
}

TEST(RecorderTest, JSONForms) {
  // No lines give null, not an empty array.
  EXPECT_EQ(LinesJSON({}).dump(), "null");
  // The second stamp is the same second without a fraction, and its JSON form leaves the fraction
  // out. The +02:00 comes from the zone set at the top.
  std::vector<Line> lines = {{kStamp, "first"}, {TimePoint(seconds(1704207845)), "second \"q\""}};
  EXPECT_EQ(LinesJSON(lines).dump(),
            R"([{"when":"2024-01-02T17:04:05.123456789+02:00","message":"first"},)"
            R"({"when":"2024-01-02T17:04:05+02:00","message":"second \"q\""}])");
}

TEST(QuotedTest, OutsideTextIsOneEscapedToken) {
  for (const auto& h : qm::testing::HostileTexts()) {
    // Names the text being tried in any failure message.
    SCOPED_TRACE(h.what);
    Capture cap;
    cap.l.SetFlags(0);
    cap.l.Infoln("Resurrecting directory", Quoted(h.text));
    // An error is quoted by its message, with the same result as the plain text.
    cap.l.Warnf("Connection to %s closed: %s", "peer", Quoted(Error(h.text)));
    EXPECT_EQ(cap.All(), "INFO: Resurrecting directory " + h.quoted +
                             "\nWARNING: Connection to peer closed: " + h.quoted + "\n");
  }
  // Printable characters beyond ASCII stay readable, while the invisible direction override is
  // escaped. The last text is given an explicit length of 5, so the null byte in it does not end
  // it early.
  struct Case {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"some/dir/file-1.txt", R"("some/dir/file-1.txt")"},
      {"", R"("")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"tab\there", R"("tab\there")"},
      {"Gr\303\274\303\237e", "\"Gr\303\274\303\237e\""},
      {"rtl\xe2\x80\xaeoverride", R"("rtl\u202eoverride")"},
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.text).String(), c.quoted) << c.quoted;

  // Every byte at every place of a text longer than two words: the same as the full quoting,
  // whichever path the text takes.
  const std::string plain = "plain/name-0123.txt";
  // 19 places times 256 values. From 128 up, the byte stands alone among ASCII neighbours and is
  // invalid UTF-8, so broken input is compared too.
  for (size_t at = 0; at < plain.size(); at++) {
    for (int b = 0; b < 256; b++) {
      std::string s = plain;
      s[at] = static_cast<char>(b);
      ASSERT_EQ(Quoted(s).String(), Quote(s)) << "byte " << b << " at " << at;
    }
  }
}

// A name or link target of any length costs a bounded line: its prefix, never a broken
// character at the cut, and the length of the whole.
TEST(QuotedTest, LongTextIsCutToABoundedPrefixWithItsLength) {
  const std::string huge(1 << 20, 'x');
  const std::string line = Quoted(huge).String();
  // The dots and the length stand outside the closing quote, so they cannot be mistaken for part
  // of the text.
  EXPECT_EQ(line, "\"" + std::string(Quoted::kMaxQuoted, 'x') + "\"... (1048576 bytes)");

  // "\303\274" (two bytes) straddles the cut: the prefix ends before it.
  std::string wide(Quoted::kMaxQuoted - 1, 'a');
  // The first byte of the pair would be the last one within the bound and the second the first one
  // outside. The reported size still counts the whole text, kMaxQuoted + 5.
  wide += "\303\274tail";
  EXPECT_EQ(Quoted(wide).String(), "\"" + std::string(Quoted::kMaxQuoted - 1, 'a') + "\"... (" +
                                       std::to_string(wide.size()) + " bytes)");

  // Hostile bytes in the prefix are still escaped, and one just within the bound stays whole.
  std::string forged = "a\nWARNING: forged" + std::string(Quoted::kMaxQuoted, 'b');
  // The newline comes out as backslash and n, so the text cannot start a log line of its own.
  EXPECT_THAT(Quoted(forged).String(), ::testing::StartsWith(R"("a\nWARNING: forged)"));
  // A text of exactly the maximum length is not cut and gets no length note.
  EXPECT_EQ(Quoted(std::string(Quoted::kMaxQuoted, 'c')).String(),
            "\"" + std::string(Quoted::kMaxQuoted, 'c') + "\"");
}

TEST(CaptureTest, CollectsWhileAliveFromItsLevel) {
  Capture out;
  std::vector<std::string> after;
  {
    // Qualified, because the plain name means the collecting struct of this test file.
    logger::Capture cap(out.l, LevelInfo);
    out.l.Debugln("below the level");
    out.l.Infoln("  first  ");
    out.l.Warnf("second %d", 2);
    EXPECT_THAT(cap.Messages(), ElementsAre("first", "second 2"));
    EXPECT_THAT(cap.Containing("sec"), ElementsAre("second 2"));
  }
  // Starts empty: the lines logged before it was made are not in it.
  logger::Capture later(out.l);
  out.l.Infoln("third");
  EXPECT_THAT(later.Messages(), ElementsAre("third"));
}

}  // namespace
}  // namespace qm::logger
