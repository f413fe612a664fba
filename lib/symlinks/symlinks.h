// Symbolic links as the program synchronises them: a target text and the kind of thing the
// target is. Links here carry no kind of their own, so the kind is only reported.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "fs/root.h"
#include "util/error.h"

namespace qm::symlinks {

enum TargetType : int {
  TargetFile = 0,
  TargetDirectory = 1,
  TargetUnknown = 2,  // the target's kind cannot be determined (a dangling link)
};

// True when links can be created and read here: decided once by a probe inside a fresh
// temporary directory, on first use. Start-up switches it off when the configuration
// disables links; it never comes back on.
bool Supported();
void DisableSupport();

// The link's target in the stored name form (NFC) and the kind of what it points at
// (TargetUnknown when that cannot be determined, still without error). A failure gives "",
// TargetUnknown and the system's error (IsNotExist for a missing link).
std::pair<std::string, TargetType> Read(std::string_view path, Error* err);
// Makes a link at path pointing at target (converted to the platform form). The kind is not
// recorded by this platform.
Error Create(std::string_view path, std::string_view target, TargetType kind);
// Links here have no kind to change: reads the link (its error is returned) and succeeds.
Error ChangeType(std::string_view path, TargetType kind);

// The same, for a link at a name beneath a folder root (no link followed on the way).
std::pair<std::string, TargetType> Read(const fs::Root& root, std::string_view name, Error* err);
Error Create(const fs::Root& root, std::string_view name, std::string_view target, TargetType kind);
Error ChangeType(const fs::Root& root, std::string_view name, TargetType kind);

namespace internal {
// Runs the start-up probe now and reports its verdict (tests).
bool Probe();
}  // namespace internal

}  // namespace qm::symlinks
