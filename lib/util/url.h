// URL is the one parsed URL of the program: listen and device addresses, discovery and relay
// servers, proxies, REST and upgrade locations.
//
// Parse splits a text into its parts the way general URL parsers do (RFC 3986 with the usual
// leniencies): the scheme is lower-cased, the path, user information and fragment are decoded,
// and String puts the parts back, escaping what must be escaped. RawPath keeps the path as
// written when its escaping differs from the one String would choose, so that a text reads
// back unchanged.
//
//   auto u = util::ParseURL("relay://[2001:db8::1]:22067/?id=ABC");
//   u->Scheme == "relay"; u->Hostname() == "2001:db8::1"; u->Query().Get("id") == "ABC"
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qm::util {

// The user name and optional password of a URL, decoded.
struct Userinfo {
  std::string Username;
  std::optional<std::string> Password;

  // "user" or "user:password", escaped as in a URL.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// Query parameters: every value of each key, in the order given.
struct Values {
  std::map<std::string, std::vector<std::string>> values;

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  // "a=1&b=2", keys in sorted order, escaped as a query.
  std::string Encode() const;
  friend bool operator==(const Values&, const Values&) = default;
};

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // what follows "scheme:" when no "/" does ("mailto:x@y")
  std::optional<Userinfo> User;
  std::string Host;         // "host" or "host:port"; IPv6 literals keep their brackets
  std::string Path;         // decoded
  std::string RawPath;      // the path as written, only when it differs from escaping Path
  bool OmitHost = false;    // "scheme:/path": no "//" before the path
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string RawQuery;     // without the "?", not decoded
  std::string Fragment;     // decoded, without the "#"
  std::string RawFragment;  // the fragment as written, only when it differs from escaping

  // The URL as text.
  std::string String() const;
  // As String, with a password replaced by "xxxxx": the form for log lines.
  std::string Redacted() const;
  // The path as it appears in String.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port after the host, or "" when there is none.
  std::string Port() const;
  // The parsed RawQuery; malformed pairs are skipped.
  Values Query() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Errors read `parse "<text>": <reason>`, with the reasons general parsers give ("missing
// protocol scheme", "invalid URL escape "%zz"", "invalid port ":x" after host", ...).
Result<URL> ParseURL(std::string_view text);

// Parses "a=1&b=2" (a "+" is a space); the first malformed pair is the error, the others are
// still read into values.
Error ParseQuery(std::string_view query, Values& values);

// Escaping of one query component ("a b&c" -> "a+b%26c") and of one path segment
// ("a b/c" -> "a%20b%2Fc"), and the inverse of the first.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// The JSON object of a URL in events and REST answers: "Scheme", "Opaque", "User" (null, or an
// empty object when the URL carries user information, so a password never leaves), "Host",
// "Path", "RawPath", "ForceQuery" (a boolean), "RawQuery" and "Fragment", in that order.
void to_json(nlohmann::ordered_json& j, const URL& u);
void to_json(nlohmann::json& j, const URL& u);

}  // namespace qm::util
