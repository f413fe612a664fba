/*
 * Turns address text into a URL value, prints it back and renders it as a JSON object. ParseURL
 * takes the parts from the splitter and decodes the path and fragment, and String joins the pieces
 * again, escaping what was decoded. RawPath ties the two together: it is set only when escaping
 * the decoded path would not give back the path as written.
 */
#include "connections/url.h"

#include "config/url.h"
#include "dialer/addr.h"
#include "util/format.h"

namespace qm::connections {

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The splitter has already refused bad escapes.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && Unhex(s[i + 1]) >= 0 && Unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool PathCharNeedsNoEscape(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+,/:;=@!'()*").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Going through unsigned char keeps c >> 4 within 0 to 15 for bytes above 127, so it can index
  // kHex.
  for (unsigned char c : s) {
    if (PathCharNeedsNoEscape(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  auto parts = config::detail::SplitURL(text);
  if (!parts) return Unexpected(Error(Sprintf("parse %q: invalid URL", text)));
  URL u;
  u.Scheme = parts->scheme;
  u.Opaque = parts->opaque;
  if (parts->has_userinfo) u.User = parts->userinfo;
  u.Host = parts->host;
  u.Path = Unescape(parts->path);
  // "/a%2Fb" decodes to "/a/b", which escapes to itself, so the written form must be kept.
  // "/p%20q" survives the round trip and leaves RawPath empty.
  if (EscapePath(u.Path) != parts->path) u.RawPath = parts->path;
  // A lone "?" leaves no query text; this flag is what makes String print it again.
  u.ForceQuery = parts->has_query && parts->raw_query.empty();
  u.RawQuery = parts->raw_query;
  u.Fragment = Unescape(parts->fragment);
  return u;
}

std::string URL::Hostname() const {
  auto hp = dialer::SplitHostPort(Host);
  if (hp) return hp->first;
  // When the split fails, an IPv6 literal such as "[::1]" still loses its brackets and gives
  // "::1".
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') {
    return Host.substr(1, Host.size() - 2);
  }
  return Host;
}

std::string URL::Port() const {
  auto hp = dialer::SplitHostPort(Host);
  return hp ? hp->second : "";
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      out += "//";
      if (User) out += *User + "@";
      out += Host;
    }
    out += RawPath.empty() ? EscapePath(Path) : RawPath;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + EscapePath(Fragment);
  return out;
}

void to_json(nlohmann::ordered_json& j, const URL& u) {
  j = nlohmann::ordered_json::object();
  j["Scheme"] = u.Scheme;
  j["Opaque"] = u.Opaque;
  // A user that is present becomes an empty object, so its text stays out of the payload.
  j["User"] = u.User ? nlohmann::ordered_json::object() : nlohmann::ordered_json(nullptr);
  j["Host"] = u.Host;
  j["Path"] = u.Path;
  j["RawPath"] = u.RawPath;
  j["ForceQuery"] = u.ForceQuery;
  j["RawQuery"] = u.RawQuery;
  j["Fragment"] = u.Fragment;
}

}  // namespace qm::connections
