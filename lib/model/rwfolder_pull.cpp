// The send-receive runner's checks on what a pull pass may apply.
#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/globalholders.h"
#include "model/model.h"
#include "model/rwfolder.h"
#include "scanner/blocks.h"
#include "symlinks/symlinks.h"
#include "util/format.h"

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
  // A peer may announce a target of any length; it would be fetched and read back whole.
  if (const FileInfo* full = file.AsFileInfo()) {
    if (Error err = symlinkTargetValid(*full)) return err;
  } else if (file.IsSymlink() && file.FileSize() > kMaxSymlinkTarget) {
    return errSymlinkTargetTooLong;
  }
  // windowsInvalidFilename is not applied: those characters are legal on this platform.
  return {};
}

}  // namespace qm::model

namespace qm::model {

namespace {

// The first exception of a pass's stages.
class stageFailure {
 public:
  // A stage's thread body: work, and when it throws, the exception noted and then drain,
  // which keeps taking the stage's input so that no other stage waits on it for ever.
  template <typename Work, typename Drain>
  auto guard(Work work, Drain drain) {
    return [this, work = std::move(work), drain = std::move(drain)]() mutable {
      try {
        work();
      } catch (...) {
        note(std::current_exception());
        drain();
      }
    };
  }
  void note(std::exception_ptr e) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(e);
    failed_.store(true);
  }
  bool failed() const { return failed_.load(); }
  std::exception_ptr first() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::exception_ptr first_;
  std::atomic<bool> failed_{false};
};

// The threads that put finished files into place: for small files a file's rename, time,
// event and record hand-over cost more than one thread keeps up with beside the pullers.
constexpr int kFinishers = 2;

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::shared_ptr<ownBlocks> rwFolder::loadOwnBlocks(db::FileSet* set, size_t plannedBlocks) {
  if (set == nullptr || services_->finder() == nullptr) return nullptr;
  // Filling the filter reads every entry of the map once; a pass that fetches few blocks into
  // a large folder searches the map for those few instead.
  const size_t maxEntries = std::min<size_t>(4 * plannedBlocks + 65536, size_t{1} << 22);
  const db::Counts local = set->LocalSize();
  const auto estimate =
      static_cast<size_t>(local.Files + local.Symlinks + local.Bytes / kPullBlockSize);
  if (estimate > maxEntries) return nullptr;
  return ownBlocks::Load(model_.database(), folderID_, maxEntries, estimate + plannedBlocks);
}

void rwFolder::dropQueue() {
  while (queue_->Pop().second) {
  }
  for (const auto& name : queue_->Jobs().first) queue_->Done(name);
}

int rwFolder::pullerIteration(const std::shared_ptr<ignore::Matcher>& ignores) {
  // Every stage runs on threads of its own, and a rendezvous between two costs a sleep and a
  // wake-up per file or block, which for small files is more than the work handed over. Short
  // buffers let a stage go on while the next is busy, and still hold it when that one falls
  // behind: the temporary files in flight stay bounded by these sizes and the puller count.
  Chan<copyBlocksState> copyChan(16);
  Chan<pullBlockState> pullChan(16);
  Chan<std::shared_ptr<sharedPullerState>> finisherChan(64);
  l().Debugln(String(), "c", copiers_, "p", pullers_);

  // Jobs wait in the updater's own batch for the next write anyway; the buffer spares the
  // finisher the hand-over of each one.
  dbUpdates_ = Chan<dbUpdateJob>(64);
  // An exception on a stage (an allocation failure, a panic) must not end the process: the
  // stage keeps taking its input, dropping it, so no other stage waits on it, and the pass
  // ends with the first such error once every stage has stopped.
  stageFailure failure;
  auto dropping = [svc = services_](auto& in) {
    return [svc, &in] {
      while (auto item = in.Recv()) {
        using T = std::decay_t<decltype(*item)>;
        try {
          if constexpr (std::is_same_v<T, std::shared_ptr<sharedPullerState>>) {
            svc->deregisterProgress(*item);
          } else if constexpr (!std::is_same_v<T, dbUpdateJob>) {
            svc->deregisterProgress(item->state);
          }
        } catch (...) {
        }
      }
    };
  };
  // The filter of the folder's own block map, made when the stages start; the updater and the
  // copiers see it through passBlocks_, which is cleared before the filter goes, once every
  // stage has been joined (the stopper below is destroyed first).
  std::shared_ptr<ownBlocks> blocks;
  struct clearBlocks {
    std::atomic<ownBlocks*>& p;
    ~clearBlocks() { p.store(nullptr); }
  } clearer{passBlocks_};
  std::thread updater(failure.guard([this] { dbUpdaterRoutine(); }, dropping(dbUpdates_)));
  // The stages that fetch and finish files start once the walk has found a file to fetch: a
  // device that others pull from checks its need after each of their index updates, and
  // almost always finds nothing.
  std::vector<std::thread> copiers, pullers;
  std::vector<std::thread> finishers;
  auto startStages = [&] {
    for (int i = 0; i < copiers_; i++) {
      copiers.emplace_back(failure.guard([&] { copierRoutine(copyChan, pullChan, finisherChan); },
                                         dropping(copyChan)));
    }
    for (int i = 0; i < pullers_; i++) {
      pullers.emplace_back(
          failure.guard([&] { pullerRoutine(pullChan, finisherChan); }, dropping(pullChan)));
    }
    for (int i = 0; i < kFinishers; i++) {
      finishers.emplace_back(
          failure.guard([&] { finisherRoutine(finisherChan); }, dropping(finisherChan)));
    }
  };

  // Every stage is stopped and joined on every way out, in the order that lets each drain:
  // an exception on this task (the walk, the pop loop, the deletions) then goes on to the
  // supervisor with no thread left running.
  struct stopper {
    Chan<copyBlocksState>& copyChan;
    Chan<pullBlockState>& pullChan;
    Chan<std::shared_ptr<sharedPullerState>>& finisherChan;
    std::vector<std::thread>& copiers;
    std::vector<std::thread>& pullers;
    std::vector<std::thread>& finishers;
    std::thread& updater;
    Chan<dbUpdateJob>& updates;
    bool fetching = true, updating = true;
    void stopFetching() {
      if (!std::exchange(fetching, false)) return;
      copyChan.Close();
      for (auto& t : copiers) t.join();
      pullChan.Close();
      for (auto& t : pullers) t.join();
      finisherChan.Close();
      for (auto& t : finishers) t.join();
    }
    void stopUpdater() {
      if (!std::exchange(updating, false)) return;
      updates.Close();
      updater.join();
    }
    ~stopper() {
      const bool early = fetching || updating;
      stopFetching();
      stopUpdater();
      if (early) self.dropQueue();
    }
    rwFolder& self;
  } stages{copyChan, pullChan,   finisherChan, copiers, pullers, finishers,
           updater,  dbUpdates_, true,         true,    *this};

  auto set = model_.fileSet(folderID_);
  // Whether name is there (as a directory when dir is set); an entry that cannot be looked at
  // counts as there.
  auto onDisk = [this](const std::string& name, bool dir) {
    auto r = root();
    if (!r) return !dir;
    auto info = r->Lstat(name);
    if (!info) return !IsNotExist(info.error()) && !dir;
    return !dir || (info->IsDir() && !info->IsSymlink());
  };

  int changed = 0;
  size_t plannedBlocks = 0;
  std::map<std::string, FileInfo> fileDeletions;
  std::map<std::string, std::vector<FileInfo>> buckets;
  std::vector<FileInfo> dirDeletions;
  leftoverTemps temps;

  // Deals with deletions and directories at once; files are left to the caller.
  auto handleItem = [&](const FileInfo& file) {
    if (file.IsDeleted()) {
      if (file.IsDirectory()) {
        dirDeletions.push_back(file);
        return true;
      }
      fileDeletions[file.Name] = file;
      auto cur = services_->CurrentFolderFile(folderID_, file.Name);
      if (cur && !cur->IsDeleted() && !cur->IsSymlink() && !cur->IsDirectory() &&
          !cur->Blocks.empty()) {
        const auto& h = cur->Blocks.front().Hash;
        buckets[std::string(h.begin(), h.end())].push_back(*cur);
      }
      return true;
    }
    if (file.IsDirectory()) {
      l().Debugln("Creating directory", logger::Quoted(file.Name));
      handleDir(file);
      // A directory that could not be made counts as a change, so the folder is never
      // reported in sync while it is missing.
      if (!onDisk(file.Name, true)) changed++;
      return true;
    }
    return false;
  };

  if (set) {
    // The walk waits on dbUpdates while the updater commits: the set's need walk holds no
    // update lock.
    Error err = set->WithNeedAndHolders(protocol::LocalDeviceID, [&](const db::FileIntf& intf,
                                                                     const auto& holders) {
      if (shouldIgnore(intf, ignores.get(), ignoreDelete_)) return true;
      if (Error bad = fileValid(intf)) {
        newError(intf.FileName(), bad);
        changed++;
        return true;
      }
      const FileInfo* file = intf.AsFileInfo();
      if (file == nullptr) return true;
      if (l().DebugOn()) l().Debugln(String(), "handling", logger::Quoted(file->Name));
      if (handleItem(*file)) return true;
      for (const auto& device : holders) {
        if (model_.ConnectedTo(device)) {
          queue_->Push(file->Name, file->Size,
                       std::chrono::system_clock::time_point(
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               file->ModTime().time_since_epoch())));
          temps.plan(file->Name);
          plannedBlocks += file->Blocks.size();
          changed++;
          break;
        }
      }
      return true;
    });
    if (err) {
      // A walk cut short by the store is no "nothing needed": the pass fails, and what it
      // planned from a part of the list (deletions above all) is not applied.
      l().Infoln(String(), "walking the need list:", err);
      passErr_ = Error(Sprintf("walking the need list: %s", err.message()));
      for (auto [name, ok] = queue_->Pop(); ok; std::tie(name, ok) = queue_->Pop()) {
        queue_->Done(name);
      }
      // The stages' stopper ends the updater and joins every thread.
      return changed;
    }
  }

