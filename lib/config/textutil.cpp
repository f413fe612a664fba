/*
 * Converts between file text and values: it escapes, checks and resolves XML characters, and
 * parses and prints scalars. Escaping and checking share one strict UTF-8 decoder and one test for
 * the characters XML allows, and numeric references are held to that same test when they are
 * resolved. The scalar parsers trim first, and they write to their output only when they succeed,
 * so a caller's value survives an error.
 */
#include "config/textutil.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "util/format.h"
#include "util/utils.h"

namespace qm::config::detail {
namespace {

// Lies above the last code point, 0x10FFFF, so no decoded character can equal it.
constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. An invalid,
// overlong or surrogate sequence gives kBad and advances by one byte.
char32_t DecodeRune(std::string_view s, size_t& i) {
  // Made unsigned so that a byte from 0x80 up is not taken for ASCII below. The caller must keep i
  // inside s.
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    i++;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The high bits of the first byte give the length, and min is the smallest code point that needs
  // that length. For E2 82 AC, len is 3 and cp starts as 2; the next two bytes add six bits each,
  // which gives 0x20AC.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    i++;
    return kBad;
  }
  if (i + len > s.size()) {
    i++;
    return kBad;
  }
  for (int k = 1; k < len; k++) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      i++;
      return kBad;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  // C0 80 would decode to 0, below its min of 0x80, so the overlong form is refused here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i++;
    return kBad;
  }
  i += len;
  return cp;
}

// Tab, line feed and carriage return are the only characters below 0x20 that pass. Surrogates,
// U+FFFE and U+FFFF fail, and so does kBad.
bool IsXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Returns a view into s, so it lives only as long as the caller's text. Text of nothing but white
// space gives an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

Error Syntax(std::string_view text) { return Errorf("parsing %q: invalid syntax", text); }

}  // namespace

void AppendXMLEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const char32_t r = DecodeRune(s, i);
    switch (r) {
      case '"':
        out += "&#34;";
        // Continues the while loop, which skips the raw copy below the switch.
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      // White space is written as references because an XML parser turns literal tabs and line
      // breaks in attribute values into spaces, and a bare carriage return into a line feed.
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    // A bad sequence advances by one byte, so each of its bytes can get its own U+FFFD: a
    // truncated E2 82 at the end of s gives two.
    if (r == kBad || !IsXMLChar(r)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
}

Error CheckXMLChars(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Kept before decoding, because DecodeRune moves i even when it fails; the error names the
    // byte where the sequence begins.
    const size_t at = i;
    const char32_t r = DecodeRune(s, i);
    if (r == kBad) return Errorf("invalid UTF-8 at byte %d", static_cast<int64_t>(at));
    if (!IsXMLChar(r)) {
      return Errorf("illegal character code U+%04X at byte %d", static_cast<uint32_t>(r),
                    static_cast<int64_t>(at));
    }
  }
  return {};
}

namespace {

// The character of a reference's name ("amp", "#38", "#x26"), or kBad.
char32_t ReferencedChar(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  // The size test guarantees that digits[0] exists below.
  if (name.size() < 2 || name[0] != '#') return kBad;
  std::string_view digits = name.substr(1);
  int base = 10;
  // Only a lower-case "x" selects hexadecimal: "#x26" leaves "26" in base 16, which is 38, the
  // "&".
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kBad;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The whole text must be used up, so "#38z" is refused. An overflow sets ec, and a sign is not
  // accepted for an unsigned value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kBad;
  if (!IsXMLChar(v)) return kBad;
  return v;
}

}  // namespace

Result<std::string> DecodeXMLText(std::string_view raw, bool attribute) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const size_t amp = raw.find_first_of(attribute ? "&<" : "&", i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    if (raw[amp] == '<') return Unexpected(Error("unescaped < inside an attribute value"));
    const size_t semi = raw.find(';', amp + 1);
    // Names and numbers of valid references are short; a far ";" belongs to other text.
    if (semi == std::string_view::npos || semi - amp > 32) {
      return Unexpected(
          Errorf("invalid character entity %s (no semicolon)",
                 std::string(raw.substr(amp, std::min<size_t>(12, raw.size() - amp)))));
    }
    // ref keeps "&" and ";" for the error message; ReferencedChar gets only the name between them.
    const std::string_view ref = raw.substr(amp, semi - amp + 1);
    const char32_t r = ReferencedChar(ref.substr(1, ref.size() - 2));
    if (r == kBad) return Unexpected(Errorf("invalid character entity %s", std::string(ref)));
    AppendUTF8(out, r);
    // Resumes behind the ";", so a resolved character is never scanned again: "&amp;lt;" gives the
    // text "&lt;", not "<".
    i = semi + 1;
  }
  return out;
}

namespace {
// The text handed to from_chars: t without one leading "+". A sign after an explicit "+"
// ("+-1", "++1") is not a number.
bool NumberText(std::string_view t, std::string_view& digits) {
  // t must not be empty; both callers return early for empty text. from_chars accepts "-" but no
  // "+", which is why the "+" is removed here.
  digits = t;
  if (digits.front() == '+') digits.remove_prefix(1);
  // Equal sizes mean no "+" was removed, so "-1" passes and from_chars judges the rest.
  return digits.size() == t.size() ||
         !(digits.empty() || digits.front() == '+' || digits.front() == '-');
}
}  // namespace

Error ParseInt(std::string_view text, int& out) {
  std::string_view t = Trim(text);
  if (t.empty()) {
    out = 0;
    return {};
  }
  std::string_view digits;
  if (!NumberText(t, digits)) return Syntax(text);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Errorf("parsing %q: value out of range", text);
  if (ec != std::errc() || end != digits.data() + digits.size()) return Syntax(text);
  // Where int has 32 bits, 3000000000 fits v but not out and is caught here; a number too large
  // even for v was reported above.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Errorf("parsing %q: value out of range", text);
  }
  out = static_cast<int>(v);
  return {};
}

Error ParseBool(std::string_view text, bool& out) {
  std::string_view t = Trim(text);
  if (t.empty()) {
    out = false;
    return {};
  }
  // Only these spellings count, so a mixed form such as "tRUE" is a syntax error.
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    out = true;
    return {};
  }
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    out = false;
    return {};
  }
  return Syntax(text);
}

Error ParseFloat(std::string_view text, double& out) {
  std::string_view t = Trim(text);
  if (t.empty()) {
    out = 0;
    return {};
  }
  std::string_view digits;
  if (!NumberText(t, digits)) return Syntax(text);
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Errorf("parsing %q: value out of range", text);
  if (ec != std::errc() || end != digits.data() + digits.size()) return Syntax(text);
  // Infinities and NaN have no JSON form and compare unequal to themselves.
  if (!std::isfinite(v)) return Syntax(text);
  out = v;
  return {};
}

std::string FormatFloat(double v) {
  char buf[64];
  // 64 characters hold the shortest form of any double, so the "0" below is only a fallback.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, without regard to the locale; bytes of non-ASCII characters must
    // match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace qm::config::detail
