/*
 * Path cleaning works on the text alone, splitting at slashes and keeping a stack of elements.
 */
#include "scanner/paths.h"

#include <vector>

namespace qm::scanner {

std::string CleanPath(std::string_view p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // "a/../../b" pops "a", keeps the second ".." and gives "../b"; in "/../b" the ".." is
      // dropped, giving "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!abs) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = abs ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) s += '/';
    s += out[k];
  }
  if (s.empty()) s = ".";
  return s;
}

}  // namespace qm::scanner
