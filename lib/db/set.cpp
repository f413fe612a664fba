/*
 * Puts one folder's reads and writes of the index database behind a single object that keeps
 * counts and sequences in memory. Lists coming in are brought to stored name form, stripped of
 * duplicate names and numbered or measured under updateMutex_, then handed to the store; records
 * going out get the platform's names back. Store calls made by the set pass through Run, which
 * turns a failure into an Error and remembers the first one. NewFileSet must fill the in-memory
 * state from the store before a set is used, while DropFolder works on the store alone.
 */
#include "db/set.h"

#include <algorithm>
#include <unordered_set>

#include "db/blockmap.h"
#include "db/internal/failure.h"
#include "db/internal/store.h"
#include "db/internal/transactions.h"
#include "db/internal/util.h"
#include "osutil/osutil.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using protocol::DeviceID;
using protocol::FileInfo;

// Starts from 0, so an empty list gives 0, the same answer Sequence gives for a device with no
// entry.
int64_t maxSequence(const std::vector<FileInfo>& files) {
  int64_t max = 0;
  for (const auto& f : files) max = std::max(max, f.Sequence);
  return max;
}

// Has to run before keepLastOfEachName: two spellings of one name, such as a composed and a
// decomposed accent, become equal only here.
void normalizeFilenames(std::vector<FileInfo>& files) {
  for (auto& f : files) {
    if (!plainASCII(f.Name)) f.Name = osutil::NormalizedFilename(f.Name);
  }
}

// Of several records with one name only the last can be stored consistently: the store reads
// from a snapshot, so earlier ones would be counted and listed as if they were still there.
void keepLastOfEachName(std::vector<FileInfo>& files) {
  // The views point into the names held by files, so the set must not be searched once records are
  // moved out below.
  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  bool dup = false;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (!seen.insert(it->Name).second) {
      dup = true;
      break;
    }
  }
  // A list without duplicates, found in one pass, is left untouched and nothing is moved.
  if (!dup) return;
  seen.clear();
  std::vector<bool> keep(files.size());
  // Going from the back, the first sight of a name is its last record. For names a, b, a this
  // gives keep = false, true, true.
  for (size_t i = files.size(); i-- > 0;) keep[i] = seen.insert(files[i].Name).second;
  std::vector<FileInfo> kept;
  kept.reserve(seen.size());
  // Copying forward keeps the caller's order, which decides the local sequence numbers: a, b, a
  // becomes b, a.
  for (size_t i = 0; i < files.size(); i++) {
    if (keep[i]) kept.push_back(std::move(files[i]));
  }
  files = std::move(kept);
}

// Wraps fn so that it sees platform names. The result holds fn by reference, so fn must outlive
// the walk; the callers here run the walk to its end before returning. What fn returns goes back
// to the store's walk unchanged.
Iterator nativeFileIterator(const Iterator& fn) {
  return [&fn](const FileIntf& f) {
    std::string native = osutil::NativeFilename(f.FileName());
    // When the name needs no change the record is passed on as it is, without copying it and its
    // block list.
    if (native == f.FileName()) return fn(f);
    if (const FileInfo* full = f.AsFileInfo()) {
      FileInfo copy = *full;
      copy.Name = std::move(native);
      return fn(FileIntf(std::move(copy)));
    }
    if (const FileInfoTruncated* trunc = f.AsTruncated()) {
      FileInfoTruncated copy = *trunc;
      copy.Name = std::move(native);
      return fn(FileIntf(std::move(copy)));
    }
    Panic("unknown interface type");
  };
}

bool IsLocal(const DeviceID& device) { return device == protocol::LocalDeviceID; }

// Adapts a key namespace to the interface the modification-time overlay stores through, sharing
// ownership so the namespace lives as long as the overlay's store.
class mtimeDatabase : public fs::Database {
 public:
  explicit mtimeDatabase(std::shared_ptr<NamespacedKV> ns) : ns_(std::move(ns)) {}
  std::optional<std::string> Bytes(const std::string& key) override { return ns_->Bytes(key); }
  void Delete(const std::string& key) override { ns_->Delete(key); }
  void PutBytes(const std::string& key, const std::string& bytes) override {
    ns_->PutBytes(key, bytes);
  }

 private:
  std::shared_ptr<NamespacedKV> ns_;
};

}  // namespace

