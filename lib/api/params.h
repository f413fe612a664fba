// Query parameters of REST requests: the first value of a name, all values of a name, and
// signed decimal integers with a fallback; JSON answers whose records keep their field order.
//
//   api::Query q(r.query);
//   std::string folder = q.Get("folder");            // "" when absent
//   int64_t page = api::IntParam(q.Get("page"), 1);   // 1 unless it parses
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::api {

class Query {
 public:
  // Splits a raw query ("a=1&b=x%20y") at "&"; in names and values "+" is a blank and %XX
  // escapes are decoded. A pair with a malformed escape is dropped.
  explicit Query(std::string_view raw);
  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  // Every value of name in request order.
  std::vector<std::string> All(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// A signed decimal integer: an optional "+" or "-", then digits only, within int64_t.
std::optional<int64_t> ParseIntParam(std::string_view text);
// ParseIntParam's value, or fallback when text does not parse.
int64_t IntParam(std::string_view text, int64_t fallback);

struct Response;
// As SendJSON, for values whose records keep their field order.
void SendRecordJSON(Response& w, const nlohmann::ordered_json& value);

}  // namespace qm::api
