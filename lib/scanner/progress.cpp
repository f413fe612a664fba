/*
 * Packs one progress sample into a keyed event and logs it on the default event bus.
 */
#include "scanner/progress.h"

#include "events/events.h"

namespace qm::scanner {

void PublishScanProgress(const std::string& folder, int64_t current, int64_t total, double rate) {
  events::Default().Log(
      events::FolderScanProgress,
      {{"folder", folder}, {"current", current}, {"total", total}, {"rate", rate}});
}

}  // namespace qm::scanner
