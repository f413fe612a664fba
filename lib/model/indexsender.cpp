// Index exchange: receiving a peer's index, download progress and block availability, and
// the index senders.
#include "model/indexsender.h"

#include <shared_mutex>
#include <thread>

#include "model/indexsorter.h"
#include "model/model.h"
#include "util/format.h"

namespace qm::model {

// Does one pass: collects the local records above minSequence in a sorter, then sends them in
// batches. maxSequence is raised while collecting, before anything is sent, so after an error it
// may cover records the peer never got and must not be used as the next start.
indexPass sendIndexTo(int64_t minSequence, protocol::Connection& conn, const std::string& folder,
                      db::FileSet& fs, const std::string& location) {
  const DeviceID device = conn.ID();
  const std::string name = conn.Name();
  indexPass pass;
  pass.maxSequence = minSequence;
  // Starting from zero, the first message is an Index, which makes the receiver replace what it
  // holds; all later ones are updates that add to it.
  bool initial = minSequence == 0;
  std::vector<FileInfo> batch;
  batch.reserve(kMaxBatchRecords);
  size_t batchSize = 0;

  auto sorter = NewIndexSorter(location);
  // Only the records above minSequence are decoded: a pass after each change would otherwise
  // decode the whole local list for a few records.
  Error walkErr =
      fs.WithHaveAbove(protocol::LocalDeviceID, minSequence, [&](const db::FileIntf& fi) {
        const FileInfo* f = fi.AsFileInfo();
        if (!f || f->Sequence <= minSequence) return true;
        pass.maxSequence = std::max(pass.maxSequence, f->Sequence);
        if (Error err = sorter->Append(*f)) {
          // Returning false merely stops the walk, so the cause is kept in the pass, and it is
          // checked before the walk's own error.
          pass.err = err;
          pass.sorterFailed = true;
          return false;
        }
        return true;
      });
  if (pass.err) return pass;
  if (walkErr) {
    pass.err = walkErr;
    pass.storeFailed = true;
    return pass;
  }

  auto send = [&](bool asIndex) {
    return asIndex ? conn.Index(folder, std::move(batch)) : conn.IndexUpdate(folder, std::move(batch));
  };
  Error sortErr = sorter->Sorted([&](const FileInfo& f) {
    // The check runs before the record is added. A batch therefore never exceeds the record limit,
    // but may pass the byte limit by its last record. As the record is added after the flush, the
    // batch left for the end is not empty.
    if (batch.size() == kMaxBatchRecords || batchSize > kMaxBatchBytes) {
      // Sending moves the batch away, so the count for the log is taken first.
      const size_t n = batch.size();
      Error err = send(initial);
      if (err) {
        pass.err = err;
        return false;
      }
      l().Debugf("sendIndexes for %s-%s/%q: %d files (<%d bytes) (%s)", device, name, folder, n,
                 batchSize, initial ? "initial index" : "batched update");
      initial = false;
      // A moved-from vector has no promised content, so a fresh one is started.
      batch = {};
      batch.reserve(kMaxBatchRecords);
      batchSize = 0;
    }
    batchSize += f.ProtoSize();
    batch.push_back(f);
    return true;
  });
  if (sortErr) {
    pass.err = sortErr;
    pass.sorterFailed = true;
  }
  if (pass.err) return pass;

  const size_t n = batch.size();
  // Still initial means that no batch went out during sorting. The Index is then sent even with no
  // records, so that the peer also hears of an empty folder.
  if (initial) {
    pass.err = send(true);
    if (!pass.err) l().Debugf("sendIndexes for %s-%s/%q: %d files (small initial index)", device, name, folder, n);
  } else if (!batch.empty()) {
    pass.err = send(false);
    if (!pass.err) l().Debugf("sendIndexes for %s-%s/%q: %d files (last batch)", device, name, folder, n);
  }
  return pass;
}

indexPass sendIndexes(protocol::Connection& conn, const std::string& folder, db::FileSet& fs,
                      int64_t startSequence, const std::string& location,
                      const indexWaiter& wait, std::chrono::milliseconds pause) {
  const DeviceID device = conn.ID();
  const std::string name = conn.Name();
  l().Debugf("sendIndexes for %s-%s/%q starting (slv=%d)", device, name, folder, startSequence);
  // A zero timeout only reads the current generation. It is read before the first pass so that a
  // wake-up during that pass makes the next wait return at once instead of being lost.
  uint64_t gen = wait(0, std::chrono::milliseconds(0));
  indexPass pass = sendIndexTo(startSequence, conn, folder, fs, location);
  int64_t prevSequence = pass.maxSequence;
  while (!pass.err) {
    if (conn.Closed()) break;
    // Nothing new: sleep until a wake-up or the timeout, then start the loop again, which also
    // notices a connection closed meanwhile.
    if (fs.Sequence(protocol::LocalDeviceID) <= prevSequence) {
      gen = wait(gen, std::chrono::duration_cast<std::chrono::milliseconds>(kIndexSenderWait));
      continue;
    }
    pass = sendIndexTo(prevSequence, conn, folder, fs, location);
    prevSequence = pass.maxSequence;
    // The pause lets changes that come in quick succession gather into one pass.
    std::this_thread::sleep_for(pause);
  }
  l().Debugf("sendIndexes for %s-%s/%q exiting: %v", device, name, folder, pass.err);
  return pass;
}

// --- the model's side ---

void Model::wakeIndexSenders() {
  {
    // The counter changes under the mutex, so a waiter cannot miss the step between testing the
    // counter and going to sleep.
    std::lock_guard lock(wakeMut_);
    wakeGen_++;
  }
  wakeCV_.notify_all();
}

uint64_t Model::waitIndexWakeup(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(wakeMut_);
  // The predicate covers spurious wake-ups and changes made before the call: with seen at 4 and
  // the counter at 5 it returns 5 without sleeping. After a timeout the returned value equals
  // seen.
  wakeCV_.wait_for(lock, timeout, [&] { return wakeGen_ != seen; });
  return wakeGen_;
}

void Model::startIndexSender(std::shared_ptr<ConnectionRecord> conn, const std::string& folder,
                             std::shared_ptr<db::FileSet> fs, int64_t startSequence,
                             std::string location) {
  std::shared_ptr<protocol::Connection> proto = conn->Protocol();
  if (!proto) return;
  // Counted before the thread exists, so that the task is never running uncounted.
  taskStarted();
  taskThreads_.Go([this, conn = std::move(conn), proto = std::move(proto), folder,
                   fs = std::move(fs), startSequence, location = std::move(location)]() mutable {
    indexPass pass;
    bool ourFault = false;
    try {
      pass = sendIndexes(
          *proto, folder, *fs, startSequence, location,
          [this](uint64_t seen, std::chrono::milliseconds t) { return waitIndexWakeup(seen, t); });
      // An error from sending alone is not counted as our fault and does not lead to closing the
      // connection here.
      ourFault = pass.sorterFailed || pass.storeFailed;
    } catch (const std::exception& e) {
      // An allocation failure or a bug ends this sender and its connection, not the process.
      pass.err = Error(Sprintf("index sender: %s", e.what()));
      ourFault = true;
    } catch (...) {
      pass.err = Error("index sender: unknown exception");
      ourFault = true;
    }
    if (ourFault) {
      // The peer misses part of our index and would never hear of later changes on this
      // connection; a new connection negotiates the start again.
      l().Infof("Sending index of folder %q to %s failed: %v", folder, proto->ID(), pass.err);
      (void)closeRawConn(*conn);
    }
    // The references go before taskEnded, so a task counted as ended no longer holds the
    // connection or the file set.
    conn.reset();
    proto.reset();
    fs.reset();
    taskEnded();
  });
}

void Model::Index(const DeviceID& device, const std::string& folder, std::vector<FileInfo> files) {
  l().Debugf("IDX(in): %s %q: %d files", device, folder, files.size());
  receiveIndex(device, folder, files, false);
}

void Model::IndexUpdate(const DeviceID& device, const std::string& folder,
                        std::vector<FileInfo> files) {
  l().Debugf("%v IDXUP(in): %s / %q: %d files", String(), device, folder, files.size());
  receiveIndex(device, folder, files, true);
}

// Common path for both messages. Records of a folder not shared with the sender are dropped before
// any state is touched.
void Model::receiveIndex(const DeviceID& device, const std::string& folder,
                         std::vector<FileInfo>& files, bool update) {
  if (!folderSharedWith(folder, device)) {
    l().Debugf("%s unexpected folder ID %q sent from device %q; ensure that the folder exists and "
               "that this device is selected under \"Share With\" in the folder configuration.",
               update ? "Update for" : "Index for", folder, device.String());
    return;
  }
  std::shared_ptr<db::FileSet> fs;
  std::shared_ptr<service> r;
  {
    // Shared pointers are copied under the lock, so both objects stay alive while the records are
    // stored without it.
    sync::ReadLock lock(*fmut_);
    if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) fs = it->second;
    if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) r = it->second;
  }
  // An update needs a runner, whereas a full index is stored without one; hence the test of r at
  // the end.
  if (!fs || (update && !r)) return;

  {
    const auto forget = makeForgetUpdate(files);
    sync::ReadLock lock(*pmut_);
    auto it = deviceDownloads_.find(device);
    if (it != deviceDownloads_.end()) updateDownloadState(it->second.get(), folder, forget);
  }
  const size_t items = files.size();
  // A full index replaces all that was held for this device, an update only adds to it or
  // overwrites. If storing fails, no event is published and the runner is not told.
  Error err = update ? fs->Update(device, files) : fs->Replace(device, files);
  if (err) {
    l().Infof("Storing the index of %s for folder %q: %v", device, folder, err);
    return;
  }
  publish_(events::RemoteIndexUpdated, events::Data{{"device", device.String()},
                                                    {"folder", folder},
                                                    {"items", items},
                                                    {"version", fs->Sequence(device)}});
  if (r) r->IndexUpdated();
}

