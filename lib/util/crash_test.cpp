/*
 * Checks the crash reports by crashing child processes and matching their standard error and the
 * signal that ended them. Each death statement installs the handler itself, so the test process
 * keeps its own signal actions.
 */
#include "util/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <stdexcept>
#include <thread>

#include "util/panic.h"

namespace qm {
namespace {

class CrashTest : public ::testing::Test {
 protected:
  // Other tests of this program start threads; fork-and-exec keeps the child clean.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The "panic:" line is the first of the report; after an empty line the backtrace follows.
constexpr const char* kBacktrace = "\n\n.*\\[0x[0-9a-f]+\\]";

TEST_F(CrashTest, FatalSignalsWritePanicLine) {
  struct Case {
    int signo;
    const char* line;
  };
  const Case cases[] = {
      {SIGILL, "panic: fatal signal SIGILL: illegal instruction"},
      {SIGSEGV, "panic: fatal signal SIGSEGV: segmentation violation"},
      {SIGBUS, "panic: fatal signal SIGBUS: bus error"},
      {SIGFPE, "panic: fatal signal SIGFPE: floating-point exception"},
      {SIGABRT, "panic: fatal signal SIGABRT: abort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The pattern's middle part admits the address that follows the description for the signals
    // other than SIGABRT. KilledBySignal also proves that the handler ends the process by the
    // signal itself, not by an exit code.
    EXPECT_EXIT(
        {
          InstallCrashHandler();
          raise(c.signo);
        },
        ::testing::KilledBySignal(c.signo), std::string("^") + c.line + "[^\n]*" + kBacktrace);
  }
}

TEST_F(CrashTest, RealFaultReportsAddress) {
  // The page is mapped but allows no access, so the write faults; volatile keeps the compiler from
  // dropping the store.
  EXPECT_EXIT(
      {
        InstallCrashHandler();
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(page) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV),
      "^panic: fatal signal SIGSEGV: segmentation violation at address 0x[0-9a-f]+\n");
}

TEST_F(CrashTest, UncaughtPanicPrintsItsMessage) {
  // An exception that leaves a thread's function goes straight to std::terminate, with no caller
  // that could catch it. The message follows "panic: " directly, without the "uncaught exception:
  // " that other types get.
  EXPECT_EXIT(
      {
        InstallCrashHandler();
        std::thread([] { Panic("bug: invariant broken"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT),
      std::string("^panic: bug: invariant broken") + kBacktrace);
}

TEST_F(CrashTest, TerminateForOtherCauses) {
  EXPECT_EXIT(
      {
        InstallCrashHandler();
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "^panic: uncaught exception: disk on fire\n");
  // With no exception in flight, the handler finds a null current_exception and writes its fixed
  // text.
  EXPECT_EXIT(
      {
        InstallCrashHandler();
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "^panic: terminate called without an active exception\n");
}

}  // namespace
}  // namespace qm
