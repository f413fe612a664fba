/*
 * Reads the path, query, headers and cookies of a request, fills in error, JSON and redirect
 * answers, and cleans, decodes and escapes URL paths. ParseTarget has to run before path or query
 * is used, since it derives both from the target. The answer helpers only change the response
 * record. Flush and Finish hand that record to the writer callback, and return false once the
 * answer is finished or when no writer is set.
 */
#include "api/http.h"

#include <openssl/crypto.h>

namespace qm::api {

std::string Request::Header(std::string_view name) const {
  auto it = msg.find(name);
  return it == msg.end() ? std::string() : std::string(it->value());
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto [first, last] = msg.equal_range(http::field::cookie);
  for (auto f = first; f != last; ++f) {
    std::string_view v = f->value();
    while (!v.empty()) {
      size_t semi = v.find(';');
      std::string_view part = v.substr(0, semi);
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      // Names are compared exactly, including case, and the first match wins, so a later cookie
      // with the same name is ignored. Parts without "=" are skipped.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

void Request::ParseTarget() {
  // The test for a leading "/" below keeps a normal target whole when a full URL appears in its
  // query.
  std::string_view t = msg.target();
  // An absolute-form target ("http://host/path") keeps only its path.
  if (size_t s = t.find("://"); s != std::string_view::npos && !t.starts_with("/")) {
    size_t p = t.find('/', s + 3);
    t = p == std::string_view::npos ? std::string_view("/") : t.substr(p);
  }
  // The query is split off before decoding, so an escaped "?" stays in the path: "/a%3Fb?x=1"
  // gives path "/a?b" and query "x=1".
  size_t q = t.find('?');
  query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  std::string_view raw = t.substr(0, q);
  // A malformed escape does not fail the request; "/50%" keeps its raw text as the path.
  path = PathUnescape(raw).value_or(std::string(raw));
}

void PlainError(Response& w, int status, std::string_view message) {
  w.msg.result(static_cast<unsigned>(status));
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.msg.body() = std::string(message) + "\n";
}

namespace {
template <class J>
void sendJSON(Response& w, const J& value) {
  // Encoding comes first, because dump throws on invalid UTF-8. The success status and headers are
  // set only once the text exists.
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    PlainError(w, 500, nlohmann::json{{"error", e.what()}}.dump());
    return;
  }
  w.msg.result(http::status::ok);
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.msg.body() = std::move(text);
}
}  // namespace

void SendJSON(Response& w, const nlohmann::json& value) { sendJSON(w, value); }
void SendOrderedJSON(Response& w, const nlohmann::ordered_json& value) { sendJSON(w, value); }

bool Response::Flush() {
  if (state_ == State::kFinished || !writer) return false;
  return writer(*this, false);
}

bool Response::Finish() {
  if (state_ == State::kFinished || !writer) return false;
  return writer(*this, true);
}

void Redirect(Response& w, int status, std::string_view location) {
  w.msg.result(static_cast<unsigned>(status));
  w.Set("Location", location);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (auto el : parts) {
    out += '/';
    out += el;
  }
  if (out.empty()) return "/";
  std::string_view last = p.substr(p.rfind('/') + 1);
  // A final "." or ".." names a directory, so "/a/." becomes "/a/".
  if (trailing || last == "." || last == "..") out += '/';
  return out;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape cut short by the end of the text counts as malformed instead of being read past
    // the end. "%2F" gives 2 * 16 + 15 = 47, a "/".
    int a = i + 1 < s.size() ? hex(s[i + 1]) : -1, b = i + 2 < s.size() ? hex(s[i + 2]) : -1;
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
    i += 2;
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // As unsigned char, a byte from 0x80 up keeps c >> 4 within the 16 digits and is a valid
  // argument for isalnum.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes must match first, as CRYPTO_memcmp reads the same count from both. Unlike memcmp, it
  // does not stop at the first difference.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qm::api
