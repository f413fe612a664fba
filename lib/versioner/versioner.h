// File versioning: keeping old copies of files that the puller replaces or deletes.
//
// A folder's versioning configuration names a type and a map of text parameters. New()
// looks the type up in Factories() and builds the folder's versioner; the puller then calls
// Archive on every local file it is about to delete, overwrite or replace. Versioners that
// also clean up in the background (staggered, trashcan) are services (qm::Service, found
// with std::dynamic_pointer_cast): the model runs them under its supervisor while the folder
// runs and stops them with it.
//
//   auto v = versioner::New("simple", "default", "/home/u/Sync", {{"keep", "10"}});
//   if (!v) return v.error();                 // unknown type
//   if (auto err = (*v)->Archive("/home/u/Sync/docs/a.txt")) ...
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::versioner {

class Versioner {
 public:
  virtual ~Versioner() = default;
  // Moves the file at path (absolute, inside the folder) out of the way: into the version
  // store or to an external program. Success also when nothing exists at path.
  virtual Error Archive(const std::string& path) = 0;
};

using Params = std::map<std::string, std::string>;

// Builds a versioner from (folder ID, folder path, parameters); a missing parameter reads as
// empty text and a malformed one takes its default.
using Factory = std::function<std::shared_ptr<Versioner>(
    const std::string& folder_id, const std::string& folder_path, const Params& params)>;

// The constructors by type name: "external", "simple", "staggered", "trashcan".
const std::map<std::string, Factory, std::less<>>& Factories();

// The versioner of the given type. A type missing from Factories() is an error; the empty
// type means no versioning and is refused here too (the caller skips versioning for it).
Result<std::shared_ptr<Versioner>> New(std::string_view type, const std::string& folder_id,
                                       const std::string& folder_path, const Params& params);

// True when New accepts the type; for checking a configuration before it is applied.
bool KnownType(std::string_view type);

// The source of the wall-clock time for tags and age rules; replaceable in tests. (Timers
// of the cleaning services run on a monotonic ::qm::Clock instead.)
using WallClock = std::function<std::chrono::system_clock::time_point()>;

}  // namespace qm::versioner
