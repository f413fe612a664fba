// The small services of the REST API ("/rest/svc/..."): device ID validation, the browser's
// languages, the usage report preview and random strings.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>

namespace qm::api {

class Service;

struct SvcOptions {
  // The usage report as it would be sent now; start-up sets it. Unset, the report answers
  // 500 "usage report unavailable".
  std::function<nlohmann::json()> report;
};

// The longest random string handed out; longer requests get this many characters.
inline constexpr int kMaxRandomStringLength = 4096;

void RegisterSvcRoutes(Service& svc, SvcOptions opts);

}  // namespace qm::api
