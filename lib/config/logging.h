// The package's logging facility (package-internal).
#pragma once

#include "logger/logger.h"

namespace qm::config {

// The "config" facility: "Configuration loading and saving".
const logger::Logger& l();

}  // namespace qm::config
