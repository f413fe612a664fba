// The monitor: its log file writer and stream copiers in-process, and the whole monitor
// process around a stand-in child that follows a plan (monitor_testprog.cpp).
#include "monitor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon_process.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "testing/wait.h"

namespace qm::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) { return clitest::ReadFile(p); }

// ---- the log file writer ----

class LogFile : public ::testing::Test {
 protected:
  fs::path path() const { return fs::path(dir_.path()) / "quillmere.log"; }
  // The 5 s close delay and 60 s maximum open time fix the arithmetic in the tests below, which
  // move time by hand on the fake clock.
  std::unique_ptr<AutoclosedFile> Make() {
    return std::make_unique<AutoclosedFile>(path().string(), 5s, 60s, clock_);
  }
  // Moves the clock and waits until the closer has acted on any timer that fired.
  void Advance(Clock::Duration d) { clock_.Advance(d); }

  testing::TempDir dir_;
  // The writer keeps a reference to this clock, so a writer made by Make() must be destroyed
  // before the fixture; the tests hold theirs in locals.
  FakeClock clock_;
};

TEST_F(LogFile, FirstOpenTruncatesLaterOpensAppendAndTheFileIsPrivate) {
  // Old content tells the two kinds of open apart: the first must wipe it, while a later one must
  // keep what the writer itself wrote.
  clitest::WriteFile(path(), "left over from an earlier run\n");
  auto f = Make();
  EXPECT_FALSE(f->IsOpen());
  EXPECT_EQ(slurp(path()), "left over from an earlier run\n") << "nothing opened before a write";

  ASSERT_FALSE(f->Write("one\n").second);
  EXPECT_EQ(slurp(path()), "one\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Advance(5s);
  // The close happens on the closer's own thread, so the state is polled instead of being checked
  // straight after the clock moves.
  ASSERT_TRUE(testing::Eventually([&] { return !f->IsOpen(); }));
  // This write opens the file a second time. Since it was opened before, it is appended to, and
  // "one" survives.
  ASSERT_FALSE(f->Write("two\n").second);
  EXPECT_TRUE(f->IsOpen());
  EXPECT_EQ(slurp(path()), "one\ntwo\n");
  // Close() returns an error object, so false here means that the file was closed without an
  // error.
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->IsOpen());
}

// The write at 0 s arms the close for 5 s and the write at 4 s moves it to 9 s. The file must
// therefore still be open at 8 s and closed at 9 s.
TEST_F(LogFile, ClosesFiveSecondsAfterTheLastWrite) {
  auto f = Make();
  ASSERT_FALSE(f->Write("a\n").second);
  Advance(4s);
  ASSERT_FALSE(f->Write("b\n").second);  // postpones the close to 9 s
  Advance(4s);
  // Real time has to pass here: a closer that wrongly fired would need a moment to run, and
  // checking at once could pass before it got there.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(f->IsOpen()) << "closed although written to 4 s ago";
  Advance(1s);
  EXPECT_TRUE(testing::Eventually([&] { return !f->IsOpen(); }));
}

TEST_F(LogFile, BusyFileIsStillClosedAfterAMinuteOpen) {
  auto f = Make();
  // A write every 4 s: each one postpones the close while the file has been open for less
  // than 60 s; the write at 60 s no longer does, so the close armed at 56 s fires at 61 s.
  for (int t = 0; t <= 60; t += 4) {
    ASSERT_FALSE(f->Write("tick\n").second);
    ASSERT_TRUE(f->IsOpen()) << "at " << t << " s";
    // No step follows the last write, so the clock stands at exactly 60 s when the loop ends.
    if (t < 60) Advance(4s);
  }
  // This write comes only 1 s before the close. If it still postponed it, the file would stay open
  // until 65 s and the check after the next step would fail.
  ASSERT_FALSE(f->Write("at 60 s\n").second);
  Advance(1s);
  EXPECT_TRUE(testing::Eventually([&] { return !f->IsOpen(); }));
  // Reopened for appending: nothing written so far is lost.
  ASSERT_FALSE(f->Write("after\n").second);
  // Checking both ends of the text shows that the first line outlived the reopening and that the
  // new line went behind the old ones.
  std::string text = slurp(path());
  EXPECT_THAT(text, ::testing::StartsWith("tick\n"));
  EXPECT_THAT(text, ::testing::EndsWith("at 60 s\nafter\n"));
}

