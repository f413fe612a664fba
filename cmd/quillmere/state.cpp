// Process-wide values of the executable.
#include "quillmere.h"

namespace qm::cmd {

logger::Logger l = logger::NewPackageFacility("main", "Main package");
logger::Logger httpl = logger::NewPackageFacility("http", "REST API");
protocol::DeviceID myID;
bool noDefaultFolder = false;
bool noUpgrade = false;
Chan<int> stop;

}  // namespace qm::cmd
