// Which devices a block may be asked of: the connected holders of the file's version, and the
// devices whose downloads in progress hold the block.
#include "model/model.h"

namespace qm::model {

std::vector<model::Availability> Model::AvailabilityAmong(const std::string& folder,
                                                          const std::string& file,
                                                          const protocol::Vector& version,
                                                          const protocol::BlockInfo& block,
                                                          const std::vector<DeviceID>& holders) {
  std::vector<model::Availability> out;
  std::vector<DeviceID> devices;
  {
    sync::ReadLock flock(*fmut_);
    if (!folderFiles_.contains(folder)) return out;
    devices = folderDevices_.sortedDevices(folder);
  }
  sync::ReadLock plock(*pmut_);
  for (const DeviceID& d : holders) {
    if (conn_.contains(d)) out.push_back({.ID = d, .FromTemporary = false});
  }
  const auto index = static_cast<int32_t>(block.Offset / protocol::kBlockSize);
  for (const DeviceID& d : devices) {
    auto it = deviceDownloads_.find(d);
    if (it != deviceDownloads_.end() && it->second->Has(folder, file, version, index)) {
      out.push_back({.ID = d, .FromTemporary = true});
    }
  }
  return out;
}

}  // namespace qm::model