std::shared_ptr<fs::Database> NewMtimeDatabase(std::shared_ptr<NamespacedKV> ns) {
  return std::make_shared<mtimeDatabase>(std::move(ns));
}

// Reads nothing from the store: a set made this way has zero counts and sequences until NewFileSet
// loads them.
FileSet::FileSet(std::string folder, std::shared_ptr<Instance> db)
    : folder_(std::move(folder)),
      db_(Of(db)),
      updateMutex_(sync::NewMutex()),
      indexIDMutex_(sync::NewMutex()) {}

// The failure returned is the one from this call, while err_ keeps the earliest. It is guarded by
// its own mutex because Update and Replace call Run with updateMutex_ already held.
template <typename F>
Error FileSet::Run(F&& fn) {
  Error err = internal::Guarded(*db_, std::forward<F>(fn));
  if (err) {
    sync::MutexLock lock(*errMutex_);
    if (!err_) err_ = err;
  }
  return err;
}

Error FileSet::Err() const {
  sync::MutexLock lock(*errMutex_);
  return err_;
}

// Local counts and the local sequence are gathered record by record here, while the global tracker
// is handed to the store's own calls. The result of Run is dropped because the failure stays in
// Err().
std::shared_ptr<FileSet> NewFileSet(std::string_view folder, std::shared_ptr<Instance> db) {
  auto s = std::make_shared<FileSet>(std::string(folder), std::move(db));
  std::map<DeviceID, int64_t> remote;
  (void)s->Run([&] {
    s->db_->checkGlobals(s->folder_, &s->globalSize_);
    int64_t sequence = 0;
    s->db_->withAllFolderTruncated(
        s->folder_,
        [&](const DeviceID& device, const FileInfoTruncated& f) {
          if (IsLocal(device)) {
            // The highest number wins whatever order the records come in: stored sequences 4 and
            // 13 make the next local record 14.
            sequence = std::max(sequence, f.Sequence);
            s->localSize_.addFile(f);
          } else if (f.Sequence > 0) {
            // A new entry starts at 0 and rises to the device's highest, so 4 and 8 give 8.
            // Records with sequence 0 create no entry.
            auto& seq = remote[device];
            seq = std::max(seq, f.Sequence);
          }
          return true;
        },
        &s->globalSize_);
    s->sequence_.store(sequence);
    l().Debugf("loaded sequence for %q: %#v", s->folder_, sequence);
  });
  sync::MutexLock lock(*s->updateMutex_);
  s->remoteSequence_ = std::move(remote);
  return s;
}

Error FileSet::Replace(const DeviceID& device, std::vector<FileInfo>& files) {
  l().Debugf("%s Replace(%v, [%d])", folder_, device, files.size());
  normalizeFilenames(files);
  keepLastOfEachName(files);
  // Held through the store write, so numbering and writing form one step and two writers cannot
  // interleave their sequences.
  sync::MutexLock lock(*updateMutex_);
  const bool local = IsLocal(device);
  if (local) {
    if (files.empty()) {
      sequence_.store(0);
    } else {
      // Numbers follow list order after duplicates are gone: with the counter at 10, three records
      // get 11, 12 and 13. This comes before the store call, which may reorder the list.
      for (auto& f : files) f.Sequence = sequence_.fetch_add(1) + 1;
    }
  } else {
    // Overwrites instead of taking a maximum: after lists topping out at 9 and then 3, the entry
    // is 3. An empty list leaves 0, which hides the device from ListDevices.
    remoteSequence_[device] = maxSequence(files);
  }
  return Run([&] {
    db_->replace(folder_, device, files, &localSize_, &globalSize_, local);
    if (local && files.empty()) {
      // Numbering restarts at 1, so the old ID would make new records look like ones already
      // known. The lock order is updateMutex_, then indexIDMutex_; IndexID takes only the second,
      // so the two cannot deadlock.
      sync::MutexLock id_lock(*indexIDMutex_);
      db_->setIndexID(device, folder_, protocol::NewIndexID());
    }
  });
}

Error FileSet::Update(const DeviceID& device, std::vector<FileInfo>& files) {
  l().Debugf("%s Update(%v, [%d])", folder_, device, files.size());
  normalizeFilenames(files);
  keepLastOfEachName(files);
  sync::MutexLock lock(*updateMutex_);
  const bool local = IsLocal(device);
  if (local) {
    // Every listed record uses up a number, stored or not.
    for (auto& f : files) f.Sequence = sequence_.fetch_add(1) + 1;
  } else {
    remoteSequence_[device] = maxSequence(files);
  }
  return Run([&] { db_->updateFiles(folder_, device, files, &localSize_, &globalSize_, local); });
}

