// The store behind Instance: the LevelDB handle, the folder and device tables, the key
// layout and the operations the file set, the block map and the namespaced store are built
// of. Only the db package includes this.
#pragma once

#include <leveldb/db.h>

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
#include "db/structs.h"
#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "sync/annotations.h"
#include "sync/sync.h"
#include "util/error.h"

namespace qm::db::internal {

class Store;

// The one-operation reader shared by the live store and a transaction's snapshot.
class dbReader {
 public:
  virtual ~dbReader() = default;
  virtual leveldb::Status Get(std::string_view key, std::string* value) const = 0;
};

// A table that gives each value (a folder ID or a device ID) a number, kept in the store.
class smallIndex {
 public:
  smallIndex(Store* db, uint8_t prefix);
  // Loads the stored entries; runs before the table is shared.
  void load();
  // The value's number; a new value is numbered and its entry stored at once.
  uint32_t ID(std::string_view value);
  // The value of a number, or nothing when the table lacks it.
  std::optional<std::string> Val(uint32_t id) const;

 private:
  Store* db_;
  uint8_t prefix_;
  std::unique_ptr<sync::Mutex> mut_;
  std::map<uint32_t, std::string> id2val_ GUARDED_BY(*mut_);
  std::map<std::string, uint32_t, std::less<>> val2id_ GUARDED_BY(*mut_);
  uint32_t nextID_ GUARDED_BY(*mut_) = 0;
};

// How many of one folder's version lists do not list the local device at a version at least
// as new as the global one: every name the local need walk can yield counts, and some it
// passes over (a deletion the device never had). The walk returns at once when the count is
// known and zero, which is how a folder in sync answers after each of a peer's updates
// without reading its whole list.
//
// The writers of the folder's lists hold writers for the whole of a transaction, so each
// list goes from one writer's state to the next and the count follows it exactly. A name
// that becomes needed is counted before the batch that makes it so is written; one that stops
// being needed leaves the count only once the transaction has written everything. So the
// count is never below what the committed lists hold, and a walk that finds it zero misses
// nothing committed before it began. A failed transaction can leave it too high, never too
// low; the check of the folder's lists when a file set opens counts it anew.
//
// The same writers lock orders the notes of the local records written to the folder (see
// localChanges).
struct localChanges;
struct localNeeds {
  std::unique_ptr<sync::Mutex> writers = sync::NewMutex();
  std::atomic<int64_t> count{0};
  // False until the folder's lists were checked, and while a check runs.
  std::atomic<bool> known{false};
  std::unique_ptr<localChanges> changes;
  localNeeds();
  ~localNeeds();
};

// The local device's records written to a folder since noting began, by sequence, so that an
// index sender's pass reads the few records above the sequence it starts from instead of
// walking every record of the folder. Each write of a local record is noted before the batch
// that holds it is written, by a writer that holds the folder's writers lock; noting began
// under that lock, when no write was in flight. A full walk of the records that began after
// noting did sees in its snapshot every record committed before noting began, so once floor
// is set (to the highest sequence that walk saw, or above) every committed local record with a
// sequence above floor has been noted. Only the newest kMaxLocalChanges notes are kept:
// dropping one raises floor to its sequence. Notes of records never committed (a failed
// write) or since replaced or removed are harmless: a reader looks each record up.
inline constexpr size_t kMaxLocalChanges = size_t{1} << 16;
struct localChanges {
  std::unique_ptr<sync::Mutex> mut = sync::NewMutex();
  bool noting GUARDED_BY(*mut) = false;
  std::optional<int64_t> floor GUARDED_BY(*mut);
  int64_t dropped GUARDED_BY(*mut) = 0;  // the highest sequence of a note dropped
  // Counts the times noting began or ended: a walk sets floor only for the noting it began in.
  uint64_t epoch GUARDED_BY(*mut) = 0;
  // The lowest sequence of the local write under way, set before its first batch is written
  // and cleared after its last. Its records are written in name order but numbered in the
  // order given, so a part already written can hold sequences above parts still to come: a
  // pass that handed one out would take its sequence as sent and never send the others.
  std::optional<int64_t> writingFrom GUARDED_BY(*mut);
  std::multimap<int64_t, std::string> names GUARDED_BY(*mut);
  // Ends noting and forgets every note.
  void reset();
};

// Whether a version list counts in the local needs of its folder.
bool localNeedsList(const VersionList& vl);

class Store final : public Instance, public dbReader {
 public:
  ~Store() override;

