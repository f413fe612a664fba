// Listen and device addresses as URLs ("tcp://0.0.0.0:22000", "relay://192.0.2.1:22067/?id=...").
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::connections {

struct URL {
  std::string Scheme;               // lower case
  std::string Opaque;               // what follows "scheme:" when no "//" does
  std::optional<std::string> User;  // the user information without "@", when given
  std::string Host;                 // host and port as written: "[::1]:22000"
  std::string Path;                 // unescaped
  std::string RawPath;              // the escaped path when it is not Path's usual escaping
  bool ForceQuery = false;          // a "?" with nothing after it
  std::string RawQuery;
  std::string Fragment;

  // The host without port and without the brackets of an IPv6 literal; the port or "".
  std::string Hostname() const;
  std::string Port() const;
  // The text form; parsing it gives this URL again.
  std::string String() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute or relative URL; errors read "parse %q: ...".
Result<URL> ParseURL(std::string_view text);

// The object form of event payloads: {"Scheme", "Opaque", "User" (null, or {} when the URL
// has user information), "Host", "Path", "RawPath", "ForceQuery", "RawQuery", "Fragment"}.
void to_json(nlohmann::ordered_json& j, const URL& u);

}  // namespace qm::connections
