// The monitor: the process the user starts runs this same executable again as the daemon,
// copies the daemon's output to the console and the log file, keeps a panic log when the
// daemon crashes and starts it again unless it asked to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "logger/logger.h"
#include "osutil/atomic.h"
#include "quillmere.h"
#include "sync/sync.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/unique_fd.h"

namespace qm::cmd {

// Where crash reports and the illegal-instruction notice send the user.
extern const std::string kIssueTrackerURL;

// Runs the monitor until it decides to end and returns the process's exit status: 0 after a
// clean daemon exit, an interrupt or terminate, or a replacement monitor that did not start;
// 1 when the daemon was started too often in a short time. Fatal set-up failures end the
// process with status 1 themselves. After the daemon reported an upgrade (status 4) the
// process becomes a fresh monitor in place and this does not return.
int monitorMain(const RuntimeOptions& options);

// The log file writer: the file is opened at the first write (truncated the first time,
// appended to afterwards, created with mode 0600), closed closeDelay after the last write,
// and closed at the latest about closeDelay after it has been open for maxOpenTime, however
// busy it is. The next write opens it again; a failed open is retried at the next write.
class AutoclosedFile final : public osutil::Writer {
 public:
  AutoclosedFile(std::string name, Clock::Duration closeDelay, Clock::Duration maxOpenTime,
                 Clock& clock = SystemClock());
  ~AutoclosedFile() override;
  AutoclosedFile(const AutoclosedFile&) = delete;
  AutoclosedFile& operator=(const AutoclosedFile&) = delete;

  using Writer::Write;
  std::pair<size_t, Error> Write(std::span<const uint8_t> data) override EXCLUDES(*mut_);
  // Stops the closer and closes the file if open; the close error is returned. Writes after
  // it reopen the file but nothing closes it again until destruction.
  Error Close() EXCLUDES(*mut_);
  // Whether the file is open at the moment.
  bool IsOpen() const EXCLUDES(*mut_);

 private:
  Error ensureOpen() REQUIRES(*mut_);
  void closerLoop();

  const std::string name_;
  const Clock::Duration closeDelay_;
  const Clock::Duration maxOpenTime_;
  Clock& clock_;
  const std::unique_ptr<sync::Mutex> mut_;
  util::UniqueFd fd_ GUARDED_BY(*mut_);
  bool everOpened_ GUARDED_BY(*mut_) = false;
  Clock::TimePoint opened_ GUARDED_BY(*mut_){};
  // Reset under mut_; read by the closer thread (its channel is safe to share).
  Timer closeTimer_;
  Chan<std::monostate> closed_;
  bool closeCalled_ = false;
  std::jthread closer_;
};

// The two stream copiers of one monitor and the state they share: the first 10 and the most
// recent 50 lines of the daemon's standard output, which go into a panic log.
class OutputCopier {
 public:
  // panicPath names a new panic log; log receives the monitor's own warnings.
  OutputCopier(std::function<std::string()> panicPath, logger::Logger log);

  // Forgets the lines of the previous child.
  void Reset() EXCLUDES(*stdoutMut_);
  // Copies the child's standard output line by line to dst until the end of the stream; an
  // unterminated last line is dropped.
  void CopyStdout(int fd, osutil::Writer& dst) EXCLUDES(*stdoutMut_);
  // Copies the child's standard error line by line to dst, watching for crashes: a line
  // starting "panic:" or "fatal error:" opens a panic log that gets that line and every later
  // one (which then no longer reach dst); a line containing "SIGILL" gives a notice, after
  // which the rest of the stream is read and dropped.
  void CopyStderr(int fd, osutil::Writer& dst) EXCLUDES(*stdoutMut_);
  // True once a child's error output told of an illegal instruction; cleared by the call.
  bool TakeIllegalInstruction() { return illegalInstruction_.exchange(false); }

  std::vector<std::string> FirstLines() const EXCLUDES(*stdoutMut_);
  std::vector<std::string> LastLines() const EXCLUDES(*stdoutMut_);

  static constexpr size_t kFirstLines = 10;
  static constexpr size_t kLastLines = 50;

 private:
  const std::function<std::string()> panicPath_;
  const logger::Logger log_;
  const std::unique_ptr<sync::Mutex> stdoutMut_;
  std::vector<std::string> stdoutFirstLines_ GUARDED_BY(*stdoutMut_);
  std::deque<std::string> stdoutLastLines_ GUARDED_BY(*stdoutMut_);
  std::atomic<bool> illegalInstruction_{false};
};

// The copiers' destination: the console descriptor, then (when logFile is given) the log file
// with every "\n" written as "\r\n". A write ends at the first target that fails; each
// block reaches both whole.
std::unique_ptr<osutil::Writer> newDestination(int consoleFd, osutil::Writer* logFile);

// The boxed notice logged after an illegal-instruction crash (starts with an empty line).
std::string illegalInstructionNotice();

// The start times of the most recent child starts, oldest first: a fifth start within the
// window of the four before it is refused.
class RestartHistory {
 public:
  static constexpr size_t kStarts = 4;
  static constexpr std::chrono::seconds kWindow{60};
  // Records a start at now and returns true, or returns false with the time since the oldest
  // of the kept starts when that lies inside the window.
  bool Admit(Clock::TimePoint now, Clock::Duration* elapsed);

 private:
  std::optional<Clock::TimePoint> starts_[kStarts];
};

}  // namespace qm::cmd