  leveldb::DB* store() const { return store_.get(); }
  // Counts operations written by a transaction's batch.
  void addCommitted(int64_t n) { committed_.fetch_add(n); }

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

  // The local needs of a folder, made at the first use; they live as long as the store.
  localNeeds& needsOf(std::string_view folder);
  // The count of the folder's local needs, or nothing while it is not known.
  std::optional<int64_t> localNeedCount(std::string_view folder);
  // Makes every folder's count unknown until its lists are checked again, and ends the notes
  // of local changes: for writes that pass by the writers, as tests that store raw bytes do.
  void forgetLocalNeeds();
  // Notes a local record about to be written (see localChanges); the caller holds the
  // folder's writers lock.
  static void noteLocalChange(localNeeds& needs, const protocol::FileInfo& f);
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
  // The device's full records with a sequence above sequence, in name order.
  void withHaveAbove(std::string_view folder, const protocol::DeviceID& device, int64_t sequence,
                     const Iterator& fn);
  void withAllFolderTruncated(
      std::string_view folder,
      const std::function<bool(const protocol::DeviceID&, const FileInfoTruncated&)>& fn,
      sizeTracker* global);
  std::optional<protocol::FileInfo> getFile(std::string_view folder,
                                            const protocol::DeviceID& device,
                                            std::string_view name);
  // The same without the block list.
  std::optional<FileInfoTruncated> getFileTruncated(std::string_view folder,
                                                    const protocol::DeviceID& device,
                                                    std::string_view name);
  protocol::IndexID getIndexID(const protocol::DeviceID& device, std::string_view folder);
  void setIndexID(const protocol::DeviceID& device, std::string_view folder, protocol::IndexID id);
  void dropFolder(std::string_view folder);
  void dropMtimes(std::string_view folder);
  void dropDeltaIndexIDs();
  std::vector<std::string> listFolders();
  void dropPrefix(std::string_view prefix);

  // Global and need queries.
  std::optional<FileIntf> getGlobal(std::string_view folder, std::string_view name, bool truncate);
  void withGlobal(std::string_view folder, std::string_view prefix, bool truncate,
                  const Iterator& fn);
  std::vector<protocol::DeviceID> availability(std::string_view folder, std::string_view name);
  // With holders given, it holds the devices at the global version of each record handed to
  // fn (as availability would answer) while fn runs.
  void withNeed(std::string_view folder, const protocol::DeviceID& device, bool truncate,
                const Iterator& fn, std::vector<protocol::DeviceID>* holders = nullptr);
  // Puts back into their version lists the valid records that a repair left unlisted.
  void relinkLists();
  // Removes dangling entries from the folder's version lists, counts the global records and
  // the local needs.
  void checkGlobals(std::string_view folder, sizeTracker* global);

 private:
  friend Result<std::shared_ptr<Instance>> newDBInstance(std::unique_ptr<leveldb::DB> store,
                                                         std::string path);
  Store(std::unique_ptr<leveldb::DB> store, std::string path);

  std::unique_ptr<leveldb::DB> store_;
  std::unique_ptr<smallIndex> folderIdx_;
  std::unique_ptr<smallIndex> deviceIdx_;
  std::unique_ptr<sync::Mutex> needsMut_ = sync::NewMutex();
  std::map<uint32_t, std::unique_ptr<localNeeds>> needs_ GUARDED_BY(*needsMut_);
};

// The Store behind an Instance (every Instance is one).
Store& Of(Instance& db);
std::shared_ptr<Store> Of(const std::shared_ptr<Instance>& db);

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

}  // namespace qm::db::internal
