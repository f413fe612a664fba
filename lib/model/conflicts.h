// Conflict handling for the send-receive puller: when a pulled version and the local one
// conflict, and what happens to the local file that loses (a conflict copy beside it, or
// removal when no copies are wanted).
#pragma once

#include <string>
#include <string_view>

#include "fs/fileinfo.h"
#include "fs/root.h"
#include "protocol/deviceid.h"
#include "protocol/vector.h"
#include "util/error.h"

namespace qm::model {

// The marker every conflict copy carries in its last element.
inline constexpr std::string_view kConflictMarker = ".sync-conflict-";

// True when replacing a local file of version current by one of version replacement loses a
// change: the two are concurrent, or the replacement carries a higher counter for the local
// device (local_id) than the current version does, i.e. a local change that went out and came
// back edited, which must not silently overwrite whatever is on disk now.
bool inConflict(const protocol::Vector& current, const protocol::Vector& replacement,
                protocol::ShortID local_id);

// The extension of a name: its last element's part from the last "." on; empty when that
// element has no ".". A last element whose only "." is its first character is all extension.
std::string_view conflictExtension(std::string_view name);

// The conflict copy name of name at the local time of when: the name without its extension,
// ".sync-conflict-", the date and time as YYYYMMDD-HHMMSS, then the extension. suffix > 0
// adds "-<suffix>" after the stamp, for a copy made in the same second as an earlier one.
std::string conflictName(std::string_view name, fs::Time when, int suffix = 0);

// The options of one conflict move.
struct conflictMove {
  // 0: no copies, the losing file is removed; negative: copies without limit; positive: the
  // number of copies of one file that are kept (older ones are removed).
  int max_conflicts = 10;
  // The time stamped into the copy's name.
  fs::Time now{};
  // Prefix for the debug lines (the runner's text form).
  std::string who;
};

// Moves the local file at the root-relative name aside for a conflict. A name that already
// is a conflict copy is removed instead of being copied again, as is any file when
// max_conflicts is 0; a file that is gone already counts as moved. A copy never replaces an
// earlier one: when the stamped name is taken, "-1", "-2", ... is added before the extension.
// With a positive limit, surplus copies of the file are removed afterwards (newest kept),
// whatever the move's result. Runs the caller's operation on the disk as is: callers that
// need the parent writable wrap it in InWritableDir.
Error moveForConflict(const fs::Root& root, std::string_view name, const conflictMove& opts);

}  // namespace qm::model
