// The send-receive runner's directory work and deletions: needed directories are created or
// get their permission bits corrected, and deleted entries are removed, archived or kept as
// conflict copies. Each runs on the runner's task and records its outcome for the pass.
#include <sys/stat.h>

#include "model/conflicts.h"
#include "model/model.h"
#include "model/rwfolder.h"
#include "scanner/tempname.h"

namespace qm::model {

namespace {

// The bits a directory keeps when the puller sets its permissions.
constexpr uint32_t kRetainedBits = S_ISUID | S_ISGID | S_ISVTX;

// Publishes ItemFinished with whatever err holds when the scope ends.
template <typename Publish>
struct finishedEvent {
  Publish publish;
  Error* err;
  ~finishedEvent() { publish(err); }
};

// Records a deletion whose removal ended with removal_err: done when the entry is gone,
// otherwise logged and recorded as the name's failure.
void finishDeletion(rwFolder& f, const fs::Root& root, const FileInfo& file, int job_type,
                    const char* kind, const Error& removal_err) {
  bool gone = !removal_err || IsNotExist(removal_err);
  if (!gone) {
    // The removal may have failed because the entry vanished meanwhile (or a parent became
    // a file); only "not there" counts, never an error that leaves the entry unseen.
    auto info = root.Lstat(file.Name);
    gone = !info && IsNotExist(info.error());
  }
  if (gone) {
    f.dbUpdates().Send({file, job_type});
    return;
  }
  l().Infof("Puller (folder %q, %s %q): delete: %v", f.folderID(), kind, file.Name,
            removal_err.message());
  f.newError(file.Name, removal_err);
}

}  // namespace

void rwFolder::handleDir(const FileInfo& file) {
  const std::string& name = file.Name;
  itemEvent(events::ItemStarted, name, "dir", "update", nullptr);
  Error err;
  auto publish = [&](Error* e) { itemEvent(events::ItemFinished, name, "dir", "update", e); };
  finishedEvent<decltype(publish)> finished{publish, &err};

  const bool ignore_perms = ignorePermissions(file);
  const uint32_t mode = ignore_perms ? 0777 : (file.Permissions & 0777);
  if (l().ShouldDebug("model")) {
    auto cur = services_->CurrentFolderFile(folderID_, name);
    auto describe = [](const FileInfo& f) {
      return fmt::format("{} perm={:o} version={}", f.Name, f.Permissions, f.Version.Counters.size());
    };
    l().Debugf("need dir\n\t%v\n\t%v", describe(file),
               cur ? describe(*cur) : std::string("<none>"));
  }
  auto fail = [&](Error e) {
    err = std::move(e);
    l().Infof("Puller (folder %q, dir %q): %v", folderID_, name, err.message());
    newError(name, err);
  };

  auto r = root();
  if (!r) return fail(r.error());
  const fs::Root& root = *r;

  auto info = root.Lstat(name);
  bool create = false;
  if (info && (!info->IsDir() || info->IsSymlink())) {
    // a. Something else stands where the directory goes.
    if (Error e = root.InWritableDir([&](std::string_view n) { return root.Remove(n); }, name)) {
      return fail(e);
    }
    create = true;
  } else if (!info && info.error().Errno() == ENOENT) {
    create = true;  // b.
  } else if (!info) {
    return fail(info.error());  // c.
  }

  if (create) {
    Error e = root.InWritableDir(
        [&](std::string_view n) -> Error {
          if (Error mk = root.Mkdir(n, mode); mk || ignore_perms) return mk;
          auto made = root.Lstat(n);
          if (!made) return made.error();
          return root.Chmod(n, mode | (made->Perm() & kRetainedBits));
        },
        name);
    if (e) return fail(e);
    dbUpdates_.Send({file, dbJobDir});
    return;
  }

  // d. The directory exists; only its bits may need correcting.
  if (!ignore_perms) {
    if (Error e = root.Chmod(name, mode | (info->Perm() & kRetainedBits))) return fail(e);
  }
  dbUpdates_.Send({file, dbJobDir});
}

void rwFolder::deleteDir(const FileInfo& file, const std::shared_ptr<ignore::Matcher>& ignores) {
  const std::string& name = file.Name;
  itemEvent(events::ItemStarted, name, "dir", "delete", nullptr);
  Error err;
  auto publish = [&](Error* e) { itemEvent(events::ItemFinished, name, "dir", "delete", e); };
  finishedEvent<decltype(publish)> finished{publish, &err};

  auto r = root();
  if (!r) {
    err = r.error();
    l().Infof("Puller (folder %q, dir %q): delete: %v", folderID_, name, err.message());
    newError(name, err);
    return;
  }
  const fs::Root& root = *r;

  // Temporary files of the puller and deletable ignored files would keep the directory from
  // going; anything else in it is a file the user still has and stops the deletion.
  if (auto entries = root.ReadDir(name)) {
    for (const auto& entry : *entries) {
      std::string child = name + "/" + entry;
      bool remove = scanner::defTempNamer.IsTemporary(entry);
      if (!remove && ignores) remove = ignores->Match(child).IsDeletable();
      if (remove) (void)root.RemoveAll(child);
    }
  }
  err = root.InWritableDir([&](std::string_view n) { return root.Remove(n); }, name);
  finishDeletion(*this, root, file, dbJobDirDeleted, "dir", err);
}

void rwFolder::deleteFile(const FileInfo& file) {
  const std::string& name = file.Name;
  itemEvent(events::ItemStarted, name, "file", "delete", nullptr);
  Error err;
  auto publish = [&](Error* e) { itemEvent(events::ItemFinished, name, "file", "delete", e); };
  finishedEvent<decltype(publish)> finished{publish, &err};

  auto r = root();
  if (!r) {
    err = r.error();
    l().Infof("Puller (folder %q, file %q): delete: %v", folderID_, name, err.message());
    newError(name, err);
    return;
  }
  const fs::Root& root = *r;

  FileInfo record = file;
  auto cur = services_->CurrentFolderFile(folderID_, name);
  // A file edited (or made) since the scan holds what no index has seen: it stays, whatever
  // versioning or conflict handling would do with the recorded one. One that is gone already
  // is removed below as before, which records the deletion.
  if (Error e = checkUnchanged(name, cur, /*gone_ok=*/true)) {
    err = e;
    l().Infof("Puller (folder %q, file %q): delete: %v", folderID_, name, err.message());
    newError(name, err);
    return;
  }
  if (cur && inConflict(cur->Version, file.Version)) {
    // The local file holds a change the deletion has not seen: keep it as a conflict copy
    // and record a deletion that covers both versions.
    record.Version = file.Version.Merge(cur->Version);
    err = root.InWritableDir([&](std::string_view n) { return moveForConflict(std::string(n)); },
                             name);
  } else if (versioner_) {
    err = root.InWritableDir(
        [&](std::string_view n) { return versioner_->Archive(root.FullPath(n)); }, name);
  } else {
    err = root.InWritableDir([&](std::string_view n) { return root.Remove(n); }, name);
  }
  finishDeletion(*this, root, record, dbJobFileDeleted, "file", err);
}

}  // namespace qm::model
