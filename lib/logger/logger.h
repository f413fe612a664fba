// The process-wide logger with named debug facilities.
//
// Every package makes its facility once, at start, and logs through it:
//
//   const qm::logger::Logger& l() {
//     static const auto fl = qm::logger::NewPackageFacility("db", "The database layer");
//     return fl;
//   }
//   l().Infof("opened %q", path);
//   l().Debugln("batch of", n, "entries");   // only while the "db" switch is on
//
// The "f" forms take printf-style formats (qm::Sprintf: %q and %v work); the "ln" forms join the
// natural text of their operands with single blanks. A debug call whose switch is off formats
// nothing. Lines are "<prefix><date ><time ><file:line: ><TAG: ><text>\n"; the source location is
// the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"
#include "util/format.h"

namespace qm::logger {

enum LogLevel : int {
  LevelDebug = 0,
  LevelVerbose = 1,
  LevelInfo = 2,
  LevelWarn = 3,
  LevelFatal = 4,
  NumLevels = 5,
};

// Line flags, summed.
inline constexpr int kFlagDate = 1;
inline constexpr int kFlagTime = 2;
inline constexpr int kFlagMicroseconds = 4;
inline constexpr int kFlagLongFile = 8;
inline constexpr int kFlagShortFile = 16;
inline constexpr int kFlagUTC = 32;

// Receives every message of its level and above: the message's own level and its text without
// prefix, stamp, location or tag, trimmed of white space. Runs under the logger's mutex and must
// not log through the same logger.
using MessageHandler = std::function<void(LogLevel level, const std::string& message)>;

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

namespace detail {
struct Base;

// A format text together with the location of the code that passed it.
struct FormatLoc {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> FormatLoc(
      const S& s, std::source_location where = std::source_location::current())
      : text(s), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

// The first operand of an "ln" call with the caller's location; it is turned into text only
// when the message is admitted.
struct FirstOperand {
  template <typename T>
  FirstOperand(const T& v, std::source_location where = std::source_location::current())
      : ptr(&v), render(&Render<T>), loc(where) {}
  template <typename T>
  static std::string Render(const void* p) {
    return qm::detail::MakeArg(*static_cast<const T*>(p)).text;
  }
  const void* ptr;
  std::string (*render)(const void*);
  std::source_location loc;
};

template <typename... Args>
std::string Println(const FirstOperand& first, const Args&... rest) {
  std::string out = first.render(first.ptr);
  ((out += ' ', out += qm::detail::MakeArg(rest).text), ...);
  out += '\n';
  return out;
}
}  // namespace detail

// A base logger or a facility logger: a cheap handle; copies share the same base logger.
// Operations other than Debugf/Debugln act on the shared base logger.
class Logger {
 public:
  // Appends a handler for messages of level and above. level must be one of the five.
  void AddHandler(LogLevel level, MessageHandler handler) const;

  template <typename... Args>
  void Debugf(detail::FormatLoc format, const Args&... args) const {
    if (DebugOff()) return;
    Write(LevelDebug, format.loc, Sprintf(format.text, args...));
  }
  template <typename... Args>
  void Debugln(detail::FirstOperand first, const Args&... rest) const {
    if (DebugOff()) return;
    Write(LevelDebug, first.loc, detail::Println(first, rest...));
  }
  void Debugln(std::source_location loc = std::source_location::current()) const {
    if (DebugOff()) return;
    Write(LevelDebug, loc, "\n");
  }

  template <typename... Args>
  void Verbosef(detail::FormatLoc format, const Args&... args) const {
    Write(LevelVerbose, format.loc, Sprintf(format.text, args...));
  }
  template <typename... Args>
  void Verboseln(detail::FirstOperand first, const Args&... rest) const {
    Write(LevelVerbose, first.loc, detail::Println(first, rest...));
  }
  template <typename... Args>
  void Infof(detail::FormatLoc format, const Args&... args) const {
    Write(LevelInfo, format.loc, Sprintf(format.text, args...));
  }
  template <typename... Args>
  void Infoln(detail::FirstOperand first, const Args&... rest) const {
    Write(LevelInfo, first.loc, detail::Println(first, rest...));
  }
  template <typename... Args>
  void Warnf(detail::FormatLoc format, const Args&... args) const {
    Write(LevelWarn, format.loc, Sprintf(format.text, args...));
  }
  template <typename... Args>
  void Warnln(detail::FirstOperand first, const Args&... rest) const {
    Write(LevelWarn, first.loc, detail::Println(first, rest...));
  }
  // Writes the line, runs every handler and ends the process with exit status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(detail::FormatLoc format, const Args&... args) const {
    Write(LevelFatal, format.loc, Sprintf(format.text, args...));
    std::abort();  // not reached: Write ends the process for fatal messages
  }
  template <typename... Args>
  [[noreturn]] void Fatalln(detail::FirstOperand first, const Args&... rest) const {
    Write(LevelFatal, first.loc, detail::Println(first, rest...));
    std::abort();
  }

