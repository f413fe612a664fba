// Shell patterns from outside (the REST directory browser, versioner globs): a malformed one
// must give an error, never a crash or an out-of-range read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "osutil/osutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sep = in.find('\n');
  std::string_view pattern = in.substr(0, sep);
  std::string_view name = sep == std::string_view::npos ? std::string_view() : in.substr(sep + 1);
  (void)qm::osutil::Match(pattern, name);
  (void)qm::osutil::Clean(in);
  return 0;
}
