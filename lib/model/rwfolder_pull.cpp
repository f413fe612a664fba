// The send-receive runner's checks on what a pull pass may apply.
#include "model/model.h"
#include "model/rwfolder.h"
#include "symlinks/symlinks.h"

namespace qm::model {

bool windowsInvalidFilename(std::string_view name) {
  // A component ending in a space, between backslashes or at the ends.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('\\', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start && name[end - 1] == ' ') return true;
    start = end + 1;
  }
  for (unsigned char c : name) {
    if (c < 32) return true;
    switch (c) {
      case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        return true;
      default:
        break;
    }
  }
  return false;
}

Error rwFolder::fileValid(const db::FileIntf& file) const {
  // Every name comes from another device, deletions included.
  if (Error err = pulledNameValid(file.FileName())) return err;
  if (file.IsDeleted()) return {};
  if (file.IsSymlink() && !symlinks::Supported()) return errUnsupportedSymlink;
  // windowsInvalidFilename is not applied: those characters are legal on this platform.
  return {};
}

}  // namespace qm::model
