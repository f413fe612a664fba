/*
 * Splits a query string into decoded name and value pairs once, when Query is built; lookups then
 * scan that list in request order. Integers are parsed strictly, so a malformed text is told apart
 * from a valid 0 and IntParam can put its fallback there. SendRecordJSON stands apart from both
 * and fills a response with serialized JSON.
 */
#include "api/params.h"

#include "api/http.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace qm::api {

namespace {

std::optional<std::string> unescapeQuery(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must lie within s: "%4" has i = 0 and size 2 and is refused, while "%41"
      // becomes 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Query::Query(std::string_view raw) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Decoding comes after the split, so %26 and %3D are data, not separators. The first "=" alone
    // splits: a=b=c gives a the value b=c, and a bare name gets an empty value.
    auto key = unescapeQuery(part.substr(0, eq));
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) continue;
    pairs_.emplace_back(std::move(*key), std::move(*value));
  }
}

std::string Query::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_)
    if (k == name) return v;
  return {};
}

std::vector<std::string> Query::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_)
    if (k == name) out.push_back(v);
  return out;
}

bool Query::Has(std::string_view name) const {
  for (const auto& [k, v] : pairs_)
    if (k == name) return true;
  return false;
}

std::optional<int64_t> ParseIntParam(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed as the negative magnitude so that the most negative value fits.
  uint64_t mag = 0;
  // Digits alone can still exceed uint64_t, as twenty-three nines do; from_chars reports that as
  // an error.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (neg) {
    if (mag > uint64_t{1} << 63) return std::nullopt;
    // 2^63 has no positive int64_t, so negating it after a cast would overflow; the minimum is
    // returned directly.
    return mag == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(mag);
}

int64_t IntParam(std::string_view text, int64_t fallback) {
  auto v = ParseIntParam(text);
  return v ? *v : fallback;
}

void SendRecordJSON(Response& w, const nlohmann::ordered_json& value) {
  std::string text;
  // dump() throws on invalid UTF-8. The response is untouched until it has succeeded, so the 500
  // does not inherit a half-set answer.
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return PlainError(w, 500, nlohmann::json{{"error", e.what()}}.dump());
  }
  w.msg.result(http::status::ok);
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.msg.body() = std::move(text);
}

}  // namespace qm::api
