#include "config/logging.h"

namespace qm::config {

const logger::Logger& l() {
  static const logger::Logger facility =
      logger::NewPackageFacility("config", "Configuration loading and saving");
  return facility;
}

namespace {
// Registers the facility at start, so its debug switch is known before the first log line.
[[maybe_unused]] const bool kRegistered = (l(), true);
}  // namespace

}  // namespace qm::config
