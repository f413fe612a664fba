/*
 * Splits URL text into decoded parts and puts them together again. ParseURL cuts off the fragment,
 * then Parse takes the scheme, the query, the authority and the path, in that order, so that a
 * delimiter inside a later part is not mistaken for an earlier one. One table, ShouldEscape,
 * decides for each Mode what Escape writes as "%XX" and which characters Unescape refuses in a
 * host. When escaping a decoded path or fragment does not give back the text as written, that text
 * is kept beside it, and is used for output only while it still decodes to the current value.
 */
#include "util/url.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/format.h"

namespace qm::util {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked c with IsHex: whatever is not a digit or "a" to "f" is taken for an
// upper-case digit, so "F" gives 15.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool In(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether c must be escaped in that part of a URL (RFC 3986, with the sub-delimiters hosts
// may hold).
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Brackets and colons stay as they are, so "[::1]:80" passes through a host unchanged.
  if ((mode == Mode::kHost || mode == Mode::kZone) && In("!$&'()*+,;=:[]<>\"", c)) return false;
  if (In("-_.~", c)) return false;
  if (In("$&+,/:;=?@", c)) {
    switch (mode) {
      case Mode::kPath:
        // A "?" would start the query, while "/" must stay, since it separates the segments.
        return c == '?';
      case Mode::kPathSegment:
        // Here "/" is data inside one segment, so it is escaped too.
        return In("/;,?", c);
      case Mode::kUserPassword:
        // These would end the user information or, for ":", split the name from the password.
        return In("@/?:", c);
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      default:
        // For a host or zone only "/", "?" and "@" get this far, the others having returned above;
        // they end up escaped.
        break;
    }
  }
  if (mode == Mode::kFragment && In("!()*", c)) return false;
  // What is left includes the space, "#", "%" itself and bytes of non-ASCII characters.
  return true;
}

// Works in two passes: the first checks the whole text, so that the second can read two digits
// after each "%" without testing bounds.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // "%4" at the end of the text fails the length test; substr stops at the end, so the message
      // quotes just what is there.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Unexpected(Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      // Only bytes of non-ASCII names may be escaped in a host ("%25" for a zone's "%").
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means an ASCII byte: "%41" is refused in a host, "%C3" is
        // accepted.
        return Unexpected(Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    // Unescaped non-ASCII bytes pass, but an ASCII character that Escape would escape, such as a
    // space, is an error. Other modes accept it as written.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Unexpected(Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    i++;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // For "%2F" this is 2 << 4 | 15 = 47, the code of "/".
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Works byte by byte, so a character of two UTF-8 bytes becomes two escapes. The digits are upper
// case, so a path written with "%c3" does not match its re-escaped form and SetPath keeps it in
// RawPath.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Without the cast a byte above 0x7F could be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Whether s is a valid escaped form for mode (so it can stand as written).
bool ValidEncoded(std::string_view s, Mode mode) {
  // A "%" is accepted without looking at its digits; the callers run Unescape afterwards, which
  // checks them.
  return std::all_of(s.begin(), s.end(), [mode](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return In("!$&'()*+,;=:@[]%", c) || !ShouldEscape(c, mode);
  });
}

// Checks the text before decoding. "@" is allowed because ParseAuthority splits at the last one;
// non-ASCII bytes must come escaped.
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, as all_of holds for an empty range. The number itself has no upper limit
  // here.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the decoded host with brackets and port still in place; Hostname and Port separate them
// later.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Unexpected(Error("missing ']' in host"));
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Unexpected(Errorf("invalid port %q after host", port));
    // An IPv6 zone ("%25eth0") may hold what hosts may not.
    if (const size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      // The three pieces need different rules: "[fe80::1%25eth0]:80" is decoded as "[fe80::1",
      // "%eth0" and "]:80", and only the middle one may hold escapes of ASCII characters other
      // than "%25".
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Unexpected(Errorf("invalid port %q after host", port));
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" counts, so "a@b@host" has the user "a@b".
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = std::move(*host);
  // Without an "@" User stays unset, which differs from "@host", where it is set with an empty
  // name.
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  Userinfo user;
  // The first colon counts, so "u:p:q" has the password "p:q".
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  user.Username = std::move(*name);
  // "u:" gives an empty password rather than none, so that String can write the colon back.
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return password.error();
    user.Password = std::move(*password);
  }
  u.User = std::move(user);
  return {};
}

// The scheme and the rest; no scheme when the text does not start with one.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter; "1a:b" is returned whole, with no scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(Error("missing protocol scheme"));
      std::string scheme(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      // The second part is a view into raw and is valid only as long as that text.
      // "localhost:8080" is split here as well, into scheme "localhost" and rest "8080".
      return std::pair(std::move(scheme), raw.substr(i + 1));
    }
    break;
  }
  return std::pair(std::string(), raw);
}

Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.Path = std::move(*path);
  // "/a%20b" escapes back to itself and leaves RawPath empty; "/a%2Fb" decodes to "/a/b", which
  // escapes differently, so the written form is kept.
  u.RawPath = Escape(u.Path, Mode::kPath) == p ? std::string() : std::string(p);
  return {};
}

