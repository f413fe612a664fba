// The index database: one ordered key-value store (LevelDB) holding every device's index of
// every folder, the version lists, the block map and small namespaced records.
//
// Every key begins with one type byte. Folder IDs and device IDs inside keys are replaced by
// 4-byte numbers that two tables, kept in the same store, hand out and never take back.
// A failed read or write, or stored data that cannot be right, never ends the process: the
// operations hand their callers an Error, and damaged data (IsDamaged) marks the store for
// repair at its next open. Broken invariants of the program itself stay panics.
#pragma once

#include <leveldb/db.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/structs.h"
#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "sync/annotations.h"
#include "sync/sync.h"
#include "util/error.h"

namespace qm::db {
class Instance;
namespace internal {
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

class Instance;
class sizeTracker;

// The cause of every error that reports damaged stored data.
extern const Error ErrStoreDamaged;
inline bool IsDamaged(const Error& err) { return err.Is(ErrStoreDamaged); }

// The one-operation reader shared by the live store and a transaction's snapshot.
class dbReader {
 public:
  virtual ~dbReader() = default;
  virtual leveldb::Status Get(std::string_view key, std::string* value) const = 0;
};

// A table that gives each value (a folder ID or a device ID) a number, kept in the store.
class smallIndex {
 public:
  smallIndex(Instance* db, uint8_t prefix);
  // Loads the stored entries; runs before the table is shared.
  void load();
  // The value's number; a new value is numbered and its entry stored at once.
  uint32_t ID(std::string_view value);
  // The value of a number, or nothing when the table lacks it.
  std::optional<std::string> Val(uint32_t id) const;

 private:
  Instance* db_;
  uint8_t prefix_;
  std::unique_ptr<sync::Mutex> mut_;
  std::map<uint32_t, std::string> id2val_ GUARDED_BY(*mut_);
  std::map<std::string, uint32_t, std::less<>> val2id_ GUARDED_BY(*mut_);
  uint32_t nextID_ GUARDED_BY(*mut_) = 0;
};

class Instance : public dbReader {
 public:
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Store operations written by the batches of read-write transactions since the open.
  int64_t Committed() const { return committed_.load(); }
  const std::string& Location() const { return location_; }
  // The first damage met since the open, or no error; the store is repaired at its next open.
  Error Damage() const;
  leveldb::DB* store() const { return store_.get(); }

  // Point read of the live store.
  leveldb::Status Get(std::string_view key, std::string* value) const override;

  // Key builders. They number unseen folder and device IDs (storing the table entries), even
  // when the key only serves a lookup.
  std::string deviceKey(std::string_view folder, const protocol::DeviceID& device,
                        std::string_view name);
  // The same key written into buf (reusing its storage).
  void deviceKeyInto(std::string& buf, std::string_view folder, const protocol::DeviceID& device,
                     std::string_view name);
  std::string globalKey(std::string_view folder, std::string_view name);
  std::string indexIDKey(const protocol::DeviceID& device, std::string_view folder);
  std::string mtimesKey(std::string_view folder);
  // Key readers; a number missing from its table is a broken invariant (panic).
  std::string deviceKeyFolder(std::string_view key) const;
  protocol::DeviceID deviceKeyDevice(std::string_view key) const;
  static std::string_view deviceKeyName(std::string_view key) { return key.substr(9); }
  std::string globalKeyFolder(std::string_view key) const;
  static std::string_view globalKeyName(std::string_view key) { return key.substr(5); }

  smallIndex& folderIdx() { return *folderIdx_; }
  smallIndex& deviceIdx() { return *deviceIdx_; }

  // Device file lists. Names are in stored form. replace sorts files by name. With blocks
  // set the folder's block map follows the records, in the same batches.
  void replace(std::string_view folder, const protocol::DeviceID& device,
               std::vector<protocol::FileInfo>& files, sizeTracker* local, sizeTracker* global,
               bool blocks = false);
  void updateFiles(std::string_view folder, const protocol::DeviceID& device,
                   const std::vector<protocol::FileInfo>& files, sizeTracker* local,
                   sizeTracker* global, bool blocks = false);
  void withHave(std::string_view folder, const protocol::DeviceID& device, std::string_view prefix,
                bool truncate, const Iterator& fn);
  void withAllFolderTruncated(
      std::string_view folder,
      const std::function<bool(const protocol::DeviceID&, const FileInfoTruncated&)>& fn,
      sizeTracker* global);
  std::optional<protocol::FileInfo> getFile(std::string_view folder,
                                            const protocol::DeviceID& device,
                                            std::string_view name);
  protocol::IndexID getIndexID(const protocol::DeviceID& device, std::string_view folder);
  void setIndexID(const protocol::DeviceID& device, std::string_view folder, protocol::IndexID id);
  // The folders that have version lists, sorted, each once.
  Result<std::vector<std::string>> ListFolders();
  void dropFolder(std::string_view folder);
  void dropMtimes(std::string_view folder);
  // Deletes every stored index ID, the local device's included.
  Error DropDeltaIndexIDs();
  void dropPrefix(std::string_view prefix);

  // Global and need queries.
  std::optional<FileIntf> getGlobal(std::string_view folder, std::string_view name, bool truncate);
  void withGlobal(std::string_view folder, std::string_view prefix, bool truncate,
                  const Iterator& fn);
  std::vector<protocol::DeviceID> availability(std::string_view folder, std::string_view name);
  void withNeed(std::string_view folder, const protocol::DeviceID& device, bool truncate,
                const Iterator& fn);
  // Puts back into their version lists the valid records that a repair left unlisted.
  void relinkLists();
  // Removes dangling entries from the folder's version lists and counts the global records.
  void checkGlobals(std::string_view folder, sizeTracker* global);

 private:
  friend Result<std::shared_ptr<Instance>> newDBInstance(std::unique_ptr<leveldb::DB> store,
                                                         std::string path);
  friend class readWriteTransaction;
  Instance(std::unique_ptr<leveldb::DB> store, std::string path);

  friend void internal::NoteFailure(Instance& db, const internal::StoreFailure& f);

  std::atomic<int64_t> committed_{0};
  std::unique_ptr<sync::Mutex> damageMutex_ = sync::NewMutex();
  Error damage_ GUARDED_BY(*damageMutex_);
  std::unique_ptr<leveldb::DB> store_;
  std::string location_;
  std::unique_ptr<smallIndex> folderIdx_;
  std::unique_ptr<smallIndex> deviceIdx_;
};

// Opens or creates the store in the directory path. A corrupted store is repaired; one that
// cannot be repaired is removed and created anew. A store held open elsewhere (another process
// or another Open in this one) is an error and is left untouched.
Result<std::shared_ptr<Instance>> Open(const std::string& path);

// Wraps an open store and loads the folder and device tables.
Result<std::shared_ptr<Instance>> newDBInstance(std::unique_ptr<leveldb::DB> store,
                                                std::string path);

// Whether a status of the store opened at location means a corrupted store. The location is
// left out of the text test so that a path containing the word is not taken for corruption.
bool leveldbIsCorrupted(const leveldb::Status& status, std::string_view location = {});

// The store operations Open uses; tests replace the repair to reach the reinitialisation.
struct StoreOps {
  std::function<leveldb::Status(const leveldb::Options&, const std::string&, leveldb::DB**)> open;
  std::function<leveldb::Status(const std::string&, const leveldb::Options&)> repair;
};
Result<std::shared_ptr<Instance>> OpenWith(const std::string& path, const StoreOps& ops);

}  // namespace qm::db