  switch (order_) {
    case config::OrderRandom: queue_->Shuffle(); break;
    case config::OrderSmallestFirst: queue_->SortSmallestFirst(); break;
    case config::OrderLargestFirst: queue_->SortLargestFirst(); break;
    case config::OrderOldestFirst: queue_->SortOldestFirst(); break;
    case config::OrderNewestFirst: queue_->SortNewestFirst(); break;
    default: break;
  }

  for (;;) {
    bool stopped = false;
    (void)stop_.TryRecv(&stopped);
    if (stopped || failure.failed()) break;
    auto [name, ok] = queue_->Pop();
    if (!ok) break;
    if (finishers.empty()) {
      // Until now the pass has recorded directories only, which have no blocks.
      blocks = loadOwnBlocks(set.get(), plannedBlocks);
      passBlocks_.store(blocks.get());
      startStages();
    }
    // The record and the devices that hold its version, from one read: the holders go along
    // to the request of the file's first block.
    std::optional<db::GlobalWithHolders> read;
    if (model_.fileSet(folderID_) && model_.database()) {
      read = db::GetGlobalWithHolders(model_.database(), folderID_, name);
    }
    const FileInfo* global = read ? &read->file : nullptr;
    if (!global || handleItem(*global)) {
      queue_->Done(name);
      continue;
    }
    if (!global->IsSymlink() && !global->Blocks.empty()) {
      const auto& h = global->Blocks.front().Hash;
      auto it = buckets.find(std::string(h.begin(), h.end()));
      bool renamed = false;
      if (it != buckets.end()) {
        auto& cands = it->second;
        for (size_t i = 0; i < cands.size(); i++) {
          if (!scanner::BlocksEqual(cands[i].Blocks, global->Blocks)) continue;
          std::string source = cands[i].Name;
          cands[i] = cands.back();
          cands.pop_back();
          auto del = fileDeletions.find(source);
          if (del == fileDeletions.end()) continue;
          FileInfo deletion = del->second;
          fileDeletions.erase(del);
          const renameOutcome outcome = renameFile(deletion, *global);
          // A source the shortcut did not move is still deleted at the end of the pass, and a
          // target it did not take is pulled the normal way; dropping either would leave the
          // folder needing them pass after pass.
          if (outcome != renameOutcome::done) fileDeletions.emplace(source, std::move(deletion));
          renamed = outcome != renameOutcome::notTaken;
          break;
        }
      }
      if (renamed) {
        queue_->Done(name);
        continue;
      }
    }
    handleFile(std::move(read->file), copyChan, &temps, std::move(read->holders),
               !read->localListed);
  }

