// Statistics references and the current records of a folder.
#include "model/model.h"

namespace qm::model {

namespace {
// "lastSeen" is stored at most this often per device; ConnectedTo is asked constantly.
constexpr std::chrono::seconds kLastSeenEvery{1};
}  // namespace

// Returns null for a folder not in folderFiles_. The shared_ptr is copied out under the lock, so
// callers go on using the set after fmut_ is released.
std::shared_ptr<db::FileSet> Model::fileSet(const std::string& folder) const {
  sync::ReadLock lock(*fmut_);
  auto it = folderFiles_.find(folder);
  return it == folderFiles_.end() ? nullptr : it->second;
}

bool Model::ConnectedTo(const DeviceID& device) {
  bool connected;
  {
    sync::ReadLock lock(*pmut_);
    connected = conn_.contains(device);
  }
  // Runs after pmut_ is released, because it takes seenMut_ and then fmut_ for writing; neither is
  // ever waited for here with pmut_ held.
  if (connected) deviceWasSeen(device);
  return connected;
}

void Model::deviceWasSeen(const DeviceID& device) {
  {
    std::lock_guard lock(seenMut_);
    const Clock::TimePoint now = clock_.Now();
    auto it = lastSeenStored_.find(device);
    // With a time stored at 0 s, a call at 0.4 s returns here, while one at exactly 1 s goes on to
    // store again.
    if (it != lastSeenStored_.end() && now - it->second < kLastSeenEvery) return;
    // Set before the store and under the same lock, so of several callers arriving together only
    // one gets past the check.
    lastSeenStored_[device] = now;
  }
  deviceStatRef(device)->WasSeen();
}

std::shared_ptr<stats::DeviceStatisticsReference> Model::deviceStatRef(const DeviceID& device) {
  // Even a lookup needs the write lock, since operator[] inserts a null entry for a new device,
  // which is filled before the lock is released.
  sync::WriteLock lock(*fmut_);
  auto& ref = deviceStatRefs_[device];
  if (!ref) ref = stats::NewDeviceStatisticsReference(db_, device.String());
  return ref;
}

std::shared_ptr<stats::FolderStatisticsReference> Model::folderStatRef(const std::string& folder) {
  sync::WriteLock lock(*fmut_);
  auto& ref = folderStatRefs_[folder];
  if (!ref) ref = stats::NewFolderStatisticsReference(db_, folder);
  return ref;
}

void Model::receivedFile(const std::string& folder, const FileInfo& file) {
  folderStatRef(folder)->ReceivedFile(file.Name, file.IsDeleted());
}

std::optional<FileInfo> Model::CurrentFolderFile(const std::string& folder,
                                                 const std::string& name) {
  auto fset = fileSet(folder);
  if (!fset) return std::nullopt;
  return fset->Get(protocol::LocalDeviceID, name);
}

std::optional<FileInfo> Model::CurrentGlobalFile(const std::string& folder,
                                                 const std::string& name) {
  auto fset = fileSet(folder);
  if (!fset) return std::nullopt;
  return fset->GetGlobal(name);
}

std::pair<int64_t, bool> Model::CurrentSequence(const std::string& folder) {
  auto fset = fileSet(folder);
  // The false tells an unknown folder from a known one whose sequence is 0.
  if (!fset) return {0, false};
  return {fset->Sequence(protocol::LocalDeviceID), true};
}

std::pair<int64_t, bool> Model::RemoteSequence(const std::string& folder) {
  // Held through the whole sum, so the file set and the device list are read under one lock.
  // Sequences 5 and 7 give {12, true}.
  sync::ReadLock lock(*fmut_);
  auto it = folderFiles_.find(folder);
  if (it == folderFiles_.end()) return {0, false};
  int64_t sum = 0;
  for (const DeviceID& device : folderDevices_.sortedDevices(folder)) {
    sum += it->second->Sequence(device);
  }
  return {sum, true};
}

}  // namespace qm::model
