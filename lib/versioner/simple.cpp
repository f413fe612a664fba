/*
 * Archives a file by moving it into the versions directory under a name tagged with its
 * modification time, then removes the surplus versions of that file. NewSimple turns the
 * parameters into a Simple whose two fields stay fixed, and Archive does the work in one call:
 * look up, prepare the directory, move, list, trim. Errors up to the move are returned to the
 * caller; failed removals after it are logged.
 */
#include "versioner/simple.h"

#include <algorithm>

#include "versioner/internal.h"
#include "versioner/names.h"

namespace qm::versioner {

using internal::l;

namespace {
constexpr int kDefaultKeep = 5;
}

// A negative keep becomes 0, which the size arithmetic in Archive relies on.
Simple::Simple(std::string folder_path, int keep)
    : keep_(std::max(keep, 0)), folder_path_(internal::TrimSlashes(std::move(folder_path))) {}

std::string Simple::GoString() const {
  return Sprintf("&versioner.Simple{keep:%d, folderPath:%s}", keep_,
                 internal::GoQuote(folder_path_));
}

std::shared_ptr<Simple> NewSimple(const std::string& /*folder_id*/, const std::string& folder_path,
                                  const Params& params) {
  int keep = kDefaultKeep;
  if (auto it = params.find("keep"); it != params.end()) {
    keep = internal::ParseInt(it->second).value_or(kDefaultKeep);
  }
  auto v = std::make_shared<Simple>(folder_path, keep);
  l().Debugf("instantiated %s", v->GoString());
  return v;
}

Error Simple::Archive(const std::string& path) {
  auto rel = internal::RelativePath(folder_path_, path);
  if (!rel) return rel.error();
  auto root = fs::OpenRoot(folder_path_);
  if (!root) return root.error();

  auto info = internal::StatForArchive(*root, *rel, path);
  if (!info) return info.error();
  // No value and no error means there is nothing to archive, which counts as success.
  if (!info->has_value()) return {};

  const std::string versions(kVersionsDirName);
  const std::string versions_path = internal::JoinPath(folder_path_, versions);
  if (auto err = internal::EnsureVersionsDir(*root, versions, versions_path, 0755, false)) {
    return err;
  }

  l().Debugln("archiving", Quote(path));
  std::string_view file = internal::BaseName(*rel);
  std::string target_dir = internal::JoinName(versions, internal::DirName(*rel));
  if (auto err = internal::MkdirAllExisting(*root, target_dir, 0755)) return err;

  // Named by the file's own time, so two archives of an unchanged file give one version.
  std::string tag = TimeTag((*info)->ModTime());
  std::string target = internal::JoinName(target_dir, taggedFilename(file, tag));
  l().Debugln("moving to", Quote(internal::JoinPath(folder_path_, target)));
  if (auto err = internal::MoveFile(*root, *rel, *root, target)) return err;

  std::string target_dir_path = internal::JoinPath(folder_path_, target_dir);
  auto versions_list = internal::ListVersions(*root, target_dir, target_dir_path, file);
  if (static_cast<int64_t>(versions_list.size()) > keep_) {
    // With keep 5 and 7 versions listed, remove is 2 and entries 0 and 1 go, so the list has to
    // run from oldest to newest.
    size_t remove = versions_list.size() - static_cast<size_t>(keep_);
    for (size_t i = 0; i < remove; i++) {
      const std::string& old = versions_list[i];
      l().Debugln("cleaning out", Quote(old));
      auto old_rel = internal::RelativePath(folder_path_, old);
      Error err = old_rel ? root->Remove(*old_rel) : old_rel.error();
      // The file is already archived by now, so a version that cannot be removed does not fail the
      // call or stop the loop.
      if (err) l().Warnln("removing old version:", Quote(err.message()));
    }
  }
  return {};
}

}  // namespace qm::versioner
