// The text forms that log lines, errors and the REST API share.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace qm {

// A duration in the compact unit form: "0s", "500µs", "100ms", "1.5s", "2m0s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);
template <typename Rep, typename Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// A text in double quotes with backslash escapes (\n, \t, \", \\, \xNN for bytes that are not
// valid UTF-8 and for control characters, \u00NN for C1 controls); printable Unicode kept.
std::string Quote(std::string_view s);
// A single character in single quotes with the same escapes ('a', '\n').
std::string QuoteRune(char32_t r);

// A list in square brackets with its elements separated by blanks: "[a b c]".
template <typename Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// Formats a printf-style text; beyond fmt::sprintf it understands %q (quoted text) and %v
// (the natural text form). Operands are used in order.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args);

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::span<const uint8_t> bytes);

// Splits at every occurrence of sep ("" splits into single bytes); like the common "split".
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

namespace detail {
// One operand of Sprintf, kept in the kinds that printf verbs tell apart.
struct PrintfArg {
  enum Kind { kSigned, kUnsigned, kFloat, kText, kBool, kOther } kind = kOther;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;  // the text itself (kText) or the natural form (every kind)
};

template <typename T>
PrintfArg MakeArg(const T& v) {
  PrintfArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = PrintfArg::kBool;
    a.u = v;
    a.text = v ? "true" : "false";
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = PrintfArg::kSigned;
    a.i = static_cast<int64_t>(v);
    a.text = std::to_string(a.i);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = PrintfArg::kSigned;
    a.i = v;
    a.text = std::to_string(a.i);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = PrintfArg::kUnsigned;
    a.u = v;
    a.text = std::to_string(a.u);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = PrintfArg::kFloat;
    a.f = v;
    a.text = fmt::format("{}", v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = PrintfArg::kText;
    a.text = std::string(std::string_view(v));
  } else if constexpr (requires { FormatDuration(v); }) {
    a.text = FormatDuration(v);
  } else if constexpr (requires { v.String(); }) {
    a.text = v.String();
  } else if constexpr (fmt::is_formattable<D>::value) {
    a.text = fmt::format("{}", v);
  } else {
    static_assert(sizeof(D) == 0, "no text form for this operand");
  }
  return a;
}

std::string SprintfImpl(std::string_view format, std::span<const PrintfArg> args);
}  // namespace detail

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::SprintfImpl(format, {});
  } else {
    const detail::PrintfArg list[] = {detail::MakeArg(args)...};
    return detail::SprintfImpl(format, list);
  }
}

// printf-style construction of a new error: Errorf("folder %q: %v", id, err).
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

}  // namespace qm
