// Device file lists: replacing, updating, walking and reading one device's records of a
// folder, index IDs, and dropping a folder's data.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "db/internal/store.h"
#include "db/internal/failure.h"
#include "db/internal/util.h"
#include "db/internal/transactions.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using protocol::DeviceID;
using protocol::FileInfo;

// A name is under prefix when it is the prefix itself or lies below prefix + "/".
bool UnderPrefix(std::string_view name, std::string_view prefix, std::string_view slashed) {
  return prefix.empty() || name == prefix || name.starts_with(slashed);
}

std::string Slashed(std::string_view prefix) {
  std::string s(prefix);
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

FileInfoTruncated MustTruncated(std::string_view bytes) {
  FileInfoTruncated tf;
  if (Error err = tf.Unmarshal(AsBytes(bytes))) internal::Damaged(err.message());
  return tf;
}

// The block list of a stored record, decoded into blocks (whose storage is reused).
std::span<const protocol::BlockInfo> MustBlocks(std::string_view bytes,
                                                std::vector<protocol::BlockInfo>& blocks) {
  if (Error err = UnmarshalBlocks(AsBytes(bytes), blocks)) internal::Damaged(err.message());
  return blocks;
}

// Whether a stored record has block-map entries.
bool Listed(const FileInfoTruncated& f) {
  return !f.IsDirectory() && !f.IsDeleted() && !f.IsInvalid();
}

bool IsLocal(const DeviceID& device) { return device == protocol::LocalDeviceID; }

}  // namespace

// Marks a local write as under way for as long as it lives (see localChanges::writingFrom).
class localWrite {
 public:
  localWrite(localChanges& c, const std::vector<FileInfo>& files) : c_(c) {
    int64_t lowest = std::numeric_limits<int64_t>::max();
    for (const FileInfo& f : files) lowest = std::min(lowest, f.Sequence);
    sync::MutexLock lock(*c_.mut);
    c_.writingFrom = lowest;
  }
  ~localWrite() {
    sync::MutexLock lock(*c_.mut);
    c_.writingFrom.reset();
  }
  localWrite(const localWrite&) = delete;
  localWrite& operator=(const localWrite&) = delete;

 private:
  localChanges& c_;
};

