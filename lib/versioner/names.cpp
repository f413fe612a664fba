#include "versioner/names.h"

#include <ctime>

#include "util/format.h"

namespace qm::versioner {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) v = v * 10 + (s[i] - '0');
  return v;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// True when s is one or more characters, none of them in the set.
bool NoneOf(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_of(set) == std::string_view::npos;
}

// Matches the part after a "~" against "([^~.]+)(?:\.[^.]+)?$", giving the capture.
bool MatchTail(std::string_view rest, std::string* tag) {
  size_t dot = rest.find('.');
  std::string_view head = rest.substr(0, dot);
  if (!NoneOf(head, "~.")) return false;
  if (dot != std::string_view::npos && !NoneOf(rest.substr(dot + 1), ".")) return false;
  *tag = std::string(head);
  return true;
}

}  // namespace

std::string TimeTag(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; a time before the epoch with a fraction belongs to the
  // earlier second.
  if (std::chrono::system_clock::from_time_t(secs) > t) secs--;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<TimePoint> ParseTimeTag(std::string_view tag) {
  if (tag.size() != 15 || tag[8] != '-') {
    return Unexpected(Errorf("parsing time %q: not of the form YYYYMMDD-HHMMSS", tag));
  }
  for (size_t i = 0; i < tag.size(); i++) {
    if (i != 8 && !IsDigit(tag[i])) {
      return Unexpected(Errorf("parsing time %q: not of the form YYYYMMDD-HHMMSS", tag));
    }
  }
  int year = Digits(tag, 0, 4), month = Digits(tag, 4, 2), day = Digits(tag, 6, 2);
  int hour = Digits(tag, 9, 2), minute = Digits(tag, 11, 2), second = Digits(tag, 13, 2);
  if (month < 1 || month > 12)
    return Unexpected(Errorf("parsing time %q: month out of range", tag));
  if (day < 1 || day > DaysIn(year, month)) {
    return Unexpected(Errorf("parsing time %q: day out of range", tag));
  }
  if (hour > 23 || minute > 59 || second > 59) {
    return Unexpected(Errorf("parsing time %q: time out of range", tag));
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the zone rules decide, the tag does not say
  std::time_t secs = std::mktime(&tm);
  // A time point counts nanoseconds since 1970 in 64 bits (the years 1678 to 2262); a tag
  // outside that names no time it can hold, and converting it would overflow.
  constexpr std::time_t kMaxSecs = std::chrono::system_clock::duration::max().count() /
                                       std::chrono::system_clock::duration::period::den -
                                   1;
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return Unexpected(Errorf("parsing time %q: year out of range", tag));
  }
  return std::chrono::system_clock::from_time_t(secs);
}

std::string_view Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

std::string taggedFilename(std::string_view name, std::string_view tag) {
  size_t slash = name.rfind('/');
  size_t base_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view dir = name.substr(0, base_start);
  std::string_view base = name.substr(base_start);
  std::string_view ext = Ext(base);
  std::string_view stem = base.substr(0, base.size() - ext.size());
  std::string out(dir);
  out += stem;
  out += '~';
  out += tag;
  out += ext;
  return out;
}

std::string filenameTag(std::string_view name) {
  // The pattern is ".*~([^~.]+)(?:\.[^.]+)?$" with "." not crossing a newline: the match
  // starts in the earliest line that holds a suitable "~", and the greedy ".*" takes the last
  // suitable "~" of that line.
  size_t line_start = 0;
  while (line_start <= name.size()) {
    size_t line_end = name.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = name.size();
    std::string tag;
    for (size_t i = line_end; i > line_start; i--) {
      if (name[i - 1] == '~' && MatchTail(name.substr(i), &tag)) return tag;
    }
    line_start = line_end + 1;
  }
  return {};
}

}  // namespace qm::versioner
