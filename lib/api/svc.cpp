/*
 * Registers four small GET handlers on the service. They keep no state between requests: each
 * answer comes from the query, a header, the random generator or the report callback, which is
 * copied into its handler at registration.
 */
#include "api/svc.h"

#include <cctype>

#include "api/params.h"
#include "api/service.h"
#include "protocol/deviceid.h"
#include "rand/rand.h"

namespace qm::api {

namespace {

// The result is a view into the caller's text, so it must not outlive it. Blank text gives an
// empty view.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void RegisterSvcRoutes(Service& svc, SvcOptions opts) {
  svc.HandleGET("/rest/svc/deviceid", [](Request& r, Response& w) {
    auto id = protocol::DeviceIDFromString(Query(r.query).Get("id"));
    // An invalid ID is a regular answer with an "error" member, sent without an error status.
    if (!id) return SendJSON(w, {{"error", id.error().message()}});
    SendJSON(w, {{"id", id->String()}});
  });

  svc.HandleGET("/rest/svc/lang", [](Request& r, Response& w) {
    std::string header = r.Header("Accept-Language");
    nlohmann::json langs = nlohmann::json::array();
    std::string_view rest = header;
    // Empty elements are kept: "da, ,fr" gives "da", "" and "fr", and a missing header gives one
    // empty string.
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      part = part.substr(0, part.find(';'));  // the quality weight goes
      std::string tag(trimSpace(part));
      for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      langs.push_back(std::move(tag));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    SendJSON(w, langs);
  });

  svc.HandleGET("/rest/svc/report", [report = opts.report](Request&, Response& w) {
    if (!report) return PlainError(w, 500, "usage report unavailable");
    SendJSON(w, report());
  });

  svc.HandleGET("/rest/svc/random/string", [](Request& r, Response& w) {
    int64_t length = IntParam(Query(r.query).Get("length"), 32);
    if (length < 1) length = 32;
    // Limiting comes before the cast to int, so a huge 64-bit length cannot be cut to a wrong
    // value.
    if (length > kMaxRandomStringLength) length = kMaxRandomStringLength;
    SendJSON(w, {{"random", rand::String(static_cast<int>(length))}});
  });
}

}  // namespace qm::api
