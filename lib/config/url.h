// A small URL splitter that keeps every part as the bytes it was given (package-internal).
//
// It accepts what a general URL parser accepts for the addresses of this configuration and
// rejects what such a parser refuses (control characters, bad escapes, bad ports, a colon in
// the first segment of a scheme-less reference). Joining the parts gives the input back
// unchanged, apart from the scheme, which is kept in lower case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::config::detail {

struct URLParts {
  std::string scheme;  // lower case; empty when there is none
  std::string opaque;  // what follows "scheme:" when no "/" does
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;  // without the "@"
  std::string host;      // host and port, as given
  std::string path;
  bool has_query = false;
  std::string raw_query;
  bool has_fragment = false;
  std::string fragment;
};

std::optional<URLParts> SplitURL(std::string_view raw);
std::string JoinURL(const URLParts& u);

}  // namespace qm::config::detail