TEST_F(LogFile, FailedOpenIsTriedAgainAtTheNextWrite) {
  // The parent directory does not exist yet, which makes the open fail without depending on
  // permissions.
  fs::path missing = fs::path(dir_.path()) / "not-yet";
  AutoclosedFile f((missing / "x.log").string(), 5s, 60s, clock_);
  auto [n, err] = f.Write("lost\n");
  EXPECT_TRUE(err);
  EXPECT_EQ(n, 0u);
  // Creating the directory removes the cause of the failure, and the same writer object must
  // recover. The failed text is not kept for later, so the file ends up holding "kept" alone.
  fs::create_directory(missing);
  ASSERT_FALSE(f.Write("kept\n").second);
  EXPECT_EQ(slurp(missing / "x.log"), "kept\n");
}

// ---- the stream copiers ----

class StringSink final : public osutil::Writer {
 public:
  using Writer::Write;
  // Reports the full length and no error, so a copier writing here does not meet a short or failed
  // write.
  std::pair<size_t, Error> Write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Feeds text into a pipe from a thread of its own (so a copier that stopped reading would
// leave the writer blocked and the test hanging) and hands the read end to the copier.
void feed(const std::function<void(int, osutil::Writer&)>& copy, const std::string& text,
          osutil::Writer& dst) {
  int p[2];
  // A failed ASSERT returns from this helper only; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(::pipe(p), 0);
  // The thread borrows text by reference, which is sound because it is joined before this function
  // returns. It closes the write end when done; without that the copier would not see the end of
  // the stream and copy() would not return.
  std::thread writer([fd = p[1], &text] {
    std::string_view rest = text;
    while (!rest.empty()) {
      // A pipe may take just part of the data, so the loop drops what was accepted and offers the
      // remainder again.
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(size_t(n));
    }
    ::close(fd);
  });
  copy(p[0], dst);
  // The join comes before the read end is closed: a thread still writing to a pipe without a
  // reader would get SIGPIPE, which by default ends the whole test process.
  writer.join();
  ::close(p[0]);
}

class Copier : public ::testing::Test {
 protected:
  Copier()
      : log_(logger::New(
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              logged_ += line;
            },
            [] { return std::chrono::system_clock::now(); })),
        copier_(
            [this] {
              // The number goes up with each request for a path, so a file named panic-2.log would
              // mean that a second panic log was opened.
              return (fs::path(dir_.path()) / ("panic-" + std::to_string(++panics_) + ".log"))
                  .string();
            },
            log_) {}

  void Stdout(const std::string& text) {
    feed([this](int fd, osutil::Writer& w) { copier_.CopyStdout(fd, w); }, text, dst_);
  }
  void Stderr(const std::string& text) {
    feed([this](int fd, osutil::Writer& w) { copier_.CopyStderr(fd, w); }, text, dst_);
  }
  std::string Logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }
  static std::string Lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; i++) out += "line " + std::to_string(i) + "\n";
    return out;
  }

  // Declaration order matters: the logger and copier callbacks use dir_, panics_, mu_ and logged_,
  // so these come first and are destroyed after log_ and copier_.
  testing::TempDir dir_;
  int panics_ = 0;
  std::mutex mu_;
  std::string logged_;
  logger::Logger log_;
  OutputCopier copier_;
  StringSink dst_;
};

TEST_F(Copier, StdoutKeepsTheFirstTenAndTheLastFiftyLinesAndDropsAnUnterminatedEnd) {
  Stdout(Lines(1, 65) + "no line end");
  EXPECT_EQ(dst_.Text(), Lines(1, 65));
  auto first = copier_.FirstLines();
  auto last = copier_.LastLines();
  ASSERT_EQ(first.size(), 10u);
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(first.front(), "line 1\n");
  EXPECT_EQ(first.back(), "line 10\n");
  EXPECT_EQ(last.front(), "line 16\n");
  EXPECT_EQ(last.back(), "line 65\n");

  // Both lists must be emptied, or the panic log of the next child would show output of the
  // previous one.
  copier_.Reset();
  EXPECT_TRUE(copier_.FirstLines().empty());
  EXPECT_TRUE(copier_.LastLines().empty());
}

