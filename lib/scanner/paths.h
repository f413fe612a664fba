// Lexical helpers for "/"-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace qm::scanner {

// The shortest equivalent path: no empty or "." elements, ".." resolved where it can be
// ("" becomes ".").
std::string CleanPath(std::string_view p);
}  // namespace qm::scanner
