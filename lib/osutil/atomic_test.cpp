/*
 * The fixture tests use real files in a temporary directory and look at what is left there: the
 * target's content and mode, and any stray temporary names. Failures are injected by replacing
 * members of the process-wide table of system calls, so it must be restored before another test
 * relies on it. ReplacingWriter is tested apart from files, against an in-memory writer with a
 * byte budget.
 */
#include "osutil/atomic.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "testing/files.h"
#include "testing/tempdir.h"
#include "osutil/atomic_internal.h"
#include "util/format.h"

namespace qm::osutil {
namespace {

using qm::testing::Exists;
using qm::testing::ModeOf;
using qm::testing::ReadFile;
using qm::testing::TempDir;
using qm::testing::WriteFile;

// Sorted because readdir promises no order, which lets tests compare against a literal list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// dir + "/.quillmere.tmp." + nine digits.
bool IsTempName(const std::string& path, const std::string& dir) {
  const std::string prefix = dir + "/" + std::string(TempPrefix);
  // The length check pins the suffix to exactly nine characters; without it an empty or longer run
  // of digits would pass.
  if (path.rfind(prefix, 0) != 0 || path.size() != prefix.size() + 9) return false;
  return std::all_of(path.begin() + prefix.size(), path.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

class AtomicTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so an injected failure does not leak into the next
  // test.
  void TearDown() override { internal::CurrentAtomicOps() = internal::DefaultAtomicOps(); }
  TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  std::string target_ = tmp_.Join("config.xml");
};

TEST_F(AtomicTest, CreatesNewTargetWithModeInFull) {
  // 0707 is the telling value under a common umask of 022, which would cut it to 0705. 0444 shows
  // that a read-only mode does not stop writes through the descriptor already open.
  for (uint32_t mode : {0600u, 0644u, 0640u, 0444u, 0707u}) {
    SCOPED_TRACE(mode);
    const std::string path = tmp_.Join("f" + std::to_string(mode));
    auto w = CreateAtomic(path, mode);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_TRUE(IsTempName(w->TempPath(), tmp_.path())) << w->TempPath();
    EXPECT_FALSE(Exists(path)) << "nothing at the target before Close";
    EXPECT_EQ(w->Write("abc").first, 3u);
    EXPECT_EQ(w->Write("def").first, 3u);
    ASSERT_FALSE(w->Close());
    EXPECT_EQ(ReadFile(path), "abcdef");
    EXPECT_EQ(ModeOf(path), mode) << "mode applied regardless of the umask";
  }
  for (const auto& name : Entries(tmp_.path()))
    EXPECT_EQ(name.rfind(".quillmere", 0), std::string::npos) << name;
}

TEST_F(AtomicTest, ClosedWriterRefusesMore) {
  auto w = CreateAtomic(target_, 0600);
  ASSERT_TRUE(w);
  // Closing without a write is valid and makes an empty target; the writer then refuses both Write
  // and a second Close.
  ASSERT_FALSE(w->Close());
  auto [n, err] = w->Write("x");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err.Is(ErrClosed));
  EXPECT_EQ(err.message(), "write to closed writer");
  EXPECT_TRUE(w->Close().Is(ErrClosed));
}

TEST_F(AtomicTest, MissingDirectoryCreatesNothing) {
  // open fails with an error other than EEXIST, so CreateAtomic gives up on the first attempt
  // instead of trying more names.
  auto w = CreateAtomic(tmp_.Join("missing/config.xml"), 0600);
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsNotExist(w.error())) << w.error().message();
  EXPECT_TRUE(Entries(tmp_.path()).empty());
}

TEST_F(AtomicTest, AbandonedWriterLeavesNothing) {
  WriteFile(target_, "old");
  {
    // The inner scope ends without Close, so the destructor does the cleanup checked below.
    auto w = CreateAtomic(target_, 0600);
    ASSERT_TRUE(w);
    w->Write("new");
  }
  EXPECT_EQ(ReadFile(target_), "old");
  EXPECT_EQ(Entries(tmp_.path()), std::vector<std::string>{"config.xml"});
}

// A failure at any step leaves the old target byte for byte, and no temporary file.
TEST_F(AtomicTest, FailureAtEachStepLeavesTargetUntouched) {
  struct Step {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each replaces a
    // single member of the table.
    void (*inject)(internal::AtomicOps&);
  } steps[] = {
      {"chmod",
       [](internal::AtomicOps& o) { o.fchmod = [](int, mode_t) { return errno = EPERM, -1; }; }},
      {"write",
       [](internal::AtomicOps& o) {
         // The comma expression sets errno first and then yields -1, as a failing system call
         // would.
         o.write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; };
       }},
      {"sync", [](internal::AtomicOps& o) { o.fsync = [](int) { return errno = EIO, -1; }; }},
      {"close",
       [](internal::AtomicOps& o) {
         // The descriptor really is closed, as close(2) does even when it reports an error.
         o.close = [](int fd) {
           ::close(fd);
           // Set after the real close, which could otherwise change errno.
           return errno = EIO, -1;
         };
       }},
      {"rename",
       [](internal::AtomicOps& o) {
         o.rename = [](const char*, const char*) { return errno = EXDEV, -1; };
       }},
  };
  // The explicit length keeps the bytes after the embedded NUL; built from the bare literal, the
  // string would end after "old".
  const std::string old_content("old\0content\n", 12);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    WriteFile(target_, old_content);
    // Differs from the 0600 given to CreateAtomic, so a replaced target would show up in its mode
    // as well as its content.
    ASSERT_EQ(::chmod(target_.c_str(), 0640), 0);
    // Undoes the previous round, so exactly one step fails in each.
    internal::CurrentAtomicOps() = internal::DefaultAtomicOps();
    step.inject(internal::CurrentAtomicOps());

