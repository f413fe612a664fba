/*
 * Writes log lines and passes them to handlers, through cheap Logger handles that share one Base.
 * Write puts header, tag and text together for the output, then gives the trimmed text to the
 * handlers of the message's level and of those below it, all under one mutex. Debug switches live
 * in the Base too, and facility handles point at them. Capture and the recorder are handlers
 * themselves; since handlers are never removed, each keeps its state in a shared pointer that the
 * handler also holds.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util/panic.h"

namespace qm::logger {

namespace {
// Indexed by LogLevel, so the order must follow the enum.
constexpr std::string_view kTags[NumLevels] = {
    "DEBUG: ", "VERBOSE: ", "INFO: ", "WARNING: ", "FATAL: "};

void WriteStdout(std::string_view line) {
  // One write per line; partial writes are finished, other errors lose the line.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view ShortFile(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}
}  // namespace

namespace detail {
// Shared by all handles of one logger. Write holds mut while Header takes writer_mut, so the order
// is mut first: code that holds writer_mut must not take mut. The prefix and flag setters take
// writer_mut alone.
struct Base {
  Output output;  // null when discarding
  Clock now;

  // The line writer guards its own prefix and flags.
  mutable std::mutex writer_mut;
  std::string prefix;
  int flags = kFlagTime;

  // Guards handlers and both maps and serialises output.
  mutable std::mutex mut;
  std::vector<MessageHandler> handlers[NumLevels];
  std::map<std::string, std::string, std::less<>> facilities;
  // Switches are never removed, so a facility logger may keep a pointer to its own.
  std::map<std::string, std::unique_ptr<std::atomic<bool>>, std::less<>> debug;

  // Call with mut held. An unknown name gets a new switch that is off; a known one keeps its
  // address, on which facility handles rely.
  std::atomic<bool>* Switch(std::string_view name) {
    auto it = debug.find(name);
    if (it == debug.end()) {
      it = debug.emplace(std::string(name), std::make_unique<std::atomic<bool>>(false)).first;
    }
    return it->second.get();
  }

  // writer_mut is held only to copy prefix and flags, so the clock and the formatting run without
  // it.
  std::string Header(const std::source_location& loc) const {
    std::string out;
    int f;
    {
      std::lock_guard lock(writer_mut);
      out = prefix;
      f = flags;
    }
    if (f & (kFlagDate | kFlagTime | kFlagMicroseconds)) {
      TimePoint t = now();
      auto secs = std::chrono::system_clock::to_time_t(t);
      std::tm tm{};
      if (f & kFlagUTC) {
        gmtime_r(&secs, &tm);
      } else {
        localtime_r(&secs, &tm);
      }
      if (f & kFlagDate) {
        out += fmt::format("{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      }
      // The microseconds flag alone also prints the time, as a fraction needs its seconds.
      if (f & (kFlagTime | kFlagMicroseconds)) {
        out += fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (f & kFlagMicroseconds) {
          auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
          // The second modulo keeps times before the epoch in range: -1 gives -1, then 999999.
          out += fmt::format(".{:06d}",
                             static_cast<int>(((us.count() % 1000000) + 1000000) % 1000000));
        }
        out += ' ';
      }
    }
    if (f & (kFlagShortFile | kFlagLongFile)) {
      std::string_view file = loc.file_name();
      if (f & kFlagShortFile) file = ShortFile(file);
      out += fmt::format("{}:{}: ", file, loc.line());
    }
    return out;
  }
};
}  // namespace detail

struct LoggerAccess {
  static Logger Make(std::shared_ptr<detail::Base> base, const std::atomic<bool>* debug) {
    return Logger(std::move(base), debug);
  }
  static detail::Base& Base(const Logger& l) { return *l.base_; }
};

void Logger::AddHandler(LogLevel level, MessageHandler handler) const {
  // The level indexes the handler array, so a wrong one must stop here.
  if (level < LevelDebug || level >= NumLevels) Panicf("bug: log level %d out of range", level);
  std::lock_guard lock(base_->mut);
  base_->handlers[level].push_back(std::move(handler));
}

void Logger::Write(LogLevel level, const std::source_location& loc, std::string text) const {
  detail::Base& b = *base_;
  std::lock_guard lock(b.mut);
  if (b.output) {
    std::string line = b.Header(loc);
    line += kTags[level];
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    b.output(line);
  }
  std::string trimmed(Trim(text));
  // A warning (3) runs the handlers registered for levels 0 to 3, the debug ones first, and each
  // is told the message's own level. This happens even when the output is null.
  for (int l = LevelDebug; l <= level; l++) {
    for (const auto& h : b.handlers[l]) h(level, trimmed);
  }
  if (level == LevelFatal) {
    // _Exit need not flush the stdio buffers, so it is done by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit: other threads may still log, so static destructors must not run under them.
    std::_Exit(1);
  }
}

std::map<std::string, std::string> Logger::Facilities() const {
  std::lock_guard lock(base_->mut);
  return {base_->facilities.begin(), base_->facilities.end()};
}

std::vector<std::string> Logger::FacilityDebugging() const {
  std::lock_guard lock(base_->mut);
  std::vector<std::string> out;
  for (const auto& [name, on] : base_->debug) {
    if (on->load()) out.push_back(name);
  }
  return out;
}

// An existing switch is reused and turned off, which also silences older handles of that name. An
// empty description leaves the name out of the list, but does not erase an earlier description.
Logger Logger::NewFacility(std::string_view name, std::string_view description) const {
  std::lock_guard lock(base_->mut);
  if (!description.empty()) base_->facilities[std::string(name)] = std::string(description);
  std::atomic<bool>* sw = base_->Switch(name);
  sw->store(false);
  return Logger(base_, sw);
}

void Logger::SetDebug(std::string_view name, bool on) const {
  std::lock_guard lock(base_->mut);
  base_->Switch(name)->store(on);
}

bool Logger::ShouldDebug(std::string_view name) const {
  std::lock_guard lock(base_->mut);
  auto it = base_->debug.find(name);
  return it != base_->debug.end() && it->second->load();
}

void Logger::SetFlags(int flags) const {
  std::lock_guard lock(base_->writer_mut);
  base_->flags = flags;
}

void Logger::SetPrefix(std::string_view prefix) const {
  std::lock_guard lock(base_->writer_mut);
  base_->prefix = std::string(prefix);
}

int Logger::Flags() const {
  std::lock_guard lock(base_->writer_mut);
  return base_->flags;
}

std::string Logger::Prefix() const {
  std::lock_guard lock(base_->writer_mut);
  return base_->prefix;
}

Logger New(Output output, Clock now) {
  auto b = std::make_shared<detail::Base>();
  b->output = std::move(output);
  // Header calls the clock without a test, so an empty one is replaced here; an empty output is
  // kept and means discard.
  b->now = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });
  return LoggerAccess::Make(std::move(b), nullptr);
}

Logger New() {
  const char* discard = std::getenv("LOGGER_DISCARD");
  if (discard != nullptr && *discard != '\0') {
    Logger l = New(Output{}, Clock{});
    l.SetFlags(0);
    return l;
  }
  return New(&WriteStdout, Clock{});
}

const Logger& DefaultLogger() {
  static const Logger l = New();
  return l;
}

bool DebugFromEnv(std::string_view name) {
  const char* v = std::getenv("VUVOZAR");
  if (v == nullptr) return false;
  std::string_view env(v);
  // "all" counts only as the whole value: with "all,db" the facility db is on, but model is not. A
  // substring is enough, so "mydb" also turns on db.
  return env == "all" || env.find(name) != std::string_view::npos;
}

Logger NewPackageFacility(std::string_view name, std::string_view description) {
  Logger l = DefaultLogger().NewFacility(name, description);
  // Must follow NewFacility, which turns the switch off.
  l.SetDebug(name, DebugFromEnv(name));
  return l;
}

namespace {
// True when every byte is printable ASCII other than the quote and the backslash, so the text
// stands for itself between quotes. Eight bytes at a time: busy log lines name plain files.
bool StandsForItself(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The high bit of a byte is set in w | (w + 1) from 0x7F up, and in (w - 0x20) & ~w below
  // 0x20; a carry or borrow between bytes starts only at a byte that is bad itself.
  auto bad = [&](uint64_t w) {
    // By single bytes: 0x7F + 1 is 0x80, with the high bit set; 0x1F - 0x20 wraps to 0xFF, and
    // ~0x1F keeps its high bit. For 'A', 0x42 and 0x21 leave it clear. The XOR turns a quote or
    // backslash into a zero byte, which hasZero finds.
    return (((w | (w + kOnes)) | ((w - kOnes * 0x20) & ~w)) & kHigh) | hasZero(w ^ (kOnes * '"')) |
           hasZero(w ^ (kOnes * '\\'));
  };
  auto word = [&](size_t at) {
    uint64_t w;
    // Copied because the text may start at any alignment. Byte order does not matter, as all bytes
    // get the same test.
    std::memcpy(&w, s.data() + at, 8);
    return w;
  };
  // With 11 bytes the loop checks 0 to 7 and the last word 3 to 10. Shorter texts go byte by byte,
  // since a word would read past their end.
  if (s.size() >= 8) {
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      if (bad(word(i)) != 0) return false;
    }
    // The last eight bytes, overlapping what was checked.
    return bad(word(s.size() - 8)) == 0;
  }
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || u == '"' || u == '\\') return false;
  }
  return true;
}
}  // namespace

std::string Quoted::String() const {
  // A peer can send names and link targets of any length: a line holds a bounded prefix and
  // the length of the whole.
  std::string_view text = text_;
  if (text.size() > kMaxQuoted) {
    // The first byte left out, which exists because the text is longer. If a three-byte character
    // starts at 1023, this byte continues it and the cut moves back to 1023. The prefix then fits
    // the limit, so the call below does not cut again.
    size_t cut = kMaxQuoted;
    // Back to the start of a character, so the prefix does not end in a broken one.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
    return Quoted(text.substr(0, cut)).String() + "... (" + std::to_string(text.size()) + " bytes)";
  }
  if (!StandsForItself(text)) return Quote(text);
  std::string out;
  const size_t n = text.size();
  out.resize_and_overwrite(n + 2, [text, n](char* p, size_t) {
    p[0] = '"';
    // An empty view may hold a null pointer, which memcpy must not get.
    if (n != 0) std::memcpy(p + 1, text.data(), n);
    p[n + 1] = '"';
    return n + 2;
  });
  return out;
}

// Owned by the capture and its handler together, so a message logged after the capture has ended
// still finds a live mutex and the cleared active flag.
struct Capture::State {
  std::mutex mut;
  bool active = true;
  std::vector<std::string> messages;
};

Capture::Capture(const Logger& l, LogLevel level) : state_(std::make_shared<State>()) {
  l.AddHandler(level, [s = state_](LogLevel, const std::string& message) {
    std::lock_guard lock(s->mut);
    if (s->active) s->messages.push_back(message);
  });
}

Capture::Capture(LogLevel level) : Capture(DefaultLogger(), level) {}

Capture::~Capture() {
  std::lock_guard lock(state_->mut);
  state_->active = false;
  state_->messages.clear();
  // The handler keeps the state alive, so the memory is given back here; clear alone would keep
  // the capacity.
  state_->messages.shrink_to_fit();
}

std::vector<std::string> Capture::Messages() const {
  std::lock_guard lock(state_->mut);
  return state_->messages;
}

std::vector<std::string> Capture::Containing(std::string_view text) const {
  std::lock_guard lock(state_->mut);
  std::vector<std::string> out;
  for (const auto& m : state_->messages) {
    if (m.find(text) != std::string::npos) out.push_back(m);
  }
  return out;
}

namespace {
class recorder final : public Recorder {
 public:
  recorder(int size, int initial, Clock now)
      : size_(size), initial_(initial), now_(std::move(now)) {
    lines_.reserve(static_cast<size_t>(size));
  }

  // With size 5 and initial 2, four messages give m1, m2, "...", m3, m4. The fifth finds the list
  // full: keep is 3, so m3 goes and m5 is added at the end.
  void Record(const std::string& message) {
    Line line{now_(), message};
    std::lock_guard lock(mut_);
    if (static_cast<int>(lines_.size()) < size_) {
      lines_.push_back(std::move(line));
      if (static_cast<int>(lines_.size()) == initial_) lines_.push_back(Line{now_(), "..."});
      return;
    }
    // Full: the first initial lines and the marker stay; the oldest line after them goes.
    size_t keep = initial_ > 0 ? static_cast<size_t>(initial_) + 1 : 0;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(keep));
    lines_.push_back(std::move(line));
  }

  // Recording starts over afterwards: the next messages become the initial lines and get a new
  // marker.
  void Clear() override {
    std::lock_guard lock(mut_);
    lines_.clear();
  }

  // Finds the first line that is late enough and returns everything from there, even a later line
  // with an earlier stamp after the clock was set back.
  std::vector<Line> Since(TimePoint t) const override {
    std::lock_guard lock(mut_);
    for (size_t i = 0; i < lines_.size(); i++) {
      if (lines_[i].When >= t)
        return {lines_.begin() + static_cast<std::ptrdiff_t>(i), lines_.end()};
    }
    return {};
  }

 private:
  const int size_;
  const int initial_;
  const Clock now_;
  mutable std::mutex mut_;
  std::vector<Line> lines_;
};
}  // namespace

std::shared_ptr<Recorder> NewRecorder(const Logger& l, LogLevel level, int size, int initial,
                                      Clock now) {
  // Three initial lines need a size of 5: the lines, the marker and one that rolls. With less,
  // Record would have no line to erase behind the marker.
  if (size < 1 || (initial > 0 && size < initial + 2)) {
    Panicf("bug: recorder of size %d cannot keep %d initial lines", size, initial);
  }
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  auto r = std::make_shared<recorder>(size, initial, std::move(now));
  // The handler shares ownership, so the recorder goes on filling after the caller drops its
  // pointer.
  l.AddHandler(level, [r](LogLevel, const std::string& message) { r->Record(message); });
  return r;
}

}  // namespace qm::logger
