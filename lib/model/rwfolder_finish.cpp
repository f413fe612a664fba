// The end of a pulled file's road: the finisher puts completed temporary files into place
// (with conflict copies or versioning of what stood there), and the database updater records
// every change of the pass in the local index in batches.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "model/conflicts.h"
#include "model/model.h"
#include "model/rwfolder.h"
#include "osutil/osutil.h"
#include "util/format.h"

namespace qm::model {

namespace {

// A local file that changed after the pull was planned is never replaced: that would lose a
// local edit without a conflict copy. The name is scanned after the pull instead.
const Error errModifiedDuringPull("file modified during pull");

constexpr size_t kDBBatchSize = 1000;
constexpr auto kDBFlushInterval = std::chrono::seconds(2);

// The syncs of one batch run on up to this many threads, each taking at least
// kPathsPerSyncThread paths. A sync mostly waits for the disk, and syncs that wait together
// share the file system's journal commits, so a batch of a thousand files costs a few commits
// rather than a thousand one after the other.
constexpr size_t kSyncThreads = 32;
constexpr size_t kPathsPerSyncThread = 16;

// Syncs name beneath root ("." is the root itself) when it is what the update made: a regular
// file, or a directory when dir is set. The open follows no link and never waits on a FIFO, so
// whatever was put at the name since (a link leading elsewhere, a FIFO, a device) is left alone.
Error syncBeneath(const fs::Root& root, const std::string& name, bool dir) {
  if (name == ".") return osutil::SyncDir(root.Path());
  auto f = root.OpenFile(name, O_RDONLY | O_NONBLOCK | (dir ? O_DIRECTORY : 0));
  if (!f) {
    // A link (ELOOP under O_NOFOLLOW), or no directory where one was made: nothing of ours.
    const int e = f.error().Errno();
    if (e == ELOOP || (dir && e == ENOTDIR)) return {};
    return f.error();
  }
  auto st = f->Stat();
  if (!st) return st.error();
  if (dir ? !st->IsDir() : !st->IsRegular()) return {};
  return f->Sync();
}

// Syncs every root-relative name (sorted, each once) and returns when all are done; a failure
// is logged and the others go on.
void syncAll(const fs::Root& root, std::vector<std::string>& paths, bool dirs) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::atomic<size_t> next{0};
  // An exception must not leave a helper's thread: it is taken to the caller's.
  std::mutex failedMut;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      for (size_t i = next++; i < paths.size(); i = next++) {
        if (Error err = syncBeneath(root, paths[i], dirs)) {
          l().Infof("fsync %q failed: %v", root.FullPath(paths[i]), err.message());
        }
      }
    } catch (...) {
      std::lock_guard lock(failedMut);
      if (!failed) failed = std::current_exception();
      next = paths.size();
    }
  };
  const size_t threads =
      std::min(kSyncThreads, (paths.size() + kPathsPerSyncThread - 1) / kPathsPerSyncThread);
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; t++) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones there (and this one) do the rest
      }
    }
    work();
  }  // joined here: the batch is recorded only after every sync has returned
  if (failed) std::rethrow_exception(failed);
  paths.clear();
}

}  // namespace

bool rwFolder::inConflict(const protocol::Vector& current,
                          const protocol::Vector& replacement) const {
  return model::inConflict(current, replacement, model_.shortID());
}

// name is relative to the folder's root.
Error rwFolder::moveForConflict(const std::string& name) {
  auto r = root();
  if (!r) return r.error();
  return model::moveForConflict(
      *r, name, {maxConflicts_, fs::Time(std::chrono::system_clock::now()), String()});
}

void rwFolder::finisherRoutine(const Chan<std::shared_ptr<sharedPullerState>>& in) {
  while (auto state = in.Recv()) {
    auto [closed, err] = (*state)->finalClose();
    if (!closed) continue;
    const std::string& name = (*state)->file().Name;
    if (l().DebugOn()) l().Debugln(String(), "closing", logger::Quoted(name));
    queue_->Done(name);
    if (!err) err = performFinish(*state);
    if (err) {
      l().Infoln("Puller: final:", err);
      newError(name, err);
    }
    itemEvent(events::ItemFinished, name, "file", "update", &err);
    services_->deregisterProgress(*state);
  }
}

