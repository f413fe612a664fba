// The file set: one folder's view of the index database. It numbers the local device's
// records, remembers the highest sequence seen from each remote device, keeps the folder's
// local and global counts, and converts names between the platform's form (callers) and the
// stored form ("/" separators, NFC).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/blockmap.h"
#include "db/instance.h"
#include "db/namespaced.h"
#include "db/structs.h"
#include "db/transactions.h"
#include "fs/mtimefs.h"
#include "fs/root.h"
#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "sync/sync.h"

namespace qm::db {

class FileSet {
 public:
  FileSet(std::string folder, std::shared_ptr<Instance> db);

  // The device's stored list becomes exactly files. Names are put into stored form in the
  // caller's list, which comes back sorted by name; local records get their sequence numbers.
  // Of several records with one name the last one is kept.
  void Replace(const protocol::DeviceID& device, std::vector<protocol::FileInfo>& files);
  // Stores the listed records that are new or whose version or invalid flag changed.
  void Update(const protocol::DeviceID& device, std::vector<protocol::FileInfo>& files);

  void WithNeed(const protocol::DeviceID& device, const Iterator& fn);
  void WithNeedTruncated(const protocol::DeviceID& device, const Iterator& fn);
  void WithHave(const protocol::DeviceID& device, const Iterator& fn);
  void WithHaveTruncated(const protocol::DeviceID& device, const Iterator& fn);
  void WithPrefixedHaveTruncated(const protocol::DeviceID& device, std::string_view prefix,
                                 const Iterator& fn);
  void WithGlobal(const Iterator& fn);
  void WithGlobalTruncated(const Iterator& fn);
  void WithPrefixedGlobalTruncated(std::string_view prefix, const Iterator& fn);

  std::optional<protocol::FileInfo> Get(const protocol::DeviceID& device, std::string_view name);
  std::optional<protocol::FileInfo> GetGlobal(std::string_view name);
  std::optional<FileInfoTruncated> GetGlobalTruncated(std::string_view name);
  // The devices holding the global version of name, in version-list order.
  std::vector<protocol::DeviceID> Availability(std::string_view name);

  // The local counter, or a remote device's recorded highest sequence (0 when none).
  int64_t Sequence(const protocol::DeviceID& device);
  Counts LocalSize() const { return localSize_.Size(); }
  Counts GlobalSize() const { return globalSize_.Size(); }

  // The device's index ID for this folder; made and stored for the local device when missing.
  protocol::IndexID IndexID(const protocol::DeviceID& device);
  // Stores a remote device's index ID; the local one is never set this way (panic).
  void SetIndexID(const protocol::DeviceID& device, protocol::IndexID id);

  // The folder's modification-time namespace as the overlay's store.
  std::shared_ptr<fs::Database> MtimeDB();
  // The folder's modification-time overlay over root.
  fs::MtimeFS MtimeFS(const fs::Root& root);

  // The remote devices with a recorded sequence above 0, in no fixed order.
  std::vector<protocol::DeviceID> ListDevices();

 private:
  friend std::shared_ptr<FileSet> NewFileSet(std::string_view folder, std::shared_ptr<Instance> db);

  std::atomic<int64_t> sequence_{0};
  std::string folder_;
  std::shared_ptr<Instance> db_;
  BlockMap blockmap_;
  sizeTracker localSize_;
  sizeTracker globalSize_;
  std::map<protocol::DeviceID, int64_t> remoteSequence_;
  std::unique_ptr<sync::Mutex> updateMutex_;
  // Makes reading, making and storing the local index ID one step.
  std::unique_ptr<sync::Mutex> indexIDMutex_;
};

// Makes the folder's file set and loads its counts and sequences from the store.
std::shared_ptr<FileSet> NewFileSet(std::string_view folder, std::shared_ptr<Instance> db);

// Deletes the folder's file records, version lists, modification-time records and block map;
// its index IDs, statistics and table entry stay.
void DropFolder(const std::shared_ptr<Instance>& db, std::string_view folder);

// The modification-time overlay's store over a namespace.
std::shared_ptr<fs::Database> NewMtimeDatabase(std::shared_ptr<NamespacedKV> ns);

}  // namespace qm::db
