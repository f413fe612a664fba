/*
 * Maps a versioning type name to the function that builds it. New and KnownType both search the
 * one table in Factories, so a name that passes the check is also one that New can build.
 */
#include "versioner/versioner.h"

#include "util/format.h"
#include "versioner/external.h"
#include "versioner/simple.h"
#include "versioner/staggered.h"
#include "versioner/trashcan.h"

namespace qm::versioner {

// The transparent comparator lets a string_view be looked up without making a string. The table is
// built on the first call and shared afterwards.
const std::map<std::string, Factory, std::less<>>& Factories() {
  static const std::map<std::string, Factory, std::less<>> table = {
      {"external",
       [](const std::string& id, const std::string& path, const Params& params) {
         return std::shared_ptr<Versioner>(NewExternal(id, path, params));
       }},
      {"simple",
       [](const std::string& id, const std::string& path, const Params& params) {
         return std::shared_ptr<Versioner>(NewSimple(id, path, params));
       }},
      {"staggered",
       [](const std::string& id, const std::string& path, const Params& params) {
         return std::shared_ptr<Versioner>(NewStaggered(id, path, params));
       }},
      {"trashcan",
       [](const std::string& id, const std::string& path, const Params& params) {
         // The clock arguments keep their defaults here, so a versioner built by name runs on real
         // time.
         return std::shared_ptr<Versioner>(NewTrashcan(id, path, params));
       }},
  };
  return table;
}

bool KnownType(std::string_view type) { return Factories().contains(type); }

Result<std::shared_ptr<Versioner>> New(std::string_view type, const std::string& folder_id,
                                       const std::string& folder_path, const Params& params) {
  auto it = Factories().find(type);
  if (it == Factories().end()) {
    // The name is quoted in the message so that an empty one or a trailing blank can be seen.
    return Unexpected(Errorf("requested versioning type %q that does not exist", type));
  }
  return it->second(folder_id, folder_path, params);
}

}  // namespace qm::versioner
