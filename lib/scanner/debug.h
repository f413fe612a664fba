// The scanner's logging facility.
#pragma once

#include "logger/logger.h"

namespace qm::scanner {

const logger::Logger& l();

}  // namespace qm::scanner
