// Publication of scan progress on the process-wide event bus.
#pragma once

#include <cstdint>
#include <string>

namespace qm::scanner {

// Publishes FolderScanProgress with {"folder", "current", "total", "rate"}.
void PublishScanProgress(const std::string& folder, int64_t current, int64_t total, double rate);

}  // namespace qm::scanner
