// Any glob must compile (or fail) without crashing, and the two matching engines must agree:
// a line without braces runs bit-parallel, and the same line in braces runs on the
// deterministic automaton. Input: the pattern, a newline, then the path to match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ignore/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  std::string_view pattern = text.substr(0, cut);
  std::string_view path = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto g = qm::ignore::Glob::Compile(pattern);
  if (!g) return 0;
  bool got = g->Match(path);
  (void)g->Match(pattern);
  if (pattern.find_first_of("{},") == std::string_view::npos) {
    auto wrapped = qm::ignore::Glob::Compile("{" + std::string(pattern) + "}");
    if (!wrapped || wrapped->Match(path) != got) std::abort();
  }
  return 0;
}
