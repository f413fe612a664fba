// Process-wide values of the executable.
#include <unordered_map>

#include "quillmere.h"
#include "util/format.h"

namespace qm::cmd {

logger::Logger l = logger::NewPackageFacility("main", "Main package");
logger::Logger httpl = logger::NewPackageFacility("http", "REST API");
protocol::DeviceID myID;
bool noDefaultFolder = false;
bool noUpgrade = false;
Chan<int> stop;

Error checkShortIDs(const config::Wrapper& cfg) {
  // Maps each short ID to the first device found with it, so one pass is enough. The scan ends at
  // the first clash, and its error names the later device before the earlier one.
  std::unordered_map<uint64_t, protocol::DeviceID> seen;
  for (const auto& [id, _] : *cfg.Devices()) {
    uint64_t s = id.Short().value;
    if (auto it = seen.find(s); it != seen.end())
      return Error(Sprintf("%v in conflict with %v", id.String(), it->second.String()));
    seen.emplace(s, id);
  }
  return {};
}

}  // namespace qm::cmd
