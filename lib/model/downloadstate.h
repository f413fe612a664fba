// What connected devices announce about the files they are pulling: per device, per folder
// and per file, the block indexes already in the device's temporary file and the version it
// is downloading. Pullers ask it which devices can serve a block from a temporary file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "protocol/vector.h"

namespace qm::model {

// A peer may announce at most this many block indexes per folder; further appends are dropped.
inline constexpr size_t kMaxAnnouncedBlockIndexes = 1 << 20;
// ... and at most this many file names per folder; appends for further names are dropped.
inline constexpr size_t kMaxAnnouncedNames = 1 << 16;

struct deviceFolderFileDownloadState {
  std::vector<int32_t> blockIndexes;  // in the order received, repeats kept
  protocol::Vector version;
};

class deviceFolderDownloadState {
 public:
  void Update(const std::vector<protocol::FileDownloadProgressUpdate>& updates);
  bool Has(const std::string& file, const protocol::Vector& version, int32_t index) const;
  std::map<std::string, int> GetBlockCounts() const;

 private:
  mutable std::shared_mutex mut_;
  std::map<std::string, deviceFolderFileDownloadState> files_;  // guarded by mut_
  size_t total_ = 0;  // the length of every list together; guarded by mut_
};

// One connected device's announcements. Every operation accepts a null record (a device
// without connection): Update does nothing, Has answers false, GetBlockCounts no map.
class deviceDownloadState {
 public:
  void Update(const std::string& folder,
              const std::vector<protocol::FileDownloadProgressUpdate>& updates);
  bool Has(const std::string& folder, const std::string& file, const protocol::Vector& version,
           int32_t index) const;
  std::optional<std::map<std::string, int>> GetBlockCounts(const std::string& folder) const;

 private:
  mutable std::shared_mutex mut_;
  std::map<std::string, std::shared_ptr<deviceFolderDownloadState>> folders_;  // guarded by mut_
};

std::shared_ptr<deviceDownloadState> newDeviceDownloadState();

// The null-tolerant forms used by the model.
void updateDownloadState(deviceDownloadState* s, const std::string& folder,
                         const std::vector<protocol::FileDownloadProgressUpdate>& updates);
bool hasDownloaded(const deviceDownloadState* s, const std::string& folder,
                   const std::string& file, const protocol::Vector& version, int32_t index);
std::optional<std::map<std::string, int>> blockCounts(const deviceDownloadState* s,
                                                      const std::string& folder);

// One Forget per file record that can have a temporary file (not directories, links or
// deletions), with the record's name and version.
std::vector<protocol::FileDownloadProgressUpdate> makeForgetUpdate(
    const std::vector<protocol::FileInfo>& files);

// A device that can supply a block, and whether from its temporary file.
struct Availability {
  protocol::DeviceID ID{};
  bool FromTemporary = false;
  friend bool operator==(const Availability&, const Availability&) = default;
};

// Block requests in flight per device, summed over every folder.
class deviceActivity {
 public:
  // The entry whose device has the fewest requests in flight (the earliest on ties); false
  // for an empty list.
  std::pair<Availability, bool> leastBusy(const std::vector<Availability>& availability) const;
  void using_(const Availability& availability);
  void done(const Availability& availability);
  int count(const protocol::DeviceID& device) const;

 private:
  mutable std::mutex mut_;
  std::map<protocol::DeviceID, int> act_;  // guarded by mut_
};

std::unique_ptr<deviceActivity> newDeviceActivity();

// The one tracker every puller shares.
deviceActivity& activity();

}  // namespace qm::model
