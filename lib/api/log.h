#pragma once

#include "logger/logger.h"

namespace qm::api {

// The "http" facility.
const logger::Logger& l();

}  // namespace qm::api