  // Whether this logger's debug lines are written: for a line whose operands take work to make.
  bool DebugOn() const { return !DebugOff(); }

  // Facility names with a non-empty description.
  std::map<std::string, std::string> Facilities() const;
  // Names whose debug switch is on, sorted.
  std::vector<std::string> FacilityDebugging() const;
  // Registers (or re-registers, switching it off) a facility on the base logger.
  Logger NewFacility(std::string_view name, std::string_view description) const;
  // Sets the switch of any name, registered or not.
  void SetDebug(std::string_view name, bool on) const;
  // The switch of name; false when it has none.
  bool ShouldDebug(std::string_view name) const;
  void SetFlags(int flags) const;
  void SetPrefix(std::string_view prefix) const;
  int Flags() const;
  std::string Prefix() const;

  // Writes one message of level with the given source location. For LevelFatal it does not
  // return. The text is written as is; a newline is added when it lacks one.
  void Write(LogLevel level, const std::source_location& loc, std::string text) const;

 private:
  friend struct LoggerAccess;
  Logger(std::shared_ptr<detail::Base> base, const std::atomic<bool>* debug)
      : base_(std::move(base)), debug_(debug) {}
  bool DebugOff() const { return debug_ != nullptr && !debug_->load(std::memory_order_relaxed); }

  std::shared_ptr<detail::Base> base_;
  // The facility's switch (owned by the base logger, stable for its life); null for the base
  // logger, whose debug messages are always written.
  const std::atomic<bool>* debug_ = nullptr;
};

// Outside text (peer names, close reasons, file names, header values, answers of other hosts)
// as one quoted token with escapes, so that no newline, carriage return, escape sequence or
// invalid UTF-8 in it can start or forge a line of its own:
//
//   l().Infoln("Resurrecting directory", logger::Quoted(path));
//   l().Infof("Connection to %s closed: %s", device, logger::Quoted(err));
//
// It renders only when the message is admitted, so a switched-off debug line costs nothing, and a
// plain printable ASCII text costs one copy. It refers to its text: use it within the logging
// call. With %s or %v, not %q (which would quote twice).
class Quoted {
 public:
  // Bytes of a text written at most; a longer one is cut there and followed by its length.
  static constexpr size_t kMaxQuoted = 1024;

  explicit Quoted(std::string_view text) : text_(text) {}
  explicit Quoted(const Error& err) : text_(err.message()) {}
  std::string String() const;

 private:
  std::string_view text_;
};

// Collects the messages (as handlers see them: trimmed, without prefix or tag) of a logger at
// level and above while it lives; for tests. The logger keeps a small inert handler after the
// capture ends.
class Capture {
 public:
  explicit Capture(const Logger& l, LogLevel level = LevelDebug);
  // On the process-wide logger.
  explicit Capture(LogLevel level = LevelDebug);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> Messages() const;
  // The messages that contain text.
  std::vector<std::string> Containing(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Where a base logger writes; the default writes each line with one write(2) to standard output.
using Output = std::function<void(std::string_view line)>;

// A base logger on standard output with flags 2 and an empty prefix; with LOGGER_DISCARD
// non-empty it writes nothing (flags 0) but its handlers still run.
Logger New();
// A base logger with its own output and clock (tests, the monitor's copies). Flags 2.
Logger New(Output output, Clock now);

// The process-wide logger, made on first use.
const Logger& DefaultLogger();

// True when VUVOZAR contains name as a substring or equals "all".
bool DebugFromEnv(std::string_view name);
// NewFacility on DefaultLogger followed by SetDebug(name, DebugFromEnv(name)): what every
// package but "sha256" does at start.
Logger NewPackageFacility(std::string_view name, std::string_view description);

// One recorded message.
struct Line {
  TimePoint When;
  std::string Message;
};

// Keeps recent messages for the REST API.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Clear() = 0;
  // Copies of the lines from the first one not before t, oldest first; the zero time gives all.
  virtual std::vector<Line> Since(TimePoint t) const = 0;
};

// A recorder of size lines fed by l's handlers at level and above. With initial > 0 the first
// initial lines stay, followed by a "..." marker, and the rest roll. Needs size >= 1 when
// initial <= 0 and size >= initial + 2 otherwise. now defaults to the system clock.
std::shared_ptr<Recorder> NewRecorder(const Logger& l, LogLevel level, int size, int initial,
                                      Clock now = {});

}  // namespace qm::logger
