// The cluster configuration a peer sends: refused folders, where each index sender starts,
// temporary-index subscriptions and introductions.
#include <filesystem>

#include "model/model.h"
#include "util/format.h"

namespace qm::model {

namespace {

// A folder as a peer describes it; both texts are the peer's, so both are quoted.
std::string offeredDescription(const protocol::Folder& f) {
  // Label first, then ID: label Oth"er with ID other comes out as "Oth\"er" ("other").
  return Sprintf("%q (%q)", f.Label, f.ID);
}

}  // namespace

// With no connection to compare, the message is applied to whatever connection the device has
// registered now.
void Model::ClusterConfig(const DeviceID& device, const protocol::ClusterConfig& cc) {
  clusterConfig(device, cc, nullptr);
}

// Passing the connection along lets clusterConfig drop a message whose connection has since been
// replaced.
void Model::ClusterConfig(const protocol::Connection& from, const protocol::ClusterConfig& cc) {
  clusterConfig(from.ID(), cc, &from);
}

// Takes pmut_ briefly to find the connection, then holds fmut_ for writing while it goes through
// the folders and the introductions. Saving the configuration and waking the folder runners wait
// until fmut_ is released. A message that fails the connection checks changes nothing.
void Model::clusterConfig(const DeviceID& device, const protocol::ClusterConfig& cc,
                          const protocol::Connection* from) {
  std::vector<std::string> tempIndexFolders;
  std::shared_ptr<ConnectionRecord> conn;
  {
    // The copied shared_ptr keeps the record alive after the lock is released, but not registered;
    // that is checked again before the subscription below.
    sync::ReadLock lock(*pmut_);
    if (auto it = conn_.find(device); it != conn_.end()) conn = it->second;
  }
  if (!conn) {
    // The connection was forgotten while its reader still delivered this message.
    l().Debugf("Cluster config from %s without a registered connection; dropped", device);
    return;
  }
  if (from != nullptr) {
    // Applied to the device's new connection, a replaced one's message would start a second
    // set of index senders on it, answering a cluster configuration it never sent.
    const std::shared_ptr<protocol::Connection> current = conn->Protocol();
    if (current == nullptr || !current->Is(*from)) {
      l().Debugf("Cluster config from %s on a replaced connection; dropped", device);
      return;
    }
  }
  const std::string location =
      std::filesystem::path(db_->Location()).parent_path().string();

  std::vector<std::shared_ptr<service>> nudges;
  bool changed = false;
  {
    // Write access is needed because introductions change deviceFolders_ and folderDevices_.
    sync::WriteLock flock(*fmut_);
    for (const protocol::Folder& folder : cc.Folders) {
      // A refused folder is reported and skipped; the folders after it are still handled.
      if (!folderSharedWithLocked(folder.ID, device)) {
        publish_(events::FolderRejected, events::Data{{"folder", folder.ID},
                                                      {"folderLabel", folder.Label},
                                                      {"device", device.String()}});
        l().Infof(
            "Unexpected folder %s sent from device %q; ensure that the folder exists and that "
            "this device is selected under \"Share With\" in the folder configuration.",
            offeredDescription(folder), device.String());
        continue;
      }
      if (!folder.DisableTempIndexes) tempIndexFolders.push_back(folder.ID);

      auto fsIt = folderFiles_.find(folder.ID);
      if (fsIt == folderFiles_.end()) continue;  // the registry keeps a set for every shared folder
      const std::shared_ptr<db::FileSet> fs = fsIt->second;
      const protocol::IndexID myIndexID = fs->IndexID(protocol::LocalDeviceID);
      const int64_t mySequence = fs->Sequence(protocol::LocalDeviceID);
      // 0 means the whole index is sent. With the same index ID and our sequence at 50, a peer
      // that reports 40 gets only the records after 40, while one that reports 60 claims more than
      // we ever had and gets everything.
      int64_t startSequence = 0;
      const std::string desc = offeredDescription(folder);

      for (const protocol::Device& dev : folder.Devices) {
        if (dev.ID == id_) {
          if (dev.IndexID == myIndexID) {
            if (dev.MaxSequence > mySequence) {
              l().Infof("Device %v folder %s is delta index compatible, but seems out of sync "
                        "with reality",
                        device, desc);
              startSequence = 0;
            } else {
              l().Debugf("Device %v folder %s is delta index compatible (mlv=%d)", device, desc,
                         dev.MaxSequence);
              startSequence = dev.MaxSequence;
            }
          } else if (dev.IndexID != 0) {
            l().Infof("Device %v folder %s has mismatching index ID for us (%v != %v)", device,
                      desc, dev.IndexID.String(), myIndexID.String());
            startSequence = 0;
          }
        } else if (dev.ID == device && dev.IndexID != 0) {
          if (dev.IndexID != fs->IndexID(device)) {
            l().Infof("Device %v folder %s has a new index ID (%v)", device, desc,
                      dev.IndexID.String());
            // Records held under the old ID say nothing about the new index, so they go before the
            // new ID is stored. In the other order, a stop between the two steps would leave old
            // records that look current.
            std::vector<FileInfo> none;
            if (Error err = fs->Replace(device, none)) {
              l().Infof("Dropping the index of %s in folder %q: %v", device, folder.ID, err);
            }
            if (Error err = fs->SetIndexID(device, dev.IndexID)) {
              l().Infof("Storing the index ID of %s in folder %q: %v", device, folder.ID, err);
            }
          } else if (auto r = folderRunners_.find(folder.ID); r != folderRunners_.end()) {
            nudges.push_back(r->second);
          }
        }
      }
      // Reached for each accepted folder that has a file set, even when the peer listed no entry
      // for this device; the start is then 0.
      startIndexSender(conn, folder.ID, fs, startSequence, location);
    }

    if (!tempIndexFolders.empty()) {
      // pmut_ is taken while fmut_ is held, so code that needs both must take them in this order.
      // The connection may have closed or been replaced since the first lookup, and holding the
      // lock keeps its registration in place until the subscription is made.
      sync::ReadLock plock(*pmut_);
      if (auto it = conn_.find(device); it != conn_.end() && it->second == conn) {
        if (auto p = it->second->Protocol()) {
          progressEmitter_->temporaryIndexSubscribe(std::move(p), tempIndexFolders);
        }
      }
    }

    if (auto introducer = cfg_->Device(device); introducer && introducer->Introducer) {
      // Introductions run first because the removals compare against the set of announced devices
      // they return.
      auto [announced, added] = handleIntroductions(*introducer, cc);
      changed = added;
      if (!introducer->SkipIntroductionRemovals &&
          handleDeintroductions(*introducer, cc, announced)) {
        changed = true;
      }
    }
  }

  // One save covers all the changes of the message.
  if (changed) {
    if (Error err = cfg_->Save()) l().Warnln("Failed to save config", err);
  }
  for (auto it = nudges.rbegin(); it != nudges.rend(); ++it) (*it)->IndexUpdated();
}

// Only folders that this device shares with the introducer are acted on: an introducer must
// not reach folders it was never given.
std::pair<folderDeviceSet, bool> Model::handleIntroductions(
    const config::DeviceConfiguration& introducer, const protocol::ClusterConfig& cc) {
  folderDeviceSet announced;
  bool changed = false;
  for (const protocol::Folder& folder : cc.Folders) {
    if (folderDevices_.sortedDevices(folder.ID).empty()) continue;
    if (!folderSharedWithLocked(folder.ID, introducer.DeviceID)) continue;
    for (const protocol::Device& dev : folder.Devices) {
      // Recorded for known devices too, because handleDeintroductions treats a device missing from
      // this set as withdrawn.
      announced.set(dev.ID, folder.ID);
      // A device that is already configured keeps its own settings and is not marked as
      // introduced.
      if (!cfg_->Device(dev.ID)) {
        introduceDevice(dev, introducer);
        changed = true;
      }
      if (!folderSharedWithLocked(folder.ID, dev.ID)) {
        introduceDeviceToFolder(dev, folder, introducer);
        changed = true;
      }
    }
  }
  return {std::move(announced), changed};
}

void Model::introduceDevice(const protocol::Device& device,
                            const config::DeviceConfiguration& introducer) {
  // "dynamic" comes first and appears once, whether or not the peer listed it: X, "dynamic"
  // becomes "dynamic", X.
  std::vector<std::string> addresses{"dynamic"};
  for (const std::string& a : device.Addresses) {
    if (a != "dynamic") addresses.push_back(a);
  }
  l().Infof("Adding device %v to config (vouched for by introducer %v)", device.ID,
            introducer.DeviceID);
  // Compression is copied from our settings for the introducer, not from the message. IntroducedBy
  // is what later allows this introducer, and no other, to have the device removed.
  config::DeviceConfiguration d{
      .DeviceID = device.ID,
      .Name = device.Name,
      .Addresses = std::move(addresses),
      .Compression = introducer.Compression,
      .CertName = device.CertName,
      .IntroducedBy = introducer.DeviceID,
  };
  // The role is passed on: devices announced by this one will be accepted as well.
  if (device.Introducer) {
    l().Infof("Device %v is now also an introducer", device.ID);
    d.Introducer = true;
    d.SkipIntroductionRemovals = device.SkipIntroductionRemovals;
  }
  (void)cfg_->SetDevice(d);
}

void Model::introduceDeviceToFolder(const protocol::Device& device, const protocol::Folder& folder,
                                    const config::DeviceConfiguration& introducer) {
  l().Infof("Sharing folder %s with %v (vouched for by introducer %v)",
            offeredDescription(folder), device.ID, introducer.DeviceID);
  // The caller must hold fmut_ for writing, as both lookup maps change here along with the
  // configuration.
  deviceFolders_[device.ID].push_back(folder.ID);
  folderDevices_.set(device.ID, folder.ID);
  auto folders = cfg_->Folders();
  auto it = folders->find(folder.ID);
  if (it == folders->end()) return;
  config::FolderConfiguration f = it->second;
  f.Devices.push_back({.DeviceID = device.ID, .IntroducedBy = introducer.DeviceID});
  (void)cfg_->SetFolder(f);
}

// Works in two passes: first it takes withdrawn devices out of the folders, then it removes
// devices that are left in no folder. Returns whether the configuration changed.
bool Model::handleDeintroductions(const config::DeviceConfiguration& introducer,
                                  const protocol::ClusterConfig&,
                                  const folderDeviceSet& announced) {
  bool changed = false;
  // Despite its name, this collects each device that stays in some folder, including those this
  // introducer still announces.
  folderDeviceSet notIntroduced;
  const auto folders = cfg_->Folders();
  for (const auto& [id, fcfg] : *folders) {
    // Folders not shared with the introducer are out of its reach.
    const bool reachable = folderSharedWithLocked(id, introducer.DeviceID);
    config::FolderConfiguration f = fcfg;
    bool folderChanged = false;
    // The index moves on only past entries that stay, since erasing shifts the next one into
    // place. The reference dev is invalid after the erase, so the log line comes before it.
    for (size_t i = 0; i < f.Devices.size();) {
      const auto& dev = f.Devices[i];
      if (reachable && dev.IntroducedBy == introducer.DeviceID &&
          !announced.has(dev.DeviceID, id)) {
        l().Infof("Unsharing folder %s with %v as introducer %v no longer shares the folder "
                  "with that device",
                  f.Description(), dev.DeviceID, introducer.DeviceID);
        f.Devices.erase(f.Devices.begin() + static_cast<ptrdiff_t>(i));
        folderChanged = true;
        continue;
      }
      // Folders out of the introducer's reach count here too, so a device used in one of them is
      // not removed below.
      notIntroduced.set(dev.DeviceID, id);
      i++;
    }
    if (folderChanged) {
      (void)cfg_->SetFolder(f);
      changed = true;
    }
  }

  const auto devices = cfg_->Devices();
  for (const auto& [id, dcfg] : *devices) {
    // Being announced in a single shared folder is enough to keep a device.
    if (dcfg.IntroducedBy != introducer.DeviceID || announced.hasDevice(id)) continue;
    // For example, C was introduced into one folder and added by hand to another. When the
    // introducer drops C, the first folder loses it, but the second keeps C configured.
    if (notIntroduced.hasDevice(id)) {
      l().Infof("Would have removed %v as %v no longer shares any folders, yet there are other "
                "folders that are shared with this device that haven't been introduced by this "
                "introducer.",
                id, introducer.DeviceID);
      continue;
    }
    l().Infof("Removing device %v as introducer %v no longer shares any folders with that device",
              id, introducer.DeviceID);
    (void)cfg_->RemoveDevice(id);
    changed = true;
  }
  return changed;
}

}  // namespace qm::model