    // Holds the earliest error of the round: chmod fails in CreateAtomic, write in Write, and
    // sync, close and rename in Close.
    Error first;
    auto w = CreateAtomic(target_, 0600);
    if (!w) {
      first = w.error();
    } else {
      auto [n, werr] = w->Write("new content");
      (void)n;
      first = werr;
      Error cerr = w->Close();
      if (first) {
        EXPECT_TRUE(cerr.Is(first)) << "a failed write is reported again by Close";
      }
      // When Write succeeded, the failure can only have come from Close.
      first = first ? first : cerr;
      EXPECT_TRUE(w->Close().Is(first)) << "the failure stays stored";
      EXPECT_TRUE(w->Write("more").second.Is(first));
    }
    ASSERT_TRUE(first) << "the injected failure must be reported";
    // The step names double as the operation names in the error messages, so this ties the error
    // to the step that was made to fail.
    EXPECT_NE(first.message().find(step.name), std::string::npos) << first.message();
    internal::CurrentAtomicOps() = internal::DefaultAtomicOps();
    EXPECT_EQ(ReadFile(target_), old_content);
    EXPECT_EQ(ModeOf(target_), 0640u);
    EXPECT_EQ(Entries(tmp_.path()), std::vector<std::string>{"config.xml"});
  }
}

// A writer that accepts a limited number of bytes, then fails.
struct LimitedWriter : Writer {
  using Writer::Write;
  // Takes what fits and reports the short count with the error, so callers see partial progress:
  // with 1 byte of budget left, "\r\n" stores "\r" and returns 1.
  std::pair<size_t, Error> Write(std::span<const uint8_t> data) override {
    size_t n = std::min(data.size(), budget);
    out.append(reinterpret_cast<const char*>(data.data()), n);
    budget -= n;
    if (n < data.size()) return {n, Error("full")};
    return {n, Error()};
  }
  std::string out;
  size_t budget = SIZE_MAX;
};

TEST(ReplacingWriterTest, ReplacesAndCountsInputBytes) {
  struct Case {
    // count is in input bytes, not output bytes: "a\nb\n" grows to six bytes but counts 4, and
    // with an empty replacement the two dropped newlines leave 2.
    std::string to;
    std::string in;
    size_t budget;
    std::string out;
    size_t count;
    bool fails;
  } cases[] = {
      {"\r\n", "a\nb\n", SIZE_MAX, "a\r\nb\r\n", 4, false},
      {"\r\n", "no newline", SIZE_MAX, "no newline", 10, false},
      {"", "a\nb\n", SIZE_MAX, "ab", 2, false},
      {"\r\n", "\n\n", SIZE_MAX, "\r\n\r\n", 2, false},
      // The destination takes 4 bytes: "a", "\r\n" (counted as 1), "b"; then fails.
      {"\r\n", "a\nbc\n", 4, "a\r\nb", 3, true},
      // Half of the replacement written: the newline does not count.
      {"\r\n", "a\n", 2, "a\r", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in) + " budget " + std::to_string(c.budget));
    LimitedWriter dest;
    dest.budget = c.budget;
    ReplacingWriter rw(&dest, '\n', c.to);
    // The literal '\n' bytes at the very start or end of an input produce empty pieces, which the
    // destination accepts even with no budget left.
    auto [n, err] = rw.Write(c.in);
    EXPECT_EQ(dest.out, c.out);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
  }
}

}  // namespace
}  // namespace qm::osutil