Error rwFolder::performFinish(const std::shared_ptr<sharedPullerState>& state) {
  const fs::Root& root = state->root;
  const std::string& name = state->file().Name;
  const std::string& temp = state->tempRel;
  FileInfo record = state->file();
  const sharedPullerState::settledTemp settled = state->settled();

  // The temporary file lies beside the final name: the steps resolve their directory once and
  // then act relative to it.
  fs::ParentCache dir;
  // The usual new file: its settled temporary file has the record's length and bits, and
  // nothing stands at the name. Then all the full way would do is one rename, and a rename
  // that replaces nothing shows "nothing there" in the very step that acts on it. Whatever it
  // meets instead (something at the name, a directory it may not write into) leaves the
  // temporary file where it was for the full way, which starts from a fresh resolution.
  const bool placed = !record.IsSymlink() && settled.size == contentSize(record) &&
                      (ignorePermissions(record) || settled.mode) &&
                      !root.RenameNoReplace(temp, name, dir);
  if (!placed) {
    dir.Reset();
    // The finishers take the full way one at a time: it makes directories writable for a
    // moment, keeps conflict copies and archives, which no two of them may do side by side.
    sync::MutexLock lock(*replaceMut_);
    if (Error err = replaceAtName(*state, record, settled, dir)) return err;
  }

  // A time the file system cannot take shows up at the next scan; nothing to do here.
  const fs::Time mtime(record.ModTime());
  if (settled.mtime) {
    // The file got its time before the rename, which keeps it.
    if (mtimeFS_) mtimeFS_->Record(name, *settled.mtime, mtime);
  } else if (mtimeFS_) {
    (void)mtimeFS_->Chtimes(name, mtime, mtime, dir);
  } else {
    (void)root.Chtimes(name, mtime, mtime, dir);
  }

  dbUpdates_.Send({std::move(record), dbJobFile});
  return {};
}

Error rwFolder::replaceAtName(sharedPullerState& state, FileInfo& record,
                              const sharedPullerState::settledTemp& settled,
                              fs::ParentCache& dir) {
  const fs::Root& root = state.root;
  const std::string& name = record.Name;
  const std::string& temp = state.tempRel;

  // The look at the final name comes first, so that its "nothing there" is a fresh
  // resolution's answer.
  Result<fs::FileInfo> info = mtimeFS_ ? mtimeFS_->Lstat(name, dir) : root.Lstat(name, dir);
  if (!info && info.error().Errno() != ENOENT) {
    // Anything but "nothing there" leaves the name unseen: replacing it blindly could
    // destroy a file.
    return info.error();
  }

  // A temporary file of another length than the record (a leftover's tail, a short write)
  // would be announced to every peer as this version by the next scan.
  {
    std::optional<int64_t> size = settled.size;
    if (!size) {
      auto st = root.Lstat(temp, dir);
      if (!st) return st.error();
      size = st->Size();
    }
    if (*size != contentSize(record)) {
      return Error(
          Sprintf("temporary file holds %d bytes, the record %d", *size, contentSize(record)));
    }
  }
  if (!ignorePermissions(record) && !settled.mode) {
    if (Error err = root.Chmod(temp, record.Permissions & 0777, dir)) return err;
  }

  if (info) {
    // Whatever stands at the name must be what the pull planned against; a change made
    // meanwhile (a new link or directory too) is scanned, never replaced.
    if (!matchesRecord(services_->CurrentFolderFile(folderID_, name), *info)) {
      noteChangedOnDisk(name);
      return errModifiedDuringPull;
    }
    if (info->IsDir() || info->IsSymlink()) {
      // Only an empty directory goes; one with contents fails the file.
      if (Error err = root.InWritableDir([&](std::string_view n) { return root.Remove(n); },
                                         name)) {
        return err;
      }
      // What was checked has been acted on by name: the rename resolves it afresh too.
      dir.Reset();
    } else {
      if (inConflict(state.Version(), record.Version)) {
        record.Version = record.Version.Merge(state.Version());
        state.setVersion(record.Version);
        if (Error err = root.InWritableDir(
                [&](std::string_view n) { return moveForConflict(std::string(n)); }, name)) {
          return err;
        }
        dir.Reset();
      } else if (versioner_) {
        if (Error err = versioner_->Archive(root.FullPath(name))) return err;
        dir.Reset();
      }
    }
  }

  if (record.IsSymlink()) {
    // The temporary file holds the link's target. The link is made under the temporary
    // name and renamed over the final name, so a failure leaves no regular file there.
    std::string target;
    {
      auto f = root.Open(temp);
      if (!f) return f.error();
      // Read with a bound: the file's length was checked, but not against a file grown since.
      uint8_t buf[4096];
      for (;;) {
        auto n = f->Read(buf);
        if (!n) return n.error();
        if (*n == 0) break;
        target.append(reinterpret_cast<const char*>(buf), *n);
        if (static_cast<int64_t>(target.size()) > kMaxSymlinkTarget) {
          return errSymlinkTargetTooLong;
        }
      }
    }
    if (Error err = root.Remove(temp)) return err;
    if (Error err = root.Symlink(target, temp)) return err;
    if (Error err = root.TryRename(temp, name)) {
      (void)root.Remove(temp);
      return err;
    }
    return {};
  }
  return root.TryRename(temp, name, dir);
}

