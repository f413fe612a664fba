// Folder path handling (package-internal).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::config::detail {

// dir joined with name by one separator.
std::string JoinPath(std::string_view dir, std::string_view name);
// The folder's location: tilde expanded (the raw path kept when that fails), made absolute
// against the working directory (kept relative when that fails), cleaned. "" for "".
std::string CleanedFolderPath(std::string_view raw);
// Flushes a directory's entries to disk.
Error SyncDir(const std::string& dir);

}  // namespace qm::config::detail