Result<URL> Parse(std::string_view raw) {
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Unexpected(Error("net/url: invalid control character in URL"));
    }
  }
  URL u;
  // Handled apart because Escape would turn "*" into "%2A"; EscapedPath has the matching case.
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  auto scheme = SplitScheme(raw);
  if (!scheme) return Unexpected(scheme.error());
  u.Scheme = std::move(scheme->first);
  std::string_view rest = scheme->second;
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    // Such a text, for example "1a:b", has no valid scheme yet would look as if it had one. A
    // colon after the first "/" is fine.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Unexpected(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Error err = ParseAuthority(authority, u)) return Unexpected(err);
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    u.OmitHost = true;
  }
  if (Error err = SetPath(u, rest)) return Unexpected(err);
  return u;
}

}  // namespace

std::string Userinfo::String() const {
  std::string out = Escape(Username, Mode::kUserPassword);
  if (Password) out += ":" + Escape(*Password, Mode::kUserPassword);
  return out;
}

std::string URL::EscapedPath() const {
  // A RawPath left over after Path was changed no longer decodes to it, so it is ignored and Path
  // is escaped afresh.
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    if (auto p = Unescape(RawPath, Mode::kPath); p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::kFragment)) {
    if (auto f = Unescape(RawFragment, Mode::kFragment); f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  // Opaque takes the place of user, host and path, which are not written when it is set.
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) out += "//";
        if (User) out += User->String() + "@";
        // The "%" of a decoded zone becomes "%25" again here.
        if (!Host.empty()) out += Escape(Host, Mode::kHost);
      }
    }
    const std::string path = EscapedPath();
    // Without the slash, host "h" and path "a" would run together as "ha".
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    // A first segment with a colon would read as a scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

std::string URL::Redacted() const {
  if (!User || !User->Password) return String();
  // The password is replaced in a copy, so this URL keeps its own.
  URL copy = *this;
  copy.User->Password = "xxxxx";
  return copy.String();
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    const size_t close = h.find(']');
    // For "[::1]:80" close is 4, so 3 characters from index 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  const size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  const size_t close = h.rfind(']');
  // A last colon before the "]" belongs to the IPv6 address, not to a port.
  if (close != std::string_view::npos && colon < close) return "";
  const std::string_view port = h.substr(colon);
  // Host is a public field and may not have come from the parser, so the digits are checked again.
  return ValidOptionalPort(port) ? std::string(port.substr(1)) : "";
}

Values URL::Query() const {
  Values v;
  (void)ParseQuery(RawQuery, v);  // malformed pairs are skipped, as documented
  return v;
}

std::string Values::Get(std::string_view key) const {
  // An absent key and an empty value both give ""; Has tells them apart.
  auto it = values.find(std::string(key));
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

bool Values::Has(std::string_view key) const { return values.count(std::string(key)) > 0; }

void Values::Add(std::string key, std::string value) {
  values[std::move(key)].push_back(std::move(value));
}

void Values::Set(std::string key, std::string value) {
  // Drops the earlier values of the key, where Add keeps them.
  values[std::move(key)] = {std::move(value)};
}

std::string Values::Encode() const {
  std::string out;
  // The map sorts the keys, so their order in a parsed query is not kept; a key with an empty list
  // writes nothing.
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  // Cutting at the first "#" before anything else keeps a "?" in the fragment from starting a
  // query.
  const size_t hash = text.find('#');
  const std::string_view before = text.substr(0, hash);
  auto u = Parse(before);
  if (!u) return Unexpected(Errorf("parse %q: %s", before, u.error().message()));
  if (hash == std::string_view::npos) return u;
  const std::string_view frag = text.substr(hash + 1);
  auto f = Unescape(frag, Mode::kFragment);
  if (!f) return Unexpected(Errorf("parse %q: %s", text, f.error().message()));
  u->Fragment = std::move(*f);
  u->RawFragment = Escape(u->Fragment, Mode::kFragment) == frag ? "" : std::string(frag);
  return u;
}

Error ParseQuery(std::string_view query, Values& values) {
  Error first;
  while (!query.empty()) {
    // Pairs are split before decoding, so an escaped "%26" or "%3D" stays inside its key or value.
    // Values already in the map are kept and added to.
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), Mode::kQueryComponent);
    // A pair without "=" counts as having an empty value: "a" reads like "a=".
    auto value =
        Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), Mode::kQueryComponent);
    if (!key || !value) {
      if (!first) first = !key ? key.error() : value.error();
      continue;
    }
    values.Add(std::move(*key), std::move(*value));
  }
  return first;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
// A "+" stays as it is in a segment, so QueryUnescape, which makes it a space, is not the inverse
// of this.
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

// One body serves both JSON types. The order of the assignments is the key order in ordered_json;
// nlohmann::json sorts its keys by name.
template <typename Json>
static void ToJSON(Json& j, const URL& u) {
  j = Json::object();
  j["Scheme"] = u.Scheme;
  j["Opaque"] = u.Opaque;
  if (u.User) {
    j["User"] = Json::object();
  } else {
    j["User"] = nullptr;
  }
  j["Host"] = u.Host;
  j["Path"] = u.Path;
  j["RawPath"] = u.RawPath;
  j["ForceQuery"] = u.ForceQuery;
  j["RawQuery"] = u.RawQuery;
  j["Fragment"] = u.Fragment;
}

// The library finds these two by argument-dependent lookup, so they must stay in the namespace of
// URL.
void to_json(nlohmann::ordered_json& j, const URL& u) { ToJSON(j, u); }
void to_json(nlohmann::json& j, const URL& u) { ToJSON(j, u); }

}  // namespace qm::util