void Store::replace(std::string_view folder, const DeviceID& device,
                       std::vector<FileInfo>& files, sizeTracker* local, sizeTracker* global,
                       bool blocks) {
  std::stable_sort(files.begin(), files.end(),
                   [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  const bool is_local = IsLocal(device);
  const uint32_t folder_number = folderIdx_->ID(folder);

  localNeeds& needs = needsOf(folder);
  sync::MutexLock writing(*needs.writers);
  std::optional<localWrite> under_way;
  if (is_local) under_way.emplace(*needs.changes, files);
  readWriteTransaction t(this);
  t.writeBehind();
  std::vector<protocol::BlockInfo> old_blocks;
  std::string prefix = deviceKey(folder, device, "");
  auto it = t.Iterate(prefix);
  size_t fs_i = 0;
  for (;;) {
    bool more_fs = fs_i < files.size();
    bool more_db = it.Valid();
    if (!more_fs && !more_db) break;
    std::string_view new_name = more_fs ? std::string_view(files[fs_i].Name) : std::string_view();
    std::string_view old_name = more_db ? deviceKeyName(it.key()) : std::string_view();
    int cmp = new_name.compare(old_name);
    cmp = cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
    l().Debugf(
        "generic replace; folder=%q device=%v moreFs=%v moreDb=%v cmp=%d newName=%q oldName=%q",
        folder, device, more_fs, more_db, cmp, new_name, old_name);

    if (more_fs && (!more_db || cmp == -1)) {
      l().Debugln("generic replace; missing - insert");
      const FileInfo& f = files[fs_i];
      if (blocks) t.changeBlocks(folder_number, f.Name, {}, false, &f);
      if (is_local) noteLocalChange(needs, f);
      t.insertFile(folder, device, f);
      if (is_local) local->addFile(f);
      if (f.IsInvalid()) {
        t.removeFromGlobal(folder, device, f.Name, global);
      } else {
        t.updateGlobal(folder, device, f, global);
      }
      fs_i++;
    } else if (more_fs && more_db && cmp == 0) {
      l().Debugln("generic replace; exists - compare");
      const FileInfo& f = files[fs_i];
      readWriteTransaction::Known ef = MustTruncated(it.value());
      if (!ef->Version.Equal(f.Version) || ef->Invalid != f.Invalid) {
        l().Debugln("generic replace; differs - insert");
        if (blocks) {
          t.changeBlocks(folder_number, f.Name, MustBlocks(it.value(), old_blocks), Listed(*ef),
                         &f);
        }
        if (is_local) noteLocalChange(needs, f);
        t.insertFile(folder, device, f);
        if (is_local) {
          local->removeFile(*ef);
          local->addFile(f);
        }
        if (f.IsInvalid()) {
          t.removeFromGlobal(folder, device, f.Name, global, &ef);
        } else {
          t.updateGlobal(folder, device, f, global, &ef);
        }
      } else {
        l().Debugln("generic replace; equal - ignore");
      }
      fs_i++;
      it.Next();
    } else {
      l().Debugln("generic replace; exists - remove");
      std::string name(old_name);
      readWriteTransaction::Known ef = MustTruncated(it.value());
      if (is_local) local->removeFile(*ef);
      if (blocks) {
        t.changeBlocks(folder_number, name, MustBlocks(it.value(), old_blocks), Listed(*ef),
                       nullptr);
      }
      l().Debugf("delete; folder=%q device=%v name=%q", folder, device, name);
      t.removeFromGlobal(folder, device, name, global, &ef);
      t.Delete(it.key());
      it.Next();
    }
    t.checkFlush();
  }
  t.close();
}

void Store::updateFiles(std::string_view folder, const DeviceID& device,
                           const std::vector<FileInfo>& files, sizeTracker* local,
                           sizeTracker* global, bool blocks) {
  const bool is_local = IsLocal(device);
  const uint32_t folder_number = folderIdx_->ID(folder);
  // Names are unique here, and each name's changes depend on that name's stored state
  // alone: taken in name order, the reads of records and version lists rise and step
  // forward through the store instead of searching it from the top each time.
  std::vector<const FileInfo*> order;
  order.reserve(files.size());
  for (const FileInfo& f : files) order.push_back(&f);
  std::sort(order.begin(), order.end(),
            [](const FileInfo* a, const FileInfo* b) { return a->Name < b->Name; });
  localNeeds& needs = needsOf(folder);
  sync::MutexLock writing(*needs.writers);
  std::optional<localWrite> under_way;
  if (is_local) under_way.emplace(*needs.changes, files);
  readWriteTransaction t(this);
  t.readInKeyOrder();
  t.writeBehind();
  std::string key;
  std::string stored;
  std::vector<protocol::BlockInfo> old_blocks;
  for (const FileInfo* fp : order) {
    const FileInfo& f = *fp;
    // The record is read once; the version list operations are handed what was read.
    deviceKeyInto(key, folder, device, f.Name);
    leveldb::Status s = t.GetRecord(key, &stored);
    readWriteTransaction::Known ef;
    if (s.ok()) {
      ef = MustTruncated(stored);
    } else if (!s.IsNotFound()) {
      internal::Fail(s);
    }
    if (!ef || !ef->Version.Equal(f.Version) || ef->Invalid != f.Invalid) {
      if (is_local) {
        if (ef) local->removeFile(*ef);
        local->addFile(f);
      }
      if (blocks) {
        if (ef) {
          t.changeBlocks(folder_number, f.Name, MustBlocks(stored, old_blocks), Listed(*ef), &f);
        } else {
          t.changeBlocks(folder_number, f.Name, {}, false, &f);
        }
      }
      if (is_local) noteLocalChange(needs, f);
      t.insertFile(key, f);
      if (f.IsInvalid()) {
        t.removeFromGlobal(folder, device, f.Name, global, &ef);
      } else {
        t.updateGlobal(folder, device, f, global, &ef);
      }
    }
    t.checkFlush();
  }
  t.close();
}

void Store::withHave(std::string_view folder, const DeviceID& device, std::string_view prefix,
                        bool truncate, const Iterator& fn) {
  readOnlyTransaction t(this);
  std::string slashed = Slashed(prefix);
  for (auto it = t.Iterate(deviceKey(folder, device, prefix)); it.Valid(); it.Next()) {
    // Names such as "a b" and "a.txt" sort between "a" and "a/x": skip them, don't stop.
    if (!UnderPrefix(deviceKeyName(it.key()), prefix, slashed)) continue;
    std::string value(it.value());
    auto f = unmarshalTrunc(value, truncate);
    if (!f) internal::Damaged(f.error().message());
    if (!fn(*f)) break;
  }
}

void Store::withHaveAbove(std::string_view folder, const DeviceID& device, int64_t sequence,
                          const Iterator& fn) {
  localChanges* changes = nullptr;
  uint64_t epoch = 0;
  // For the local device the snapshot holds no part of a local write under way, or the
  // sequences from that write on are left out (they wait for the pass after it).
  std::optional<readOnlyTransaction> t;
  if (IsLocal(device)) {
    localNeeds& needs = needsOf(folder);
    changes = needs.changes.get();
    // The names noted above sequence, when the notes hold every record above it; otherwise
    // noting begins (with no write in flight) and the walk below sets the floor.
    std::optional<std::vector<std::string>> noted;
    int64_t below = std::numeric_limits<int64_t>::max();
    {
      sync::MutexLock lock(*changes->mut);
      if (changes->noting && changes->floor && sequence >= *changes->floor) {
        noted.emplace();
        for (auto it = changes->names.upper_bound(sequence); it != changes->names.end(); ++it) {
          noted->push_back(it->second);
        }
        // Taken under the lock the writer marks its write under: either the mark is seen
        // here or the write's first batch comes after the snapshot.
        if (changes->writingFrom) below = *changes->writingFrom;
        t.emplace(this);
      }
    }
    if (noted) {
      std::sort(noted->begin(), noted->end());
      noted->erase(std::unique(noted->begin(), noted->end()), noted->end());
      std::string key, value;
      for (const std::string& name : *noted) {
        deviceKeyInto(key, folder, device, name);
        leveldb::Status s = t->Get(key, &value);
        if (s.IsNotFound()) continue;  // removed since
        if (!s.ok()) internal::Fail(s);
        auto f = unmarshalTrunc(value, false);
        if (!f) internal::Damaged(f.error().message());
        const int64_t seq = f->AsFileInfo()->Sequence;
        if (seq <= sequence || seq >= below) continue;
        if (!fn(*f)) return;
      }
      return;
    }
    // Under the writers lock no local write is under way: the snapshot holds whole writes.
    sync::MutexLock writing(*needs.writers);
    {
      sync::MutexLock lock(*changes->mut);
      if (!changes->noting) {
        changes->noting = true;
        changes->epoch++;
      }
      epoch = changes->epoch;
    }
    t.emplace(this);
  } else {
    t.emplace(this);
  }

  int64_t highest = 0;
  for (auto it = t->Iterate(deviceKey(folder, device, "")); it.Valid(); it.Next()) {
    // Most records of a device that sends its changes are older than the last ones sent: seen
    // in the stored bytes, they are passed over without decoding (most of a walk's time).
    int64_t stored = 0;
    if (ScanSequence(it.value(), stored)) {
      highest = std::max(highest, stored);
      if (stored <= sequence) continue;
    }
    auto f = unmarshalTrunc(it.value(), false);
    if (!f) internal::Damaged(f.error().message());
    highest = std::max(highest, f->AsFileInfo()->Sequence);
    if (f->AsFileInfo()->Sequence <= sequence) continue;
    if (!fn(*f)) return;  // not every record seen: no floor
  }
  if (changes != nullptr) {
    sync::MutexLock lock(*changes->mut);
    // Noting may have ended meanwhile (a dropped folder), and begun again after this walk's
    // snapshot: then the walk proves nothing.
    if (changes->noting && changes->epoch == epoch) {
      changes->floor = std::max({highest, changes->dropped, changes->floor.value_or(0)});
    }
  }
}

void Store::withAllFolderTruncated(
    std::string_view folder,
    const std::function<bool(const DeviceID&, const FileInfoTruncated&)>& fn, sizeTracker* global) {
  readWriteTransaction t(this);
  std::string prefix(5, '\0');
  prefix[0] = char(KeyTypeDevice);
  PutUint32(prefix.data() + 1, folderIdx_->ID(folder));
  for (auto it = t.Iterate(prefix); it.Valid(); it.Next()) {
    DeviceID device = deviceKeyDevice(it.key());
    std::string value(it.value());
    FileInfoTruncated f = MustTruncated(value);
    if (f.Name.empty() || f.Name == "." || f.Name == ".." || f.Name == "/") {
      l().Infof("Dropping invalid filename %q from database", f.Name);
      // Each drop in a transaction of its own: the walk's snapshot still holds the lists as
      // they were, and another device's record of the same name would otherwise write back
      // the entry of a record already dropped. The global counts were rebuilt from the lists
      // just before; keep them in step.
      sync::MutexLock writing(*needsOf(folder).writers);
      readWriteTransaction drop(this);
      drop.removeFromGlobal(folder, device, f.Name, global);
      drop.Delete(it.key());
      drop.close();
      continue;
    }
    if (!fn(device, f)) break;
  }
  t.close();
}

std::optional<FileInfo> Store::getFile(std::string_view folder, const DeviceID& device,
                                          std::string_view name) {
  return internal::getFile(*this, deviceKey(folder, device, name));
}

std::optional<FileInfoTruncated> Store::getFileTruncated(std::string_view folder,
                                                         const DeviceID& device,
                                                         std::string_view name) {
  std::string bytes;
  leveldb::Status s = Get(deviceKey(folder, device, name), &bytes);
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) internal::Fail(s);
  return MustTruncated(bytes);
}

protocol::IndexID Store::getIndexID(const DeviceID& device, std::string_view folder) {
  std::string value;
  if (!Get(indexIDKey(device, folder), &value).ok()) return 0;
  if (value.size() != 8) return 0;
  return GetUint64(value.data());
}

void Store::setIndexID(const DeviceID& device, std::string_view folder, protocol::IndexID id) {
  std::string value(8, '\0');
  PutUint64(value.data(), id.value);
  leveldb::Status s = store_->Put(leveldb::WriteOptions(), indexIDKey(device, folder), value);
  if (!s.ok()) internal::Fail("storing index ID", s);
}

std::vector<std::string> Store::listFolders() {
  std::set<std::string> folders;
  readOnlyTransaction t(this);
  for (auto it = t.Iterate(std::string(1, char(KeyTypeGlobal))); it.Valid(); it.Next()) {
    folders.insert(globalKeyFolder(it.key()));
  }
  return {folders.begin(), folders.end()};
}

void Store::dropFolder(std::string_view folder) {
  // The folder's records and lists lie under one prefix each: the same keys as walking every
  // folder's keys and comparing their folder, without the walk.
  uint32_t number = folderIdx_->ID(folder);
  localNeeds& needs = needsOf(folder);
  sync::MutexLock writing(*needs.writers);
  for (uint8_t type : {uint8_t(KeyTypeDevice), uint8_t(KeyTypeGlobal)}) {
    std::string prefix(5, '\0');
    prefix[0] = char(type);
    PutUint32(prefix.data() + 1, number);
    dropPrefix(prefix);
  }
  needs.count.store(0);  // no list is left
  // The folder's sequences start again: notes of its old records say nothing of new ones.
  needs.changes->reset();
}

void Store::dropPrefix(std::string_view prefix) {
  readWriteTransaction t(this);
  for (auto it = t.Iterate(std::string(prefix)); it.Valid(); it.Next()) {
    t.Delete(it.key());
    t.checkFlush();
  }
  t.close();
}

void Store::dropMtimes(std::string_view folder) { dropPrefix(mtimesKey(folder)); }

void Store::dropDeltaIndexIDs() { dropPrefix(std::string(1, char(KeyTypeIndexID))); }

}  // namespace qm::db
