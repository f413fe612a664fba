// The crash handler: fatal signals and std::terminate write a line starting "panic:" and a
// backtrace to standard error, so a supervising monitor can tell a crash from an exit.
#pragma once

namespace qm {

void InstallCrashHandler();

}  // namespace qm
