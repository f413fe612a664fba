// Test and benchmark access to the model's internals.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/model.h"

namespace qm::model {

// Reaches the model's internals.
class ModelTestPeer {
 public:
  // Keeps only a reference, so the model must outlive the peer.
  explicit ModelTestPeer(Model& m) : m_(m) {}
  void addConnection(const DeviceID& device, std::shared_ptr<ConnectionRecord> conn) {
    sync::WriteLock lock(*m_.pmut_);
    // Puts the record straight into the map under the model's own lock, so no connection handling
    // runs; a record already there for the device is replaced.
    m_.conn_[device] = std::move(conn);
  }
  void setHello(const DeviceID& device, protocol::HelloResult hello) {
    sync::WriteLock lock(*m_.pmut_);
    m_.helloMessages_[device] = std::move(hello);
  }
  void setDownloadState(const DeviceID& device, std::shared_ptr<deviceDownloadState> state) {
    sync::WriteLock lock(*m_.pmut_);
    m_.deviceDownloads_[device] = std::move(state);
  }
  std::shared_ptr<service> runner(const std::string& folder) { return m_.runner(folder); }
  std::vector<std::string> deviceFolders(const DeviceID& device) {
    sync::ReadLock lock(*m_.fmut_);
    auto it = m_.deviceFolders_.find(device);
    // An unknown device gives an empty list. The lookup uses find because operator[] would insert
    // an entry, which must not happen under a read lock.
    return it == m_.deviceFolders_.end() ? std::vector<std::string>{} : it->second;
  }
  std::shared_ptr<db::FileSet> fileSet(const std::string& folder) {
    sync::ReadLock lock(*m_.fmut_);
    auto it = m_.folderFiles_.find(folder);
    // Null for an unknown folder; otherwise the shared pointer keeps the set alive after the lock
    // is released.
    return it == m_.folderFiles_.end() ? nullptr : it->second;
  }
  sync::RWMutex& fmut() { return *m_.fmut_; }
  sync::RWMutex& pmut() { return *m_.pmut_; }

 private:
  Model& m_;
};

}  // namespace qm::model
