// Format migrations (package-internal; clean-up runs them).
#pragma once

#include "config/config.h"

namespace qm::config {

// The former default announce servers and release-list URL that old files may still hold.
extern const char* const kFormerAnnounceServerV4;
extern const char* const kFormerAnnounceServerV6;
extern const char* const kFormerReleasesURL;

// Brings a record of Version 16 or lower to CurrentVersion in place; newer records are left
// as they are.
void Migrate(Configuration& cfg);

}  // namespace qm::config
