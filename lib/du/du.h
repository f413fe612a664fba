// Free space on the volume of a path.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace qm::du {

// Byte counts of one volume. The names are historical: FreeBytes is what the calling user may
// still use (reserved blocks and quotas taken off) and AvailBytes all free bytes of the
// volume. Every user reads FreeBytes.
struct Usage {
  int64_t TotalBytes = 0;  // the size of the volume
  int64_t FreeBytes = 0;   // free bytes the calling user may use
  int64_t AvailBytes = 0;  // all free bytes
};

// statvfs of path; on failure the zero Usage and the error.
Result<Usage> Get(std::string_view path);

}  // namespace qm::du
