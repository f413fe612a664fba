// Ignore patterns: the ".qmignore" language and its matcher.
//
// A Matcher compiles one ignore file, with the files it includes, and answers for a path
// relative to the folder root whether it is ignored, deletable with its directory, and
// whether it was compared without regard to case. Patterns are case-sensitive unless a line
// carries "(?i)"; "\" escapes the next glob character. A file that fails to read or parse
// leaves the last good set of patterns in place and reports the error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ignore/glob.h"
#include "sync/sync.h"
#include "util/error.h"

namespace qm::ignore {

// What a match answers: a set of flags, 0 when no pattern matched.
class Result {
 public:
  static constexpr uint8_t kIgnored = 2;
  static constexpr uint8_t kDeletable = 4;
  static constexpr uint8_t kFoldCase = 8;

  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}
  constexpr uint8_t bits() const { return bits_; }

  constexpr bool IsIgnored() const { return bits_ & kIgnored; }
  // Deletable only when also ignored, so a negated "(?d)" line makes nothing deletable.
  constexpr bool IsDeletable() const { return (bits_ & kIgnored) && (bits_ & kDeletable); }
  constexpr bool IsCaseFolded() const { return bits_ & kFoldCase; }
  friend constexpr bool operator==(Result, Result) = default;

 private:
  uint8_t bits_ = 0;
};

// One compiled pattern.
struct Pattern {
  std::string pattern;  // display text, lower-cased when case-folded; "/"-anchored keeps its "/"
  Glob match;
  Result result;

  // The line rebuilt with its prefixes in the order "(?d)", "(?i)", "!".
  std::string String() const;
};

// The result cache, keyed by the path exactly as passed to Match.
class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  bool Get(const std::string& path, Clock::time_point now, Result& out);
  void Set(const std::string& path, Result r, Clock::time_point now);
  // Drops every entry whose last use lies more than max_age before now.
  void Clean(Clock::time_point now, Clock::duration max_age);
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    Result result;
    Clock::time_point access;
  };
  std::unordered_map<std::string, Entry> entries_;
};

class Matcher {
 public:
  using Clock = Cache::Clock;
  static constexpr std::chrono::hours kCacheMaxAge{2};

  // No patterns, empty hash; with with_cache a cleaner drops entries unused for two hours,
  // checking every hour, until Stop.
  explicit Matcher(bool with_cache);
  // For tests: the clock and the cleaner's period can be chosen.
  Matcher(bool with_cache, std::function<Clock::time_point()> now, Clock::duration clean_every);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Reads and parses the ignore file at path. A missing file installs no patterns; any other
  // open error (a link at path is not followed), like a parse error, keeps the installed set.
  // The error is returned either way.
  Error Load(const std::string& path);
  // Parses the input; name is the file's path, which locates includes. Installs the result
  // (and a fresh cache) when its hash differs from the installed one; on an error nothing is
  // installed and the error is returned.
  Error Parse(std::istream& in, const std::string& name);

  Result Match(std::string_view path);
  std::vector<std::string> Patterns();
  std::string Hash();
  // True once a set of patterns has been installed (possibly empty, from a missing file).
  bool Loaded();
  // Ends the cache cleaner; the matcher keeps answering. Safe to call more than once.
  void Stop();

 private:
  friend class MatcherTestPeer;
  void Install(std::vector<Pattern> patterns);
  void CleanLoop(std::stop_token stop, Clock::duration every);

  const bool with_cache_;
  std::function<Clock::time_point()> now_;

  std::unique_ptr<sync::Mutex> mut_;  // guards patterns_, matches_, cur_hash_, loaded_
  std::vector<Pattern> patterns_;
  std::unique_ptr<Cache> matches_;
  std::string cur_hash_;
  bool loaded_ = false;

  std::mutex stop_mut_;
  std::mutex wake_mut_;
  std::condition_variable_any wake_;
  std::jthread cleaner_;
};

// The MD5 of every pattern's String form followed by "\n", as 32 lower-case hex digits.
std::string HashPatterns(const std::vector<Pattern>& patterns);

// Lower-cases a UTF-8 text by Unicode simple case mapping; invalid bytes are kept.
std::string FoldCase(std::string_view s);

}  // namespace qm::ignore
