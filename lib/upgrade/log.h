#pragma once

#include "logger/logger.h"

namespace qm::upgrade {

inline const logger::Logger& l() {
  static const logger::Logger fl = logger::NewPackageFacility("upgrade", "Binary upgrades");
  return fl;
}

}  // namespace qm::upgrade
