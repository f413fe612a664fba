// Unrecoverable errors. A panic is thrown; a supervisor catches it in Serve, logs it and
// restarts the service. Anywhere else it reaches std::terminate, whose handler writes a
// "panic:" line with a backtrace and ends the process.
#pragma once

#include <stdexcept>
#include <string>

#include "util/format.h"

namespace qm {

class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void Panic(const std::string& message) { throw PanicError(message); }

template <typename... Args>
[[noreturn]] void Panicf(std::string_view format, const Args&... args) {
  throw PanicError(Sprintf(format, args...));
}

}  // namespace qm
