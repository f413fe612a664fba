// Device connections: admission, registration, replacement, pause marks and the cluster
// configuration we send.
#include <algorithm>

#include "model/model.h"
#include "util/format.h"

namespace qm::model {

Error Model::OnHello(const DeviceID& device, const std::string& address,
                     const protocol::HelloResult& hello) {
  if (IsPaused(device)) return errDevicePaused;
  if (cfg_->IgnoredDevice(device)) return errDeviceIgnored;
  if (cfg_->Device(device)) return {};
  publish_(events::DeviceRejected, events::Data{{"name", hello.DeviceName},
                                                {"device", device.String()},
                                                {"address", address}});
  return errDeviceUnknown;
}

std::unique_ptr<protocol::HelloIntf> Model::GetHello(const DeviceID&) {
  return std::make_unique<protocol::CurrentHello>(protocol::Hello{
      .DeviceName = deviceName_, .ClientName = clientName_, .ClientVersion = clientVersion_});
}

std::vector<protocol::Folder> Model::generateClusterConfig(const DeviceID& device) {
  std::vector<protocol::Folder> out;
  auto folders = cfg_->Folders();
  auto devices = cfg_->Devices();
  sync::ReadLock lock(*fmut_);
  auto it = deviceFolders_.find(device);
  if (it == deviceFolders_.end()) return out;
  std::vector<std::string> ids = it->second;
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    auto fcfg = folders->find(id);
    auto fs = folderFiles_.find(id);
    if (fcfg == folders->end() || fs == folderFiles_.end()) continue;
    protocol::Folder f{
        .ID = id,
        .Label = fcfg->second.Label,
        .ReadOnly = fcfg->second.Type == config::FolderTypeReadOnly,
        .IgnorePermissions = fcfg->second.IgnorePerms,
        .IgnoreDelete = fcfg->second.IgnoreDelete,
        .DisableTempIndexes = fcfg->second.DisableTempIndexes,
    };
    for (const DeviceID& d : folderDevices_.sortedDevices(id)) {
      config::DeviceConfiguration dcfg;
      if (auto dit = devices->find(d); dit != devices->end()) dcfg = dit->second;
      const DeviceID asked = d == id_ ? protocol::LocalDeviceID : d;
      f.Devices.push_back(protocol::Device{
          .ID = d,
          .Name = dcfg.Name,
          .Addresses = dcfg.Addresses,
          .Compression = dcfg.Compression,
          .CertName = dcfg.CertName,
          .MaxSequence = fs->second->Sequence(asked),
          .Introducer = dcfg.Introducer,
          .IndexID = fs->second->IndexID(asked),
      });
    }
    out.push_back(std::move(f));
  }
  return out;
}

void Model::taskStarted() {
  std::lock_guard lock(tasksMut_);
  tasks_++;
}

void Model::taskEnded() {
  std::lock_guard lock(tasksMut_);
  if (--tasks_ == 0) tasksCV_.notify_all();
}

void Model::awaitConnections() {
  std::unique_lock lock(tasksMut_);
  tasksCV_.wait(lock, [this] { return tasks_ == 0; });
  lock.unlock();
  taskThreads_.JoinAll();
}

void Model::closeConnections() {
  std::vector<std::shared_ptr<ConnectionRecord>> conns;
  {
    sync::ReadLock lock(*pmut_);
    for (const auto& [id, c] : conn_) conns.push_back(c);
  }
  for (const auto& c : conns) (void)closeRawConn(*c);
  awaitConnections();
}