void rwFolder::dbUpdaterRoutine() {
  std::vector<dbUpdateJob> batch;
  batch.reserve(kDBBatchSize);

  // A batch is synced and written to the store beside the collection of the next one, so the
  // finisher handing over its files is not held for the length of a store write. One batch is
  // written at a time and in order; the routine returns only after the last write.
  struct pending {
    std::vector<FileInfo> files;
    std::vector<std::string> syncFiles, syncDirs;
    std::optional<FileInfo> lastFile;
  };
  auto write = [this](pending& p) {
    if (fsync_) {
      if (auto r = root()) {
        syncAll(*r, p.syncFiles, false);
        syncAll(*r, p.syncDirs, true);
      } else {
        l().Infoln(String(), "syncing pulled changes:", r.error());
      }
    }
    if (Error err = services_->updateLocalsFromPulling(folderID_, std::move(p.files))) {
      l().Infoln(String(), "recording pulled changes:", err);
    }
    if (p.lastFile) model_.receivedFile(folderID_, *p.lastFile);
  };
  // What the writing thread threw, taken to this one (a stage of the pass) after the join.
  std::exception_ptr writeFailure;
  std::jthread writing;  // after write, which it uses: joined before write goes
  auto joinWriting = [&] {
    if (writing.joinable()) writing.join();
    if (writeFailure) std::rethrow_exception(std::exchange(writeFailure, nullptr));
  };

  auto flush = [&] {
    auto p = std::make_shared<pending>();
    p->files.reserve(batch.size());
    for (auto& job : batch) {
      if (fsync_) {
        const std::string& name = job.file.Name;
        if (job.jobType == dbJobDir) p->syncDirs.push_back(name);
        if ((job.jobType == dbJobFile || job.jobType == dbJobMetadata) &&
            !job.file.IsSymlink()) {
          p->syncFiles.push_back(name);
        }
        if (job.jobType != dbJobMetadata) {
          const auto slash = name.rfind('/');
          p->syncDirs.push_back(slash == std::string::npos ? std::string(".")
                                                           : name.substr(0, slash));
        }
      }
      if (!job.file.IsInvalid() && !job.file.IsDirectory() &&
          (job.jobType == dbJobFile || job.jobType == dbJobFileDeleted)) {
        p->lastFile = job.file;
      }
      // The copiers' filter learns of the blocks before the write that maps them.
      if (ownBlocks* own = passBlocks_.load()) {
        for (const BlockInfo& b : job.file.Blocks) own->add(b.Hash);
      }
      p->files.push_back(std::move(job.file));
    }
    batch.clear();
    joinWriting();
    try {
      writing = std::jthread([&write, &writeFailure, p] {
        try {
          write(*p);
        } catch (...) {
          writeFailure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      write(*p);  // no thread to be had: the batch is written here
    }
  };

  Timer tick(kDBFlushInterval, model_.clock());
  bool closed = false;
  while (!closed) {
    Select({
        Recv(dbUpdates_,
             [&](std::optional<dbUpdateJob> job) {
               if (!job) {
                 closed = true;
                 return;
               }
               job->file.Sequence = 0;
               batch.push_back(std::move(*job));
               if (batch.size() >= kDBBatchSize) flush();
             }),
        Recv(tick.C(),
             [&](auto) {
               if (!batch.empty()) flush();
               tick.Reset(kDBFlushInterval);
             }),
    });
  }
  if (!batch.empty()) flush();
  joinWriting();
  tick.Stop();
}

}  // namespace qm::model