  stages.stopFetching();
  if (!failure.failed()) {
    for (const auto& [name, file] : fileDeletions) {
      l().Debugln("Deleting file", logger::Quoted(name));
      deleteFile(file);
      if (onDisk(name, false)) changed++;
    }
    for (auto it = dirDeletions.rbegin(); it != dirDeletions.rend(); ++it) {
      l().Debugln("Deleting dir", logger::Quoted(it->Name));
      deleteDir(*it, ignores);
      if (onDisk(it->Name, false)) changed++;
    }
  }
  stages.stopUpdater();
  if (failure.failed()) {
    const std::exception_ptr e = failure.first();
    l().Infof("Folder %q: pull pass failed: %s", folderID_, describe(e));
    dropQueue();
    std::rethrow_exception(e);
  }
  return changed;
}

}  // namespace qm::model

namespace qm::model {

void rwFolder::Serve() {
  l().Debugln(String(), "starting");
  // Every way out of the loop stops both timers, so a run after a restart by the supervisor
  // arms them again as construction did for the first: the scan after 1 ms, the pull check
  // after a second.
  if (served_) {
    scan_.timer().Reset(std::chrono::milliseconds(1));
    pullTimer_.Reset(std::chrono::seconds(1));
  }
  served_ = true;
  struct onExit {
    rwFolder* f;
    ~onExit() {
      f->pullTimer_.Stop();
      f->scan_.timer().Stop();
      f->setState(folderState::FolderIdle);
      l().Debugln(f->String(), "exiting");
    }
  } exit{this};

  int64_t prevSeq = 0;
  std::string prevIgnoreHash;
  bool initialScanDone = false;
  {
    bool closed = false;
    (void)initialScanCompleted_.TryRecv(&closed);
    initialScanDone = closed;
  }

  auto pull = [&] {
    if (!initialScanDone) {
      l().Debugln(String(), "skip (initial)");
      pullTimer_.Reset(sleep_);
      return;
    }
    std::shared_ptr<ignore::Matcher> ignores;
    {
      sync::ReadLock lock(*model_.fmut_);
      if (auto it = model_.folderIgnores_.find(folderID_); it != model_.folderIgnores_.end()) {
        ignores = it->second;
      }
    }
    std::string hash = ignores ? ignores->Hash() : std::string();
    if (hash != prevIgnoreHash) {
      l().Debugln(String(), "ignore patterns have changed, resetting prevVer");
      prevSeq = 0;
      prevIgnoreHash = hash;
    }
    auto [curSeq, ok] = model_.RemoteSequence(folderID_);
    if (!ok || curSeq == prevSeq) {
      l().Debugln(String(), "skip (curSeq == prevSeq)", prevSeq, ok);
      pullTimer_.Reset(sleep_);
      return;
    }
    // The root first: a path that names another directory now is reported as such, and the
    // health check (which would clear that error again) is not asked.
    Error rootErr = passRootAfterRescan();
    if (!rootErr.Is(errFolderPathChanged)) {
      if (Error err = model_.CheckFolderHealth(folderID_)) rootErr = err;
    }
    if (rootErr) {
      l().Infoln("Skipping folder", folderID_, "pull due to folder error:", rootErr);
      pullTimer_.Reset(sleep_);
      return;
    }
    l().Debugln(String(), "pulling", prevSeq, curSeq);
    setState(folderState::FolderSyncing);
    clearErrors();
    for (int tries = 1;; tries++) {
      // Every pass works in the directory the path names when it starts, and only in one
      // that was scanned; the first one's root was opened above.
      if (Error err = tries == 1 ? Error() : openPassRoot()) {
        if (err.Is(errFolderPathChanged)) reportFolderError(err);
        l().Infoln("Skipping folder", folderID_, "pull due to folder error:", err);
        pullTimer_.Reset(sleep_);
        break;
      }
      int changed = pullerIteration(ignores);
      l().Debugln(String(), "changed", changed);
      if (Error err = std::exchange(passErr_, Error())) {
        // The next pass tries again; until one succeeds the folder shows the error.
        setError(err);
        pullTimer_.Reset(pause_);
        return;
      }
      if (changed == 0) {
        auto [lv, ok2] = model_.RemoteSequence(folderID_);
        if (ok2 && lv < curSeq) {
          l().Debugln(String(), "adjusting curVer", lv);
          curSeq = lv;
        }
        prevSeq = curSeq;
        l().Debugln(String(), "next pull in", FormatDuration(sleep_));
        pullTimer_.Reset(sleep_);
        break;
      }
      if (tries > 10) {
        l().Infof("Folder %q isn't making progress. Pausing puller for %v.", folderID_,
                  FormatDuration(pause_));
        l().Debugln(String(), "next pull in", FormatDuration(pause_));
        if (auto errs = currentErrors(); !errs.empty()) {
          events::Data list = events::Data::array();
          for (const auto& e : errs) list.push_back({{"path", e.Path}, {"error", e.Err}});
          services_->publish(events::FolderErrors, {{"folder", folderID_}, {"errors", list}});
        }
        pullTimer_.Reset(pause_);
        break;
      }
    }
    // Names that changed on disk while the pass ran are scanned once now.
    if (auto names = takeChangedOnDisk(); !names.empty()) {
      if (Error err = scanSubdirsIfHealthy(names)) {
        l().Infoln(String(), "scanning changed files:", err);
      }
    }
    setState(folderState::FolderIdle);
  };

  bool stopped = false;
  while (!stopped) {
    Select({
        Recv(stop_, [&](auto) { stopped = true; }),
        Recv(remoteIndex_,
             [&](auto) {
               prevSeq = 0;
               pullTimer_.Reset(Clock::Duration::zero());
               l().Debugln(String(), "remote index updated, rescheduling pull");
             }),
        Recv(pullTimer_.C(), [&](auto) { pull(); }),
        Recv(scan_.timer().C(),
             [&](auto) {
               Error err = scanNotingRoot({});
               if (!scan_.HasNoInterval()) scan_.Reschedule();
               if (err || initialScanDone) return;
               l().Infoln("Completed initial scan (rw) of folder", folderID_);
               initialScanDone = true;
               initialScanCompleted_.Close();
             }),
        Recv(scan_.now(),
             [&](std::optional<rescanRequest> req) {
               if (!req) return;
               Error err = scanNotingRoot(req->subdirs);
               // The caller gives up once the runner stops: the answer must not wait then.
               Select({Send(req->err, err), Recv(stop_)});
             }),
        Recv(scan_.delay(),
             [&](std::optional<Clock::Duration> d) {
               if (d) scan_.timer().Reset(*d);
             }),
    });
  }
}

}  // namespace qm::model
