// Remote download state, block availability and device activity.
#include "model/downloadstate.h"

#include <climits>
#include <mutex>

#include "model/model.h"

namespace qm::model {

// The whole batch runs under one exclusive lock, so readers see either none or all of it, and
// updates apply in list order. Each branch keeps total_ equal to the summed lengths of the lists
// in files_, which the limit check below relies on.
void deviceFolderDownloadState::Update(
    const std::vector<protocol::FileDownloadProgressUpdate>& updates) {
  std::unique_lock lock(mut_);
  for (const auto& u : updates) {
    auto it = files_.find(u.Name);
    if (u.UpdateType == protocol::UpdateTypeForget) {
      // A Forget for another version is ignored, so a late one for an old version cannot drop the
      // entry of the version now being pulled.
      if (it != files_.end() && it->second.version.Equal(u.Version)) {
        // The size must be taken off before the erase, which invalidates the iterator.
        total_ -= it->second.blockIndexes.size();
        files_.erase(it);
      }
      continue;
    }
    if (u.UpdateType != protocol::UpdateTypeAppend) continue;
    // Only new names are refused here; a name already present can still grow or change version
    // when the map is full.
    if (it == files_.end() && files_.size() >= kMaxAnnouncedNames) {
      // Even an append without blocks makes an entry, and every entry is in each count map.
      l().Debugf("Dropping download progress for %q: more than %d file names announced", u.Name,
                 kMaxAnnouncedNames);
      continue;
    }
    const bool replace = it == files_.end() || !it->second.version.Equal(u.Version);
    const size_t had = it == files_.end() ? 0 : it->second.blockIndexes.size();
    // With total_ 10 and a list of 4, three indexes for a new version give 10 - 4 + 3 = 9, while
    // three more for the same version give 13. The subtraction cannot wrap, because had is part of
    // total_.
    const size_t after = replace ? total_ - had + u.BlockIndexes.size()
                                 : total_ + u.BlockIndexes.size();
    // Reaching the limit exactly is accepted. A refused update changes nothing, so a refused
    // version change leaves the old version and its blocks in place.
    if (after > kMaxAnnouncedBlockIndexes) {
      l().Debugf("Dropping download progress for %q: more than %d block indexes announced",
                 u.Name, kMaxAnnouncedBlockIndexes);
      continue;
    }
    if (replace) {
      auto& entry = files_[u.Name];
      entry.blockIndexes = u.BlockIndexes;
      entry.version = u.Version;
    } else {
      auto& list = it->second.blockIndexes;
      list.insert(list.end(), u.BlockIndexes.begin(), u.BlockIndexes.end());
    }
    total_ = after;
  }
}

bool deviceFolderDownloadState::Has(const std::string& file, const protocol::Vector& version,
                                    int32_t index) const {
  std::shared_lock lock(mut_);
  auto it = files_.find(file);
  // Indexes count only for the exact version they were announced for.
  if (it == files_.end() || !it->second.version.Equal(version)) return false;
  const auto& list = it->second.blockIndexes;
  return std::find(list.begin(), list.end(), index) != list.end();
}

std::map<std::string, int> deviceFolderDownloadState::GetBlockCounts() const {
  std::shared_lock lock(mut_);
  std::map<std::string, int> counts;
  // Counts are list lengths, so repeated indexes count again and a name announced without blocks
  // appears with 0.
  for (const auto& [name, entry] : files_) counts[name] = static_cast<int>(entry.blockIndexes.size());
  return counts;
}

void deviceDownloadState::Update(
    const std::string& folder, const std::vector<protocol::FileDownloadProgressUpdate>& updates) {
  std::shared_ptr<deviceFolderDownloadState> f;
  {
    std::shared_lock lock(mut_);
    auto it = folders_.find(folder);
    if (it != folders_.end()) f = it->second;
  }
  if (!f) {
    std::unique_lock lock(mut_);
    // Another thread may have added the folder between the two locks, so the slot is checked again
    // and an existing state is kept.
    auto& slot = folders_[folder];
    if (!slot) slot = std::make_shared<deviceFolderDownloadState>();
    f = slot;
  }
  // The folder's own lock is taken after mut_ is released, so a long update does not hold up other
  // folders.
  f->Update(updates);
}

bool deviceDownloadState::Has(const std::string& folder, const std::string& file,
                              const protocol::Vector& version, int32_t index) const {
  std::shared_ptr<deviceFolderDownloadState> f;
  {
    std::shared_lock lock(mut_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return false;
    f = it->second;
  }
  return f->Has(file, version, index);
}

std::optional<std::map<std::string, int>> deviceDownloadState::GetBlockCounts(
    const std::string& folder) const {
  std::shared_lock lock(mut_);
  auto it = folders_.find(folder);
  // No value means the folder was never announced; a known folder whose files were all forgotten
  // gives an empty map.
  if (it == folders_.end()) return std::nullopt;
  return it->second->GetBlockCounts();
}

std::shared_ptr<deviceDownloadState> newDeviceDownloadState() {
  return std::make_shared<deviceDownloadState>();
}

void updateDownloadState(deviceDownloadState* s, const std::string& folder,
                         const std::vector<protocol::FileDownloadProgressUpdate>& updates) {
  if (s) s->Update(folder, updates);
}

bool hasDownloaded(const deviceDownloadState* s, const std::string& folder,
                   const std::string& file, const protocol::Vector& version, int32_t index) {
  return s && s->Has(folder, file, version, index);
}

std::optional<std::map<std::string, int>> blockCounts(const deviceDownloadState* s,
                                                      const std::string& folder) {
  if (!s) return std::nullopt;
  return s->GetBlockCounts(folder);
}

std::vector<protocol::FileDownloadProgressUpdate> makeForgetUpdate(
    const std::vector<protocol::FileInfo>& files) {
  std::vector<protocol::FileDownloadProgressUpdate> out;
  for (const auto& f : files) {
    if (f.IsSymlink() || f.IsDirectory() || f.IsDeleted()) continue;
    out.push_back({.UpdateType = protocol::UpdateTypeForget, .Name = f.Name, .Version = f.Version});
  }
  return out;
}

std::pair<Availability, bool> deviceActivity::leastBusy(
    const std::vector<Availability>& availability) const {
  std::lock_guard lock(mut_);
  int low = INT_MAX;
  std::optional<Availability> best;
  for (const auto& a : availability) {
    auto it = act_.find(a.ID);
    const int usage = it == act_.end() ? 0 : it->second;
    // The strict comparison keeps the earliest entry on ties: usages 2, 1, 1 pick the second.
    // Nothing is reserved here, so two callers can get the same device until one calls using_.
    if (usage < low) {
      low = usage;
      best = a;
    }
  }
  if (!best) return {Availability{}, false};
  return {*best, true};
}

void deviceActivity::using_(const Availability& availability) {
  std::lock_guard lock(mut_);
  act_[availability.ID]++;
}

void deviceActivity::done(const Availability& availability) {
  std::lock_guard lock(mut_);
  // Each call must follow a using_ for the same device, or the count goes below zero and leastBusy
  // favours that device. Entries stay in the map at 0.
  act_[availability.ID]--;
}

int deviceActivity::count(const protocol::DeviceID& device) const {
  std::lock_guard lock(mut_);
  auto it = act_.find(device);
  return it == act_.end() ? 0 : it->second;
}

std::unique_ptr<deviceActivity> newDeviceActivity() { return std::make_unique<deviceActivity>(); }

deviceActivity& activity() {
  // The tracker is never destroyed, so threads still running at process exit can use it.
  static deviceActivity* a = newDeviceActivity().release();
  return *a;
}

}  // namespace qm::model