void Model::AddConnection(std::shared_ptr<ConnectionRecord> conn, protocol::HelloResult hello) {
  const std::shared_ptr<protocol::Connection> proto = conn->Protocol();
  const DeviceID device = proto->ID();
  protocol::ClusterConfig cc{.Folders = generateClusterConfig(device)};

  {
    sync::WriteLock lock(*pmut_);
    while (true) {
      auto old = conn_.find(device);
      if (old == conn_.end()) break;
      l().Infof("Replacing old connection %s with %s for %s", old->second->String(),
                conn->String(), device);
      Chan<std::monostate> closed = closed_.at(device);
      std::shared_ptr<ConnectionRecord> oldConn = old->second;
      pmut_->Unlock();
      (void)closeRawConn(*oldConn);
      oldConn.reset();
      (void)closed.Recv();
      pmut_->Lock();
    }

    conn_[device] = conn;
    closed_.insert_or_assign(device, Chan<std::monostate>());
    deviceDownloads_[device] = newDeviceDownloadState();
    helloMessages_[device] = hello;
    taskStarted();  // ended once the connection's threads have

    events::Data data{{"id", device.String()},
                      {"deviceName", hello.DeviceName},
                      {"clientName", hello.ClientName},
                      {"clientVersion", hello.ClientVersion},
                      {"type", conn->Type()}};
    if (std::string addr = conn->RemoteAddr(); !addr.empty()) data["addr"] = addr;
    publish_(events::DeviceConnected, std::move(data));
  }
  // Quoted with escapes: the names are the peer's.
  l().Infof("Device %s client is %q named %q", device,
            hello.ClientName + " " + hello.ClientVersion, hello.DeviceName);

  // Queued ahead of anything else and written by the connection's own threads once it runs:
  // a peer that stops reading after the hello holds up none of our locks. Until Start, nothing
  // of the connection runs, so it cannot end (nor be awaited by a replacement) before it.
  proto->ClusterConfig(std::move(cc));
  proto->Start();

  if (auto dcfg = cfg_->Device(device)) {
    if (dcfg->Name.empty() || cfg_->Options().OverwriteRemoteDevNames) {
      dcfg->Name = hello.DeviceName;
      (void)cfg_->SetDevice(*dcfg);
      (void)cfg_->Save();
    }
  }
  deviceWasSeen(device);
}

void Model::Closed(protocol::Connection& conn, Error err) {
  const DeviceID device = conn.ID();
  std::shared_ptr<ConnectionRecord> rec;
  std::optional<Chan<std::monostate>> closed;
  {
    sync::WriteLock lock(*pmut_);
    auto it = conn_.find(device);
    if (it == conn_.end()) {
      // Only registered connections are started, so only they can end.
      l().Debugf("Closed for an unregistered connection to %s: %v", device, err);
      return;
    }
    rec = it->second;
    // The record's connection is the one that was subscribed (the caller may hand us the
    // connection's inner object).
    if (auto p = rec->Protocol()) progressEmitter_->temporaryIndexUnsubscribe(*p);
    conn_.erase(it);
    helloMessages_.erase(device);
    deviceDownloads_.erase(device);
    auto cit = closed_.find(device);
    closed = cit->second;
    closed_.erase(cit);

    // Published before the lock is let go, so a replacement being added cannot announce its
    // connection ahead of this disconnection and leave listeners believing the device gone.
    l().Infof("Connection to %s closed: %s", device, logger::Quoted(err));
    publish_(events::DeviceDisconnected, events::Data{{"id", device.String()},
                                                      {"error", err ? err.message() : ""}});
  }
  closed->Close();

  // The connection's threads may still call us briefly; the record is released, and the
  // connection counted as gone, only once they have ended. Waiting here would wait for the
  // calling thread itself.
  taskThreads_.Go([this, rec = std::move(rec)]() mutable {
    (void)closeRawConn(*rec);
    if (auto p = rec->Protocol()) p->Wait();
    rec.reset();
    taskEnded();
  });
}

void Model::PauseDevice(const DeviceID& device) {
  std::shared_ptr<ConnectionRecord> c;
  {
    sync::WriteLock lock(*pmut_);
    devicePaused_[device] = true;
    if (auto it = conn_.find(device); it != conn_.end()) c = it->second;
  }
  if (c) (void)closeRawConn(*c);
  publish_(events::DevicePaused, events::Data{{"device", device.String()}});
}

void Model::ResumeDevice(const DeviceID& device) {
  {
    sync::WriteLock lock(*pmut_);
    devicePaused_[device] = false;
  }
  publish_(events::DeviceResumed, events::Data{{"device", device.String()}});
}

bool Model::IsPaused(const DeviceID& device) {
  sync::WriteLock lock(*pmut_);
  auto it = devicePaused_.find(device);
  return it != devicePaused_.end() && it->second;
}

bool Model::folderSharedWith(const std::string& folder, const DeviceID& device) const {
  sync::ReadLock lock(*fmut_);
  return folderSharedWithLocked(folder, device);
}

bool Model::folderSharedWithLocked(const std::string& folder, const DeviceID& device) const {
  auto it = deviceFolders_.find(device);
  return it != deviceFolders_.end() &&
         std::find(it->second.begin(), it->second.end(), folder) != it->second.end();
}

}  // namespace qm::model
