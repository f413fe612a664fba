/*
 * Turns values into text and takes text apart: durations, quoted strings, hexadecimal, splitting
 * and trimming, and a printf-style formatter over arguments tagged with their kind. Quoting and
 * precision both step through text with DecodeRune, whose result of 0 tells them to treat one byte
 * by itself. SprintfImpl scans the format once and consumes the arguments in order. Directives it
 * cannot honour leave a "%!" marker in the output, so a bad format still yields text.
 */
#include "util/format.h"

#include "util/utils.h"

#include <fmt/printf.h>
#include <utf8proc.h>

#include <cstring>

namespace qm {

namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped ("1.5", "2").
std::string FracAndInt(uint64_t v, int prec, uint64_t* rest) {
  // Digits come off the right end and are put in front. With v = 1500000 and prec = 6, five zeros
  // are dropped, the 5 gives ".5", and 1 is left for rest.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Once a nonzero digit is seen, later zeros count: 1050 with prec 3 gives ".05" and rest 1.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  *rest = v;
  return frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the lowest int64 value would overflow. Adding 1 before the negation and again after
  // the conversion to unsigned gives the right magnitude for it too.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, chosen so that the whole part is at least 1: 1500000
  // ns becomes "1.5ms".
  if (u < 1000000000ULL) {
    int prec = 0;
    const char* unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = FracAndInt(u, prec, &rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t secs;
    // The text is built from the right. For 3661500000000 ns, secs is 3661 and frac ".5", giving
    // "1.5s", then "1m1.5s", then "1h1m1.5s".
    std::string frac = FracAndInt(u, 9, &secs);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      // Hours are the largest unit and are not reduced: 90000 seconds give "25h0m0s".
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  // The caller must have checked that i is inside s. When 0 is returned, the value in r must not
  // be used.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t len;
  char32_t min;
  // The lead byte tells the length and holds the top bits of the code point. min is the smallest
  // code point that needs this length.
  if ((c & 0xE0) == 0xC0) {
    len = 2, *r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, *r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, *r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
  // within s.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    *r = (*r << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the last code point. The bytes C0 80, for
  // instance, decode to 0, which is below the minimum of 0x80 for two bytes.
  if (*r < min || *r > 0x10FFFF || (*r >= 0xD800 && *r <= 0xDFFF)) return 0;
  return len;
}

// Letters, marks, numbers, punctuation and symbols print as themselves; so does the blank.
bool Printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // This relies on the order of the utf8proc categories: letters to symbols form one run, with
  // unassigned before it and separators, controls and private use after it.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void AppendEscaped(std::string& out, char32_t r, char quote) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the quote that surrounds the text is escaped, so an apostrophe stays raw in Quote and a
  // double quote stays raw in QuoteRune.
  if (r == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  // The controls with a short form have returned by now; the rest use two hex digits, such as
  // "\x01".
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (!Printable(r)) {
    // Controls, format characters (such as bidirectional overrides), spaces other than the
    // blank, separators, private-use and unassigned code points: nothing that could hide or
    // rearrange text passes raw.
    if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  } else {
    AppendUTF8(out, r);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // An invalid byte is shown by its value, and decoding resumes at the very next byte, so
      // valid text after it is kept. A valid U+00FF prints as the letter, while a stray byte FF
      // prints as "\xff".
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    AppendEscaped(out, r, '"');
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  // A value that is no code point stands for the replacement character.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendEscaped(out, r, '\'');
  out += '\'';
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high half goes first: 0xA5 gives "a5".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator is found at every position without moving start, so the loop below would
  // never end. The text is split into single bytes here, not characters.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // What follows the last separator is added even when empty: "a," gives "a" and "", and an
      // empty text gives one empty piece.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    // Separators go only between parts, so joining the pieces from Split with the same separator
    // restores the text.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // The set is fixed and does not depend on the locale. The result is a view into the caller's
  // text and must not outlive it.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change. The bytes of multi-byte UTF-8 characters are all 0x80 or above
    // and stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

namespace detail {

namespace {

std::string Pad(std::string s, int width, bool left) {
  // Width counts characters, not bytes: count UTF-8 lead bytes.
  int chars = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so "µs" has three bytes but
  // counts as 2.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  // This also covers an unset width of -1.
  if (width <= chars) return s;
  std::string pad(static_cast<size_t>(width - chars), ' ');
  return left ? s + pad : pad + s;
}

}  // namespace

// The first n characters of s (all of it for n < 0); a byte that is not UTF-8 counts as one, so
// a precision never cuts a character in two.
std::string_view FirstRunes(std::string_view s, int n) {
  if (n < 0) return s;
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); k++) {
    char32_t r;
    size_t len = DecodeRune(s, i, &r);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

// The limit bounds the padding a format can ask for; widths and precisions that reach it are
// refused.
constexpr int kMaxWidth = 1000000;

// A signed number in base 16 or 8 as a sign and the magnitude ("-ff"), with printf's flags:
// "-" pads on the right, "0" pads the digits with zeros (the sign counts towards the width), a
// precision gives the least number of digits, "#" adds "0x", "0X" or a leading "0".
std::string SignedInBase(int64_t v, char verb, const std::string& flags, int width, int prec) {
  auto has = [&](char f) { return flags.find(f) != std::string::npos; };
  const bool negative = v < 0;
  // Subtracting in unsigned arithmetic gives the magnitude even for the lowest int64 value, where
  // -v would overflow.
  uint64_t mag = negative ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits;
  const unsigned base = verb == 'o' ? 8 : 16;
  const char* set = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // The body runs at least once, so that zero yields the digit "0".
  do {
    digits.insert(digits.begin(), set[mag % base]);
    mag /= base;
  } while (mag != 0);
  std::string sign = negative ? "-" : has('+') ? "+" : has(' ') ? " " : "";
  int min_digits = prec;
  // As in printf, the "0" flag has no effect with a precision or with "-". For -255 as "%06x" the
  // sign takes one column, min_digits is 5, and the result is "-000ff".
  if (prec < 0 && has('0') && !has('-') && width > 0) {
    min_digits = width - static_cast<int>(sign.size());
  }
  if (min_digits > static_cast<int>(digits.size())) {
    digits.insert(0, static_cast<size_t>(min_digits) - digits.size(), '0');
  }
  if (has('#')) {
    if (verb == 'o') {
      // The zeros added for a precision or width may already supply the leading "0", which is then
      // not doubled.
      if (digits[0] != '0') digits.insert(digits.begin(), '0');
    } else {
      digits.insert(0, verb == 'X' ? "0X" : "0x");
    }
  }
  return Pad(sign + digits, width, has('-'));
}

// fmt refuses some flag and verb combinations that printf accepts; those print as a marker.
template <typename T>
std::string Numeric(const std::string& directive, char verb, T value) {
  try {
    return fmt::sprintf(directive, value);
  } catch (const fmt::format_error&) {
    return fmt::format("%!{}(BADFORMAT)", verb);
  }
}

std::string SprintfImpl(std::string_view format, std::span<const PrintfArg> args) {
  std::string out;
  // Index of the next unread argument. A "*" consumes one as well, so its number must come before
  // the value it applies to.
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t start = i++;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    std::string flags;
    while (i < format.size() && std::strchr("-+# 0", format[i]) != nullptr) flags += format[i++];
    int width = -1, prec = -1;
    // Reads either digits or a "*" at i. If neither is there, the target keeps the value set
    // before the call.
    auto number = [&](int* into) {
      if (i < format.size() && format[i] == '*') {
        i++;
        if (next < args.size()) *into = static_cast<int>(args[next].kind == PrintfArg::kUnsigned ? args[next].u : args[next].i);
        // Advances even when no argument is left, so that the verb is then reported as missing its
        // value.
        next++;
        return;
      }
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        *into = 0;
        // Growth stops once the limit is reached, so the value stays below ten times kMaxWidth and
        // cannot overflow, while i still passes all the digits.
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          // Absurd widths are refused rather than allocated.
          if (*into < kMaxWidth) *into = *into * 10 + (format[i] - '0');
          i++;
        }
      }
    };
    number(&width);
    if (i < format.size() && format[i] == '.') {
      i++;
      // A point without digits means precision 0, so "%.s" prints none of the text.
      prec = 0;
      number(&prec);
    }
    // An argument given for "*" can be negative or huge. After the marker the value is still
    // printed, without width or precision. Exactly -1 counts as unset.
    if (width >= kMaxWidth || prec >= kMaxWidth || width < -1 || prec < -1) {
      out += "%!(BADWIDTH)";
      width = -1;
      prec = -1;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    // The argument is consumed even if the verb does not suit it, which keeps later verbs lined up
    // with their arguments.
    const PrintfArg& a = args[next++];
    bool left = flags.find('-') != std::string::npos;
    (void)start;
    // Rebuilt from the parsed parts, so "*" widths are already resolved.
    std::string directive = "%" + flags;
    if (width >= 0) directive += std::to_string(width);
    if (prec >= 0) {
      directive += '.';  // appended separately: "." + std::string trips a false -Wrestrict in g++ 12
      directive += std::to_string(prec);
    }
    switch (verb) {
      case 'v':
      case 's':
        // The "{}" form gives the shortest text that reads back as the same number; a precision is
        // not applied here.
        if (a.kind == PrintfArg::kFloat && verb == 'v') {
          out += Pad(fmt::format("{}", a.f), width, left);
        } else {
          out += Pad(std::string(FirstRunes(a.text, prec)), width, left);
        }
        break;
      case 'q':
        if (a.kind == PrintfArg::kSigned || a.kind == PrintfArg::kUnsigned) {
          // An integer is quoted as a character: 65 gives 'A'.
          out += Pad(QuoteRune(static_cast<char32_t>(a.kind == PrintfArg::kSigned ? a.i : a.u)), width, left);
        } else {
          // The precision is applied before quoting, so quotes and escapes do not count: "%.2q" of
          // abc gives "ab" inside its quotes.
          out += Pad(Quote(FirstRunes(a.text, prec)), width, left);
        }
        break;
      case 't':
        out += Pad(a.text, width, left);
        break;
      case 'p':
        // A pointer's natural form is already its address in hexadecimal with "0x".
        if (a.kind == PrintfArg::kOther && a.text.starts_with("0x")) {
          out += Pad(a.text, width, left);
        } else {
          out += fmt::format("%!p({})", a.text);
        }
        break;
      case 'd':
      case 'x':
      case 'X':
      case 'o':
      case 'c':
        // Negative numbers print as sign and magnitude here, so -255 as "%x" gives "-ff" and not
        // the two's complement digits of C's printf.
        if (a.kind == PrintfArg::kSigned && verb != 'd' && verb != 'c') {
          out += SignedInBase(a.i, verb, flags, width, prec);
        } else if (a.kind == PrintfArg::kSigned) {
          // The "ll" length matches the cast to long long, while "c" is passed without a length.
          out += Numeric(directive + (verb == 'c' ? "c" : std::string("ll") + verb), verb, static_cast<long long>(a.i));
        } else if (a.kind == PrintfArg::kUnsigned || a.kind == PrintfArg::kBool) {
          out += Numeric(directive + (verb == 'c' ? "c" : std::string("ll") + verb), verb, static_cast<unsigned long long>(a.u));
        } else if (a.kind == PrintfArg::kText && (verb == 'x' || verb == 'X')) {
          // Text prints as the hex of its bytes: "hi" gives "6869". The width counts those digits,
          // and the precision is not applied.
          std::string hex = HexEncode({reinterpret_cast<const uint8_t*>(a.text.data()), a.text.size()});
          out += Pad(verb == 'X' ? ToUpper(hex) : hex, width, left);
        } else {
          out += fmt::format("%!{}({})", verb, a.text);
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        // Integers are accepted for the floating verbs; beyond 2^53 the conversion to double may
        // round them.
        double v = a.kind == PrintfArg::kFloat      ? a.f
                   : a.kind == PrintfArg::kSigned   ? static_cast<double>(a.i)
                   : a.kind == PrintfArg::kUnsigned ? static_cast<double>(a.u)
                                                    : 0.0;
        out += Numeric(directive + verb, verb, v);
        break;
      }
      default:
        out += fmt::format("%!{}({})", verb, a.text);
    }
  }
  // Arguments left over are listed by their text. next can exceed the count after a "*" without an
  // argument, so the test is for less than and not for inequality.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); k++) {
      if (k > next) out += ", ";
      out += args[k].text;
    }
    out += ")";
  }
  return out;
}

}  // namespace detail

}  // namespace qm
