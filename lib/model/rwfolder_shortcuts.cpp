// Needed files settled without transferring a block: renames of a local file, and changes of
// metadata only.
#include "model/model.h"
#include "model/rwfolder.h"
#include "symlinks/symlinks.h"

namespace qm::model {

bool rwFolder::renameTargetFree(const FileInfo& target) {
  auto r = root();
  if (!r) return false;
  auto st = r->Lstat(target.Name);
  if (st || !IsNotExist(st.error())) return false;
  auto cur = services_->CurrentFolderFile(folderID_, target.Name);
  return !cur || cur->IsDeleted();
}

rwFolder::renameOutcome rwFolder::renameFile(const FileInfo& source, const FileInfo& target) {
  if (pulledNameValid(source.Name) || pulledNameValid(target.Name)) {
    newError(target.Name, errInvalidFilename);
    return renameOutcome::sourceLeft;
  }
  if (!renameTargetFree(target)) {
    l().Debugln(String(), "not taking rename shortcut", logger::Quoted(source.Name), "->",
                logger::Quoted(target.Name), "(target exists)");
    return renameOutcome::notTaken;
  }
  auto rootRes = root();
  if (!rootRes) return renameOutcome::notTaken;
  const fs::Root r = *rootRes;
  // The source is moved as it is on disk: one edited since the scan would become the target
  // under the target's record. It is left for the deletion step, which checks it again.
  if (Error err =
          checkUnchanged(source.Name, services_->CurrentFolderFile(folderID_, source.Name))) {
    l().Infof("Puller (folder %q, file %q): rename from %q: %v", folderID_, target.Name,
              source.Name, err);
    return renameOutcome::notTaken;
  }

  itemEvent(events::ItemStarted, source.Name, "file", "delete", nullptr);
  itemEvent(events::ItemStarted, target.Name, "file", "update", nullptr);
  Error result;
  struct finish {
    rwFolder* f;
    const FileInfo& source;
    const FileInfo& target;
    Error& result;
    ~finish() {
      f->itemEvent(events::ItemFinished, source.Name, "file", "delete", &result);
      f->itemEvent(events::ItemFinished, target.Name, "file", "update", &result);
    }
  } finisher{this, source, target, result};

  l().Debugln(String(), "taking rename shortcut", logger::Quoted(source.Name), "->",
              logger::Quoted(target.Name));

  Error moveErr;
  if (versioner_) {
    moveErr = r.Copy(source.Name, target.Name);
    if (!moveErr) {
      moveErr = r.InWritableDir(
          [&](std::string_view) { return versioner_->Archive(r.FullPath(source.Name)); },
          source.Name);
    }
  } else {
    moveErr = r.TryRename(source.Name, target.Name);
  }

  if (moveErr) {
    // The source stays for the normal deletion step, which versions it; the target is
    // fetched the normal way later.
    l().Infof("Puller (folder %q, file %q): rename from %q: %v", folderID_, target.Name,
              source.Name, moveErr);
    if (versioner_) {
      Error rmErr = r.Remove(target.Name);  // a partial copy must not stay at the target
      (void)rmErr;
    }
    result = moveErr;
    return renameOutcome::sourceLeft;
  }

  dbUpdates_.Send({source, dbJobFileDeleted});
  auto applied = shortcutFile(target);
  if (!applied) {
    l().Infof("Puller (folder %q, file %q): rename from %q metadata: %v", folderID_,
              target.Name, source.Name, applied.error());
    newError(target.Name, applied.error());
    result = applied.error();
    return renameOutcome::done;
  }
  dbUpdates_.Send({std::move(*applied), dbJobFile});
  return renameOutcome::done;
}

Result<FileInfo> rwFolder::shortcutFile(const FileInfo& file) {
  auto rootRes = root();
  if (!rootRes) return std::unexpected(rootRes.error());
  const fs::Root r = *rootRes;
  if (!ignorePermissions(file)) {
    if (Error err = r.Chmod(file.Name, file.Permissions & 0777)) {
      l().Infof("Puller (folder %q, file %q): shortcut: chmod: %v", folderID_, file.Name, err);
      newError(file.Name, err);
      return std::unexpected(err);
    }
  }
  const auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(file.ModTime());
  {
    sync::MutexLock lock(*rootMut_);
    Error err = mtimeFS_ ? mtimeFS_->Chtimes(file.Name, t, t) : r.Chtimes(file.Name, t, t);
    (void)err;  // a time that cannot be set is found and corrected by the next scan
  }
  FileInfo record = file;
  if (auto cur = services_->CurrentFolderFile(folderID_, file.Name)) {
    record.Version = record.Version.Merge(cur->Version);
  }
  return record;
}

Error rwFolder::shortcutSymlink(const FileInfo& file) {
  auto rootRes = root();
  if (!rootRes) return rootRes.error();
  const auto kind = file.Type == protocol::FileInfoTypeSymlinkDirectory
                        ? symlinks::TargetDirectory
                        : symlinks::TargetFile;
  Error err = symlinks::ChangeType(*rootRes, file.Name, kind);
  if (err) {
    l().Infof("Puller (folder %q, file %q): symlink shortcut: %v", folderID_, file.Name, err);
    newError(file.Name, err);
  }
  return err;
}

}  // namespace qm::model