void Model::DownloadProgress(const DeviceID& device, const std::string& folder,
                             const std::vector<protocol::FileDownloadProgressUpdate>& updates) {
  if (!folderSharedWith(folder, device)) return;
  {
    sync::ReadLock lock(*fmut_);
    auto it = folderCfgs_.find(folder);
    if (it == folderCfgs_.end() || it->second.Type == config::FolderTypeReadOnly ||
        it->second.DisableTempIndexes) {
      return;
    }
  }
  std::optional<std::map<std::string, int>> state;
  {
    // The state object belongs to the map, so its pointer is used only under the lock. The counts
    // are copied out and published after the lock is released.
    sync::ReadLock lock(*pmut_);
    auto it = deviceDownloads_.find(device);
    deviceDownloadState* s = it == deviceDownloads_.end() ? nullptr : it->second.get();
    updateDownloadState(s, folder, updates);
    state = blockCounts(s, folder);
  }
  events::Data data{{"device", device.String()}, {"folder", folder}, {"state", nullptr}};
  // Without counts the event still goes out, with a null state.
  if (state) data["state"] = *state;
  publish_(events::RemoteDownloadProgress, std::move(data));
}

std::vector<model::Availability> Model::Availability(const std::string& folder,
                                                     const std::string& file,
                                                     const protocol::Vector& version,
                                                     const protocol::BlockInfo& block) {
  std::shared_ptr<db::FileSet> fs;
  {
    sync::ReadLock flock(*fmut_);
    if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) fs = it->second;
  }
  if (!fs) return {};
  // The devices the file set names for this file are the candidates to choose from. The folder
  // lock has been released by now, and an unknown folder has already given an empty list.
  return AvailabilityAmong(folder, file, version, block, fs->Availability(file));
}

}  // namespace qm::model
