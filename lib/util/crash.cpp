#include "util/crash.h"

namespace qm {

// Filled in with the signal and terminate handlers by the runtime groundwork.
void InstallCrashHandler() {}

}  // namespace qm
