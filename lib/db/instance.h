// The index database: one ordered key-value store holding every device's index of every
// folder, the version lists, the block map and small namespaced records.
//
// Every key begins with one type byte. Folder IDs and device IDs inside keys are replaced by
// 4-byte numbers that two tables, kept in the same store, hand out and never take back.
// A failed read or write, or stored data that cannot be right, never ends the process: the
// operations hand their callers an Error, and damaged data (IsDamaged) marks the store for
// repair at its next open. Broken invariants of the program itself stay panics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/annotations.h"
#include "sync/sync.h"
#include "util/error.h"

namespace qm::db {
class Instance;
namespace internal {
class Store;
class StoreFailure;
void NoteFailure(Instance& db, const StoreFailure& f);
}  // namespace internal

// Key types: the first byte of every key.
enum KeyType : uint8_t {
  KeyTypeDevice = 0,           // file record: folder number, device number, name
  KeyTypeGlobal = 1,           // version list: folder number, name
  KeyTypeBlock = 2,            // block map entry: folder number, hash, name
  KeyTypeDeviceStatistic = 3,  // device ID text, statistic key
  KeyTypeFolderStatistic = 4,  // folder ID, statistic key
  KeyTypeVirtualMtime = 5,     // folder number, name
  KeyTypeFolderIdx = 6,        // folder table: number, four zero bytes
  KeyTypeDeviceIdx = 7,        // device table: number, four zero bytes
  KeyTypeIndexID = 8,          // device number, folder number
};

// The cause of every error that reports damaged stored data.
extern const Error ErrStoreDamaged;
inline bool IsDamaged(const Error& err) { return err.Is(ErrStoreDamaged); }

// An open store. Folders reach their data through a FileSet (db/set.h).
class Instance {
 public:
  virtual ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Store operations written by the batches of read-write transactions since the open.
  int64_t Committed() const { return committed_.load(); }
  const std::string& Location() const { return location_; }
  // The first damage met since the open, or no error; the store is repaired at its next open.
  Error Damage() const;

  // The folders that have version lists, sorted, each once.
  Result<std::vector<std::string>> ListFolders();
  // Deletes every stored index ID, the local device's included.
  Error DropDeltaIndexIDs();
  // Whether the folder has modification-time records (true after a store failure, so the
  // overlay that reads them is kept).
  bool HasMtimes(std::string_view folder);

 protected:
  explicit Instance(std::string path) : location_(std::move(path)) {}
  std::atomic<int64_t> committed_{0};

 private:
  friend void internal::NoteFailure(Instance& db, const internal::StoreFailure& f);

  std::string location_;
  std::unique_ptr<sync::Mutex> damageMutex_ = sync::NewMutex();
  Error damage_ GUARDED_BY(*damageMutex_);
};

// Opens or creates the store in the directory path. A corrupted store is repaired; one that
// cannot be repaired is removed and created anew. A store held open elsewhere (another process
// or another Open in this one) is an error and is left untouched.
Result<std::shared_ptr<Instance>> Open(const std::string& path);

}  // namespace qm::db