// Like the other walks, this takes no updateMutex_, so it can be started while an Update is
// writing; the store decides which records it sees.
Error FileSet::WithNeed(const DeviceID& device, const Iterator& fn) {
  l().Debugf("%s WithNeed(%v)", folder_, device);
  return Run([&] { db_->withNeed(folder_, device, false, nativeFileIterator(fn)); });
}

Error FileSet::WithNeedAndHolders(
    const DeviceID& device,
    const std::function<bool(const FileIntf&, const std::vector<DeviceID>&)>& fn) {
  l().Debugf("%s WithNeed(%v)", folder_, device);
  // One vector serves the whole walk and fn gets a reference to it, so a callback that wants to
  // keep the holders must copy them.
  std::vector<DeviceID> holders;
  const Iterator withHolders = [&](const FileIntf& f) { return fn(f, holders); };
  return Run(
      [&] { db_->withNeed(folder_, device, false, nativeFileIterator(withHolders), &holders); });
}

Error FileSet::WithNeedTruncated(const DeviceID& device, const Iterator& fn) {
  l().Debugf("%s WithNeedTruncated(%v)", folder_, device);
  return Run([&] { db_->withNeed(folder_, device, true, nativeFileIterator(fn)); });
}

Error FileSet::WithHave(const DeviceID& device, const Iterator& fn) {
  l().Debugf("%s WithHave(%v)", folder_, device);
  return Run([&] { db_->withHave(folder_, device, "", false, nativeFileIterator(fn)); });
}

Error FileSet::WithHaveTruncated(const DeviceID& device, const Iterator& fn) {
  l().Debugf("%s WithHaveTruncated(%v)", folder_, device);
  return Run([&] { db_->withHave(folder_, device, "", true, nativeFileIterator(fn)); });
}

Error FileSet::WithHaveAbove(const DeviceID& device, int64_t sequence, const Iterator& fn) {
  l().Debugf("%s WithHaveAbove(%v, %d)", folder_, device, sequence);
  return Run([&] { db_->withHaveAbove(folder_, device, sequence, nativeFileIterator(fn)); });
}

Error FileSet::WithPrefixedHaveTruncated(const DeviceID& device, std::string_view prefix,
                                         const Iterator& fn) {
  l().Debugf("%s WithPrefixedHaveTruncated(%v)", folder_, device);
  // The prefix arrives in platform form and is converted, since it is matched against stored
  // names.
  return Run(
      [&] { db_->withHave(folder_, device, storedName(prefix), true, nativeFileIterator(fn)); });
}

Error FileSet::WithGlobal(const Iterator& fn) {
  l().Debugf("%s WithGlobal()", folder_);
  return Run([&] { db_->withGlobal(folder_, "", false, nativeFileIterator(fn)); });
}

Error FileSet::WithGlobalTruncated(const Iterator& fn) {
  l().Debugf("%s WithGlobalTruncated()", folder_);
  return Run([&] { db_->withGlobal(folder_, "", true, nativeFileIterator(fn)); });
}

Error FileSet::WithPrefixedGlobalTruncated(std::string_view prefix, const Iterator& fn) {
  l().Debugf("%s WithPrefixedGlobalTruncated()", folder_);
  return Run([&] { db_->withGlobal(folder_, storedName(prefix), true, nativeFileIterator(fn)); });
}

// The name is converted on the way in for the lookup and on the way out for the caller. An empty
// result can mean no record or a store failure; Err() tells whether one has occurred.
std::optional<FileInfo> FileSet::Get(const DeviceID& device, std::string_view name) {
  std::optional<FileInfo> f;
  (void)Run([&] { f = db_->getFile(folder_, device, storedName(name)); });
  if (f) f->Name = osutil::NativeFilename(f->Name);
  return f;
}

std::optional<FileInfoTruncated> FileSet::GetTruncated(const DeviceID& device,
                                                       std::string_view name) {
  std::optional<FileInfoTruncated> f;
  (void)Run([&] { f = db_->getFileTruncated(folder_, device, storedName(name)); });
  if (f) f->Name = osutil::NativeFilename(f->Name);
  return f;
}

