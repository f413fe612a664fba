// JSON forms of recorded log lines, as the REST API serves them.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "logger/logger.h"
#include "util/utils.h"

namespace qm::logger {

// {"when": RFC 3339 with nanoseconds and the local offset, "message": text}.
template <typename BasicJson>
void to_json(BasicJson& j, const Line& line) {
  j = BasicJson::object();
  j["when"] = FormatRFC3339Nano(line.When);
  j["message"] = line.Message;
}

// The list of lines; null when there are none (an empty recorder has no list at all).
inline nlohmann::ordered_json LinesJSON(const std::vector<Line>& lines) {
  if (lines.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Line& l : lines) out.push_back(l);
  return out;
}

}  // namespace qm::logger
