// The file set: one folder's view of the index database. It numbers the local device's
// records, remembers the highest sequence seen from each remote device, keeps the folder's
// local and global counts, and converts names between the platform's form (callers) and the
// stored form ("/" separators, NFC).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/counts.h"
#include "db/instance.h"
#include "db/namespaced.h"
#include "db/structs.h"
#include "fs/mtimefs.h"
#include "fs/root.h"
#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "sync/annotations.h"
#include "sync/sync.h"

namespace qm::db {

// Store failures reach the caller as Errors: the operations that change the store and the
// walks return one; the lookups (Get, GetTruncated, GetGlobal, GetGlobalTruncated,
// Availability, IndexID) answer "nothing" (IndexID 0) on a failure. Either way the first
// failure stays in Err(), so a folder can go to its error state (IsDamaged tells a damaged
// store, which is repaired at the next open).
class FileSet {
 public:
  FileSet(std::string folder, std::shared_ptr<Instance> db);

  // The device's stored list becomes exactly files. Names are put into stored form in the
  // caller's list, which comes back sorted by name; local records get their sequence numbers.
  // Of several records with one name the last one is kept. An empty list for the local
  // device starts its sequence over under a new local index ID.
  Error Replace(const protocol::DeviceID& device, std::vector<protocol::FileInfo>& files);
  // Stores the listed records that are new or whose version or invalid flag changed.
  Error Update(const protocol::DeviceID& device, std::vector<protocol::FileInfo>& files);

  // The walks; a walk cut short by a store failure returns the failure.
  Error WithNeed(const protocol::DeviceID& device, const Iterator& fn);
  Error WithNeedTruncated(const protocol::DeviceID& device, const Iterator& fn);
  // WithNeed, handing fn along with each record the devices that hold its global version (what
  // Availability would answer), read from the same version list.
  Error WithNeedAndHolders(
      const protocol::DeviceID& device,
      const std::function<bool(const FileIntf&, const std::vector<protocol::DeviceID>&)>& fn);
  Error WithHave(const protocol::DeviceID& device, const Iterator& fn);
  Error WithHaveTruncated(const protocol::DeviceID& device, const Iterator& fn);
  // The device's records with a sequence above sequence, in name order (every local record
  // lies above 0).
  Error WithHaveAbove(const protocol::DeviceID& device, int64_t sequence, const Iterator& fn);
  Error WithPrefixedHaveTruncated(const protocol::DeviceID& device, std::string_view prefix,
                                  const Iterator& fn);
  Error WithGlobal(const Iterator& fn);
  Error WithGlobalTruncated(const Iterator& fn);
  Error WithPrefixedGlobalTruncated(std::string_view prefix, const Iterator& fn);

  std::optional<protocol::FileInfo> Get(const protocol::DeviceID& device, std::string_view name);
  // The device's record of name without its block list: one point read, however many names
  // lie below name.
  std::optional<FileInfoTruncated> GetTruncated(const protocol::DeviceID& device,
                                                std::string_view name);
  std::optional<protocol::FileInfo> GetGlobal(std::string_view name);
  std::optional<FileInfoTruncated> GetGlobalTruncated(std::string_view name);
  // The devices holding the global version of name, in version-list order.
  std::vector<protocol::DeviceID> Availability(std::string_view name);

  // The local counter, or a remote device's recorded highest sequence (0 when none).
  int64_t Sequence(const protocol::DeviceID& device);
  Counts LocalSize() const { return localSize_.Size(); }
  Counts GlobalSize() const { return globalSize_.Size(); }

  // The device's index ID for this folder; made and stored for the local device when missing.
  // 0 after a store failure: never an ID to send.
  protocol::IndexID IndexID(const protocol::DeviceID& device);
  // Stores a remote device's index ID; the local one is never set this way (panic).
  Error SetIndexID(const protocol::DeviceID& device, protocol::IndexID id);

  // The first store failure this set met, its load included; no error when none.
  Error Err() const;

  // The folder's modification-time namespace as the overlay's store.
  std::shared_ptr<fs::Database> MtimeDB();
  // The folder's modification-time overlay over root.
  fs::MtimeFS MtimeFS(const fs::Root& root);

  // The remote devices with a recorded sequence above 0, in no fixed order.
  std::vector<protocol::DeviceID> ListDevices();

 private:
  friend std::shared_ptr<FileSet> NewFileSet(std::string_view folder, std::shared_ptr<Instance> db);

  // Runs fn, keeping its store failure in err_.
  template <typename F>
  Error Run(F&& fn);

  std::atomic<int64_t> sequence_{0};
  std::string folder_;
  std::shared_ptr<internal::Store> db_;
  sizeTracker localSize_;
  sizeTracker globalSize_;
  std::unique_ptr<sync::Mutex> updateMutex_;
  std::map<protocol::DeviceID, int64_t> remoteSequence_ GUARDED_BY(*updateMutex_);
  // Makes reading, making and storing the local index ID one step.
  std::unique_ptr<sync::Mutex> indexIDMutex_;
  std::unique_ptr<sync::Mutex> errMutex_ = sync::NewMutex();
  Error err_ GUARDED_BY(*errMutex_);
};

// Makes the folder's file set and loads its counts and sequences from the store. A load
// that meets a store failure leaves the failure in the set's Err().
std::shared_ptr<FileSet> NewFileSet(std::string_view folder, std::shared_ptr<Instance> db);

// Deletes the folder's file records, version lists, modification-time records and block map,
// and gives the folder a new local index ID (its local sequence starts over, so peers must
// not take the new records for ones they have). Remote index IDs, statistics and the table
// entry stay.
Error DropFolder(const std::shared_ptr<Instance>& db, std::string_view folder);

// The modification-time overlay's store over a namespace.
std::shared_ptr<fs::Database> NewMtimeDatabase(std::shared_ptr<NamespacedKV> ns);

}  // namespace qm::db