std::optional<FileInfo> FileSet::GetGlobal(std::string_view name) {
  std::optional<FileIntf> f;
  (void)Run([&] { f = db_->getGlobal(folder_, storedName(name), false); });
  if (!f) return std::nullopt;
  // Relies on the false passed to getGlobal, which asks for a full record; with true, AsFileInfo
  // would have nothing to point to.
  FileInfo out = std::move(*f->AsFileInfo());
  out.Name = osutil::NativeFilename(out.Name);
  return out;
}

std::optional<FileInfoTruncated> FileSet::GetGlobalTruncated(std::string_view name) {
  std::optional<FileIntf> f;
  (void)Run([&] { f = db_->getGlobal(folder_, storedName(name), true); });
  if (!f) return std::nullopt;
  // The counterpart of GetGlobal: the true above must stay paired with AsTruncated.
  FileInfoTruncated out = std::move(*f->AsTruncated());
  out.Name = osutil::NativeFilename(out.Name);
  return out;
}

std::vector<DeviceID> FileSet::Availability(std::string_view name) {
  std::vector<DeviceID> devices;
  (void)Run([&] { devices = db_->availability(folder_, storedName(name)); });
  return devices;
}

// The local counter is read without a lock and may already include numbers whose records are still
// being written. A remote lookup waits for a running Update or Replace to finish.
int64_t FileSet::Sequence(const DeviceID& device) {
  if (IsLocal(device)) return sequence_.load();
  sync::MutexLock lock(*updateMutex_);
  auto it = remoteSequence_.find(device);
  return it == remoteSequence_.end() ? 0 : it->second;
}

std::vector<DeviceID> FileSet::ListDevices() {
  sync::MutexLock lock(*updateMutex_);
  std::vector<DeviceID> devices;
  for (const auto& [device, seq] : remoteSequence_) {
    if (seq > 0) devices.push_back(device);
  }
  return devices;
}

protocol::IndexID FileSet::IndexID(const DeviceID& device) {
  protocol::IndexID id = 0;
  (void)Run([&] {
    if (!IsLocal(device)) {
      id = db_->getIndexID(device, folder_);
      return;
    }
    // Two callers that both find no ID would otherwise each make one, and the first would return
    // an ID that the second has replaced.
    sync::MutexLock lock(*indexIDMutex_);
    protocol::IndexID stored = db_->getIndexID(device, folder_);
    if (stored == 0) {
      stored = protocol::NewIndexID();
      db_->setIndexID(device, folder_, stored);
    }
    // Set last, so an ID that could not be stored is not returned and the caller gets 0.
    id = stored;
  });
  return id;
}

// Needs no indexIDMutex_, because that lock covers only the local ID, which is refused here.
Error FileSet::SetIndexID(const DeviceID& device, protocol::IndexID id) {
  if (IsLocal(device)) Panic("do not explicitly set index ID for local device");
  return Run([&] { db_->setIndexID(device, folder_, id); });
}

// Each call makes a new object over the same stored keys, so times saved through one are visible
// through the next.
std::shared_ptr<fs::Database> FileSet::MtimeDB() {
  return NewMtimeDatabase(NewNamespacedKV(db_, db_->mtimesKey(folder_)));
}

fs::MtimeFS FileSet::MtimeFS(const fs::Root& root) { return fs::MtimeFS(MtimeDB(), root); }

// A FileSet made earlier keeps its counts and sequences in memory, so make a new one after the
// drop. Each step runs only if the one before succeeded, and the error returned is not recorded in
// any set's Err().
Error DropFolder(const std::shared_ptr<Instance>& handle, std::string_view folder) {
  std::shared_ptr<Store> db = Of(handle);
  uint32_t number = 0;
  Error err = internal::Guarded(*db, [&] {
    db->dropFolder(folder);
    db->dropMtimes(folder);
    // The block map is addressed by the folder's number, not its name, so the number is looked up
    // here under the same guard.
    number = db->folderIdx().ID(folder);
  });
  if (!err) err = BlockMap(handle, number).Drop();
  if (!err) {
    err = internal::Guarded(
        *db, [&] { db->setIndexID(protocol::LocalDeviceID, folder, protocol::NewIndexID()); });
  }
  return err;
}

}  // namespace qm::db
