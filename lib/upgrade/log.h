#pragma once

#include "logger/logger.h"

namespace qm::upgrade {

// The package's facility, registered when the program starts so that the help text and the
// debug switches know it before the first upgrade log line.
const logger::Logger& l();

}  // namespace qm::upgrade
