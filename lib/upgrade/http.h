// The package's one HTTP client set-up: proxy and connections by the dialer's rules, standard
// certificate checks, redirects (from https only to https) and time-outs.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/upgrade.h"

namespace qm::upgrade::detail {

struct Response {
  long status = 0;
  std::string status_line;  // "404 Not Found"
  std::string body;         // at most the limit's bytes
};

// A stop requested on stop ends the request at once with an error.
Result<Response> Get(const HTTPOptions& opts, std::string_view url,
                     const std::vector<std::string>& headers, size_t limit,
                     std::stop_token stop = {});

}  // namespace qm::upgrade::detail