TEST_F(Copier, PanicLineStartsAPanicLogThatTakesTheRestOfTheErrorOutput) {
  // Twelve lines are more than the first ten but far fewer than sixty. The log must then show 1 to
  // 10, the dots, and only 11 and 12, with no line repeated after the dots.
  Stdout(Lines(1, 12));
  Stderr(
      "warning: something\n"
      "a line that mentions panic: later than its start\n"
      "fatal error: all threads are asleep\n"
      "thread 1 [running]:\n"
      "  frame 0\n");
  // Everything up to and including the panic line reaches the console; what follows does not.
  EXPECT_EQ(dst_.Text(), Lines(1, 12) +
                             "warning: something\n"
                             "a line that mentions panic: later than its start\n"
                             "fatal error: all threads are asleep\n");
  std::string log = slurp(fs::path(dir_.path()) / "panic-1.log");
  // This is a regular expression, hence the escaped dots and brackets. The time of the panic
  // varies, so only its form is given, with either Z or a numeric offset as the zone.
  std::string expected(
      Lines(1, 10) + "\\.\\.\\.\n" + Lines(11, 12) +
      "Panic at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\n"
      "fatal error: all threads are asleep\n"
      "thread 1 \\[running\\]:\n"
      "  frame 0\n");
  // MatchesRegex has to match the whole text, so extra lines before, between or after the expected
  // ones fail the test as well.
  EXPECT_THAT(log, ::testing::MatchesRegex(expected));
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "panic-2.log"));
  std::string logged = Logged();
  EXPECT_THAT(logged, HasSubstr("Panic detected, writing to \"" +
                                (fs::path(dir_.path()) / "panic-1.log").string() + "\""));
  EXPECT_THAT(logged, HasSubstr("Please check for existing issues with similar panic message at " +
                                kIssueTrackerURL));
  EXPECT_THAT(logged, HasSubstr("If no issue with similar panic message exists, please create a "
                                "new issue with the panic log attached"));
}

TEST_F(Copier, PanicLogThatCannotBeCreatedIsTriedAgainAtTheNextPanicLine) {
  // This directory is never created, so every attempt to open the panic log in it fails.
  fs::path blocked = fs::path(dir_.path()) / "blocked";
  // A copier of its own is needed because the fixture's one names panic logs in a directory that
  // exists. It shares the fixture's logger, so Logged() still sees its warnings.
  OutputCopier copier([&] { return (blocked / "panic.log").string(); }, log_);
  feed([&](int fd, osutil::Writer& w) { copier.CopyStderr(fd, w); },
       "panic: first\nnot kept\npanic: second\nkept\n", dst_);
  // No directory: both panic lines fail to open a log, so every line reaches the console.
  EXPECT_EQ(dst_.Text(), "panic: first\nnot kept\npanic: second\nkept\n");
  std::string logged = Logged();
  // Searching again from just past the first message proves that there were two failed attempts,
  // one for each panic line.
  size_t first = logged.find("Create panic log:");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(logged.find("Create panic log:", first + 1), std::string::npos);
}

TEST_F(Copier, IllegalInstructionGivesTheNoticeAndTheRestIsDrained) {
  // A mebibyte after the line: the copier must keep reading or the writer blocks for good.
  std::string after;
  while (after.size() < (1u << 20)) after += std::string(99, 'y') + "\n";
  // The first line both starts with "panic:" and contains SIGILL; the notice must win over the
  // panic log. The final "panic: again" checks that lines in the dropped part are no longer
  // examined.
  Stderr("panic: fatal signal SIGILL: illegal instruction\n" + after + "panic: again\n");
  EXPECT_EQ(dst_.Text(), "panic: fatal signal SIGILL: illegal instruction\n");
  // The call exchanges the flag for false, so the first one reports the crash and the second finds
  // it already cleared.
  EXPECT_TRUE(copier_.TakeIllegalInstruction());
  EXPECT_FALSE(copier_.TakeIllegalInstruction());
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "panic-1.log"));
  EXPECT_THAT(Logged(), HasSubstr(illegalInstructionNotice()));
}

TEST(IllegalInstructionNotice, IsABoxOfSeventyNineColumns) {
  std::string notice = illegalInstructionNotice();
  ASSERT_EQ(notice.front(), '\n');
  // The leading line break is cut off first; otherwise the split would begin with an empty line
  // and shift the indexes used below.
  auto lines = Split(notice.substr(1), "\n");
  ASSERT_EQ(lines.size(), 9u);
  for (const auto& line : lines) EXPECT_EQ(line.size(), 79u) << line;
  EXPECT_EQ(lines.front(), std::string(79, '*'));
  EXPECT_EQ(lines.back(), std::string(79, '*'));
  EXPECT_EQ(lines[1],
            "* Crash due to illegal instruction detected. This is most likely due to a CPU *");
  // The text up to "at:" is 64 characters long; 13 spaces of padding and the closing " *" bring it
  // to 79.
  EXPECT_EQ(lines[3], "* standard hashing package instead. Please report this issue at:" +
                          std::string(13, ' ') + " *");
  EXPECT_EQ(lines[4], "*" + std::string(77, ' ') + "*");
  EXPECT_THAT(lines[5], HasSubstr(kIssueTrackerURL));
  EXPECT_THAT(lines[7], ::testing::StartsWith("* Include the details of your CPU. "));
}

