/*
 * Splits a URL into its parts and joins parts back into text. SplitURL cuts off the fragment, then
 * the scheme, then the query, and divides what remains into either opaque text or authority and
 * path. Bad input is refused, not repaired, and escapes stay encoded. The has_ flags tell an empty
 * part from an absent one, which JoinURL needs to write back a bare "?" or "#".
 */
#include "config/url.h"

#include <cctype>

#include "util/utils.h"

namespace qm::config::detail {
namespace {

// isxdigit is undefined for negative values, hence the cast.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every "%" is followed by two hexadecimal digits.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // Both digits must lie inside s: "%4" fails and "%41" passes, after which i skips the digits.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Host characters, plus escapes and bytes of non-ASCII names.
bool ValidHostChars(std::string_view host) {
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == '%' || IsURLHostChar(u)) continue;
    return false;
  }
  return ValidEscapes(host);
}

bool ValidUserinfo(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes too, as the loop then has nothing to refuse.
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  // Colons inside brackets belong to the address, so a port is looked for only behind the last
  // "]". Without brackets, the last colon starts the port.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(close + 1))) return false;
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
  }
  return ValidHostChars(host);
}

}  // namespace

std::optional<URLParts> SplitURL(std::string_view raw) {
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  URLParts u;
  std::string_view rest = raw;
  // The fragment goes first, because the other delimiters mean nothing inside it: "a#b?c" has the
  // fragment "b?c" and no query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    if (!ValidEscapes(u.fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); i++) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the text is treated as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = std::string(rest.substr(0, i));
      // Stored in lower case, so "HTTP:" and "http:" give the same scheme.
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // Text after a scheme that does not start with "/" is kept whole: "a:b" gives the opaque text
    // "b" and no host or path.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    const size_t slash = rest.find('/');
    // A colon in the first segment could be mistaken for the end of a scheme, so "1a:b" is refused
    // while "a/b:c" is a path.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    // rest must be taken before the next line shortens authority, which still holds the path here.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.has_authority = true;
    // The last "@" ends the user information, so an earlier one stays part of it.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_userinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      if (!ValidUserinfo(u.userinfo) || !ValidEscapes(u.userinfo)) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    if (!ValidHost(authority)) return std::nullopt;
    u.host = std::string(authority);
  }
  if (!ValidEscapes(rest)) return std::nullopt;
  u.path = std::string(rest);
  return u;
}

std::string JoinURL(const URLParts& u) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  // Opaque text takes the place of both authority and path.
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (u.has_authority) {
      out += "//";
      if (u.has_userinfo) {
        out += u.userinfo;
        out += '@';
      }
      out += u.host;
    }
    // Keeps a path without a leading slash from running into the host: "h" and "p" join as "h/p".
    if (!u.path.empty() && u.path[0] != '/' && !u.host.empty()) out += '/';
    out += u.path;
  }
  if (u.has_query) {
    out += '?';
    out += u.raw_query;
  }
  if (u.has_fragment) {
    out += '#';
    out += u.fragment;
  }
  return out;
}

}  // namespace qm::config::detail
