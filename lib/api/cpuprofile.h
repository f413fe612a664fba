// A CPU profile of the whole process, in the profiler's own (gperftools) format. One runs at
// a time: the REST API's and the profiling listener's requests share it.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "util/error.h"

namespace qm::api {

// Profiles for d, or until stop fires, and returns the profile. While another profile runs
// (also the one of QMCPUPROFILE) it fails at once and leaves that one running.
Result<std::string> CPUProfile(std::chrono::nanoseconds d, std::stop_token stop);

}  // namespace qm::api