TEST(RestartHistoryTest, FifthStartWithinAMinuteIsRefused) {
  using TP = Clock::TimePoint;
  struct Case {
    std::vector<int> starts;  // seconds of earlier starts
    int at;
    bool admitted;
    // Expected time since the oldest kept start when the start is refused; it stays zero when the
    // start is admitted.
    Clock::Duration elapsed;
  };
  // With starts at 0, 1, 2 and 3 s, a fifth at 59 s is refused and one at 60 s is admitted, so the
  // window's end is exclusive. In the last case the start at 64 s is admitted, as 0 is 64 s back,
  // and pushes 0 out. The oldest kept start is then 61, and 65 - 61 gives the 4 s.
  const std::vector<Case> cases = {
      {{}, 0, true, {}},
      {{0, 0, 0}, 0, true, {}},
      {{0, 1, 2, 3}, 4, false, 4s},
      {{0, 1, 2, 3}, 59, false, 59s},
      {{0, 1, 2, 3}, 60, true, {}},
      {{0, 70, 71, 72}, 73, true, {}},  // the oldest kept start is the one at 0
      {{0, 61, 62, 63, 64}, 65, false, 4s},
  };
  for (const auto& c : cases) {
    RestartHistory h;
    Clock::Duration elapsed{};
    for (int s : c.starts) {
      // The history only holds starts it admitted; refused ones leave it as it was.
      (void)h.Admit(TP(std::chrono::seconds(1000 + s)), &elapsed);
    }
    // The set-up calls share this variable, so it is cleared to make sure that the value checked
    // comes from the call under test.
    elapsed = {};
    EXPECT_EQ(h.Admit(TP(std::chrono::seconds(1000 + c.at)), &elapsed), c.admitted)
        << "start at " << c.at;
    EXPECT_EQ(elapsed, c.elapsed) << "start at " << c.at;
  }
}

// ---- the monitor process ----

class MonitorProcess : public ::testing::Test {
 protected:
  // In a plan, "|" separates the parts for successive child starts and commas separate the steps
  // within a part. The last part also serves any later starts: "exit:1" alone is expected to give
  // four starts that end alike.
  std::unique_ptr<clitest::Process> Start(const std::string& plan,
                                          std::map<std::string, std::string> env = {}) {
    // These assignments replace entries of the same name in the caller's map. The home directory
    // is where the tests then look for the starts file and the panic logs.
    env["QMFAKE_HOME"] = fs::path(home_.path()).string();
    env["QMFAKE_PLAN"] = plan;
    env["HOME"] = fs::path(home_.path()).string();
    return std::make_unique<clitest::Process>(std::vector<std::string>{"-some", "args"}, env);
  }
  // One record per child start.
  std::vector<std::map<std::string, std::string>> Starts() const {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(slurp(fs::path(home_.path()) / "starts"));
    for (std::string line; std::getline(in, line);) {
      std::map<std::string, std::string> rec;
      for (const auto& kv : Split(line, " ")) {
        auto eq = kv.find('=');
        // The value is whatever follows the first "=", possibly nothing. The tests read records
        // with operator[], so an empty value and an absent key both compare equal to "".
        rec[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      out.push_back(rec);
    }
    return out;
  }
  // Directory iteration has no fixed order, so the result suits counting the logs or reading a
  // single one, not telling several apart by position.
  std::vector<fs::path> PanicLogs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::path(home_.path())))
      if (e.path().filename().string().starts_with("panic-")) out.push_back(e.path());
    return out;
  }

  testing::TempDir home_;
};

