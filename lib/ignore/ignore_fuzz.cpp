// Any ignore file must parse (or fail) without crashing, and matching afterwards must work.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "ignore/ignore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qm::ignore::Matcher m(false);
  std::istringstream in(text);
  // A directory that does not exist, so includes fail without touching real files.
  (void)m.Parse(in, "/nonexistent-qm-fuzz/.qmignore");
  (void)m.Patterns();
  (void)m.Hash();
  size_t cut = text.find('\n');
  (void)m.Match(text.substr(0, cut));
  (void)m.Match("a/b/c.txt");
  (void)qm::ignore::FoldCase(text);
  return 0;
}