TEST_F(MonitorProcess, ExitStatusesOfTheChild) {
  struct Case {
    std::string plan;
    int status;
    size_t starts;
    std::vector<std::string> output;
  };
  // Status 0 ends the monitor, status 3 or a crash gives a restart, and status 4 replaces the
  // monitor itself. With "exit:1" four starts are admitted within the minute and the fifth is
  // refused, which ends the monitor with status 1.
  const std::vector<Case> cases = {
      {"exit:0", 0, 1, {}},
      {"exit:3|exit:0", 0, 2, {"Quillmere exited: exit status 3"}},
      {"exit:1",
       1,
       4,
       {"Quillmere exited: exit status 1", "4 restarts in ", "; not retrying further"}},
      {"crash|exit:0",
       0,
       2,
       {"Quillmere exited: signal: segmentation fault", "Panic detected, writing to"}},
      {"exit:4|exit:0", 0, 2, {"Restarting monitor..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    // The cases share one home directory, so the records of the case before must go or the count
    // of starts would be too high. Removing a file that does not exist is not an error.
    fs::remove(fs::path(home_.path()) / "starts");
    auto m = Start(c.plan);
    EXPECT_EQ(m->Wait(), c.status);
    std::string out = m->Stdout();
    for (const auto& text : c.output) EXPECT_THAT(out, HasSubstr(text));
    EXPECT_THAT(out, HasSubstr("[monitor] "));
    EXPECT_THAT(out, Not(HasSubstr("Log output saved to file")));
    auto starts = Starts();
    ASSERT_EQ(starts.size(), c.starts) << out;
    EXPECT_EQ(starts[0]["restart"], "");
    for (size_t i = 0; i < starts.size(); i++) {
      // Every child, also that of a replacement monitor, is a child of the process the test
      // started: the replacement keeps the process ID.
      EXPECT_EQ(starts[i]["ppid"], std::to_string(m->pid()));
      if (i > 0) {
        // This also holds after "exit:4": the first child of the replacement monitor is marked as
        // a restart, just like a child started again by the same monitor.
        EXPECT_EQ(starts[i]["restart"], "yes");
      }
    }
  }
}

TEST_F(MonitorProcess, PanicLogHoldsTheFirstAndLastOutputAndTheErrorOutputAfterThePanic) {
  // The pause gives the monitor time to read all of standard output before the panic line.
  auto m = Start("out:65,sleep:300,err:panic: x,errn:3,exit:2|exit:0");
  EXPECT_EQ(m->Wait(), 0);
  auto logs = PanicLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0].filename().string(),
              ::testing::MatchesRegex(R"(panic-[0-9]{8}-[0-9]{6}\.log)"));
  std::string expected;
  for (int i = 1; i <= 10; i++) expected += "out " + std::to_string(i) + "\n";
  expected += "...\n";
  for (int i = 16; i <= 65; i++) expected += "out " + std::to_string(i) + "\n";
  std::string log = slurp(logs[0]);
  ASSERT_TRUE(log.starts_with(expected)) << log;
  std::string rest = log.substr(expected.size());
  EXPECT_THAT(rest,
              ::testing::MatchesRegex("Panic at [0-9T:+-]+Z?\npanic: x\nerr 1\nerr 2\nerr 3\n"));
  std::string out = m->Stdout();
  EXPECT_THAT(out, HasSubstr("panic: x\n"));
  // Error lines after the panic line go to the panic log alone, so the console shows "panic: x"
  // but not what followed it.
  EXPECT_THAT(out, Not(HasSubstr("err 1")));
  EXPECT_THAT(out, HasSubstr("Quillmere exited: exit status 2"));
}

TEST_F(MonitorProcess, IllegalInstructionSwitchesTheNextChildToStandardHashing) {
  // The child writes a mebibyte of error output before its exit step. That is more than a pipe
  // normally holds, so it reaches the exit only if the monitor keeps reading after the notice.
  auto m =
      Start("err:panic: fatal signal SIGILL: illegal instruction,bigerr:1048576,exit:2|exit:0");
  EXPECT_EQ(m->Wait(), 0);
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["hashing"], "");
  EXPECT_EQ(starts[1]["hashing"], "standard");
  std::string out = m->Stdout();
  EXPECT_THAT(out, HasSubstr("panic: fatal signal SIGILL"));
  EXPECT_THAT(out, HasSubstr(illegalInstructionNotice()));
  EXPECT_THAT(out, Not(HasSubstr("xxxxxxxxxx")));
  EXPECT_TRUE(PanicLogs().empty());
}

TEST_F(MonitorProcess, LogFileGetsCRLFLinesAndTheConsoleKeepsItsOwn) {
  fs::path log = fs::path(home_.path()) / "quillmere.log";
  // Old content that must be gone afterwards; the size check at the end would count it.
  clitest::WriteFile(log, "from an earlier run\n");
  auto m = Start("out:2,errn:1,partial:no line end", {{"QMFAKE_LOG", log.string()}});
  EXPECT_EQ(m->Wait(), 0);
  std::string out = m->Stdout();
  EXPECT_THAT(out, HasSubstr("Log output saved to file \"" + log.string() + "\""));
  // Standard output and error are separate pipes: only the order within each is fixed.
  EXPECT_THAT(out, ::testing::ContainsRegex("out 1\n(err 1\n)?out 2\n"));
  EXPECT_THAT(out, HasSubstr("err 1\n"));
  EXPECT_THAT(out, Not(HasSubstr("no line end")));
  // The child's lines only: the monitor's own lines stay on the console.
  std::string text = slurp(log);
  EXPECT_THAT(text, ::testing::ContainsRegex("out 1\r\n(err 1\r\n)?out 2\r\n"));
  EXPECT_THAT(text, HasSubstr("err 1\r\n"));
  // Three lines of 7 bytes make 21. Comparing sizes works whichever way the two streams
  // interleave, and rules out leftovers, the monitor's own lines and the unterminated text.
  EXPECT_EQ(text.size(), std::string("out 1\r\nout 2\r\nerr 1\r\n").size()) << text;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MonitorProcess, StopSignalIsPassedOnAndAStubbornChildIsKilled) {
  struct Case {
    std::string plan;
    bool stubborn;
  };
  for (const Case& c : {Case{"out:1,wait", false}, Case{"ignoreterm,out:1,wait", true}}) {
    SCOPED_TRACE(c.plan);
    fs::remove(fs::path(home_.path()) / "starts");
    auto m = Start(c.plan);
    // Waiting for this line makes sure that the child is up and, in the second case, has already
    // passed its "ignoreterm" step before the signal is sent.
    ASSERT_TRUE(m->WaitFor("out 1\n"));
    auto before = std::chrono::steady_clock::now();
    m->Signal(SIGTERM);
    EXPECT_EQ(m->Wait(), 0);
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_THAT(m->Stdout(), HasSubstr("Signal 15 received; exiting"));
    if (c.stubborn) {
      // A child that ignores the signal is given at least ten seconds before it is killed, so this
      // case makes the test slow by design.
      EXPECT_GE(took, 10s) << "killed before its time was up";
    } else {
      EXPECT_LT(took, 10s) << "a child that ends on the signal is not waited for";
    }
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    // Signal 0 delivers nothing and only asks whether the process exists; a nonzero result means
    // that the child is gone.
    EXPECT_NE(::kill(std::stoi(starts[0]["pid"]), 0), 0) << "the child outlived the monitor";
  }
}

TEST_F(MonitorProcess, HangUpRestartsTheChildWhateverItsExitStatus) {
  // The first child ends with status 0 on the hang-up, which alone would end the monitor.
  auto m = Start("onhup:0,out:1,wait|out:2,wait");
  ASSERT_TRUE(m->WaitFor("out 1\n"));
  m->Signal(SIGHUP);
  ASSERT_TRUE(m->WaitFor("out 2\n")) << m->Stdout();
  std::string out = m->Stdout();
  EXPECT_THAT(out, HasSubstr("Signal 1 received; restarting"));
  EXPECT_THAT(out, HasSubstr("Quillmere exited: exit status 0"));
  // The second child would wait on, so the interrupt is what ends this run, and with status 0.
  m->Signal(SIGINT);
  EXPECT_EQ(m->Wait(), 0);
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(MonitorProcess, StopSignalIsAnsweredWhileAHungUpChildStaysUp) {
  auto m = Start("ignorehup,out:1,wait");
  ASSERT_TRUE(m->WaitFor("out 1\n"));
  m->Signal(SIGHUP);
  // The hang-up must have been taken up before the terminate is sent, so that the second signal
  // arrives while the monitor is waiting for a child that will not end.
  ASSERT_TRUE(m->WaitFor("Signal 1 received; restarting"));
  m->Signal(SIGTERM);
  // The limit of 5 s is shorter than the ten seconds granted to a stubborn child: this child
  // ignores only the hang-up and should end promptly on the terminate.
  const int status = m->Wait(5s);
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  const pid_t child = std::stoi(starts[0]["pid"]);
  // The status is checked only after this clean-up, so that a child left behind is reported and
  // killed first and does not outlive the test.
  if (::kill(child, 0) == 0) {
    ADD_FAILURE() << "the child outlived the monitor";
    (void)::kill(child, SIGKILL);
  }
  EXPECT_EQ(status, 0) << m->Stdout();
  EXPECT_THAT(m->Stdout(), HasSubstr("Signal 15 received; exiting"));
}

}  // namespace
}  // namespace qm::cmd
