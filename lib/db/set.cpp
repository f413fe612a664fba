#include "db/set.h"

#include <unordered_set>

#include "db/internal.h"
#include "osutil/osutil.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db {
namespace {

using protocol::DeviceID;
using protocol::FileInfo;

int64_t maxSequence(const std::vector<FileInfo>& files) {
  int64_t max = 0;
  for (const auto& f : files) max = std::max(max, f.Sequence);
  return max;
}

void normalizeFilenames(std::vector<FileInfo>& files) {
  for (auto& f : files) f.Name = osutil::NormalizedFilename(f.Name);
}

// Of several records with one name only the last can be stored consistently: the store reads
// from a snapshot, so earlier ones would be counted and listed as if they were still there.
void keepLastOfEachName(std::vector<FileInfo>& files) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  bool dup = false;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (!seen.insert(it->Name).second) {
      dup = true;
      break;
    }
  }
  if (!dup) return;
  seen.clear();
  std::vector<bool> keep(files.size());
  for (size_t i = files.size(); i-- > 0;) keep[i] = seen.insert(files[i].Name).second;
  std::vector<FileInfo> kept;
  kept.reserve(seen.size());
  for (size_t i = 0; i < files.size(); i++) {
    if (keep[i]) kept.push_back(std::move(files[i]));
  }
  files = std::move(kept);
}

Iterator nativeFileIterator(const Iterator& fn) {
  return [&fn](const FileIntf& f) {
    std::string native = osutil::NativeFilename(f.FileName());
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

FileSet::FileSet(std::string folder, std::shared_ptr<Instance> db)
    : folder_(std::move(folder)),
      db_(db),
      blockmap_(db, db->folderIdx().ID(folder_)),
      updateMutex_(sync::NewMutex()),
      indexIDMutex_(sync::NewMutex()) {}

std::shared_ptr<FileSet> NewFileSet(std::string_view folder, std::shared_ptr<Instance> db) {
  auto s = std::make_shared<FileSet>(std::string(folder), std::move(db));
  s->db_->checkGlobals(s->folder_, &s->globalSize_);
  int64_t sequence = 0;
  s->db_->withAllFolderTruncated(
      s->folder_,
      [&](const DeviceID& device, const FileInfoTruncated& f) {
        if (IsLocal(device)) {
          sequence = std::max(sequence, f.Sequence);
          s->localSize_.addFile(f);
        } else if (f.Sequence > 0) {
          auto& seq = s->remoteSequence_[device];
          seq = std::max(seq, f.Sequence);
        }
        return true;
      },
      &s->globalSize_);
  s->sequence_.store(sequence);
  l().Debugf("loaded sequence for %q: %#v", s->folder_, sequence);
  return s;
}

void FileSet::Replace(const DeviceID& device, std::vector<FileInfo>& files) {
  l().Debugf("%s Replace(%v, [%d])", folder_, device, files.size());
  normalizeFilenames(files);
  keepLastOfEachName(files);
  sync::MutexLock lock(*updateMutex_);
  if (IsLocal(device)) {
    if (files.empty()) {
      sequence_.store(0);
    } else {
      for (auto& f : files) f.Sequence = sequence_.fetch_add(1) + 1;
    }
  } else {
    remoteSequence_[device] = maxSequence(files);
  }
  db_->replace(folder_, device, files, &localSize_, &globalSize_);
  if (IsLocal(device)) {
    (void)blockmap_.Drop();
    (void)blockmap_.Add(files);
  }
}

void FileSet::Update(const DeviceID& device, std::vector<FileInfo>& files) {
  l().Debugf("%s Update(%v, [%d])", folder_, device, files.size());
  normalizeFilenames(files);
  keepLastOfEachName(files);
  sync::MutexLock lock(*updateMutex_);
  if (IsLocal(device)) {
    std::vector<FileInfo> discards;
    std::vector<const FileInfo*> updates;
    for (auto& f : files) {
      f.Sequence = sequence_.fetch_add(1) + 1;
      auto ef = db_->getFile(folder_, device, f.Name);
      if (!ef || !ef->Version.Equal(f.Version)) {
        discards.push_back(ef ? std::move(*ef) : FileInfo{});
        updates.push_back(&f);
      }
    }
    (void)blockmap_.Discard(discards);
    (void)blockmap_.Update(updates);
  } else {
    remoteSequence_[device] = maxSequence(files);
  }
  db_->updateFiles(folder_, device, files, &localSize_, &globalSize_);
}

void FileSet::WithNeed(const DeviceID& device, const Iterator& fn) {
  l().Debugf("%s WithNeed(%v)", folder_, device);
  db_->withNeed(folder_, device, false, nativeFileIterator(fn));
}

void FileSet::WithNeedTruncated(const DeviceID& device, const Iterator& fn) {
  l().Debugf("%s WithNeedTruncated(%v)", folder_, device);
  db_->withNeed(folder_, device, true, nativeFileIterator(fn));
}

void FileSet::WithHave(const DeviceID& device, const Iterator& fn) {
  l().Debugf("%s WithHave(%v)", folder_, device);
  db_->withHave(folder_, device, "", false, nativeFileIterator(fn));
}

void FileSet::WithHaveTruncated(const DeviceID& device, const Iterator& fn) {
  l().Debugf("%s WithHaveTruncated(%v)", folder_, device);
  db_->withHave(folder_, device, "", true, nativeFileIterator(fn));
}

void FileSet::WithPrefixedHaveTruncated(const DeviceID& device, std::string_view prefix,
                                        const Iterator& fn) {
  l().Debugf("%s WithPrefixedHaveTruncated(%v)", folder_, device);
  db_->withHave(folder_, device, osutil::NormalizedFilename(prefix), true, nativeFileIterator(fn));
}

void FileSet::WithGlobal(const Iterator& fn) {
  l().Debugf("%s WithGlobal()", folder_);
  db_->withGlobal(folder_, "", false, nativeFileIterator(fn));
}

void FileSet::WithGlobalTruncated(const Iterator& fn) {
  l().Debugf("%s WithGlobalTruncated()", folder_);
  db_->withGlobal(folder_, "", true, nativeFileIterator(fn));
}

void FileSet::WithPrefixedGlobalTruncated(std::string_view prefix, const Iterator& fn) {
  l().Debugf("%s WithPrefixedGlobalTruncated()", folder_);
  db_->withGlobal(folder_, osutil::NormalizedFilename(prefix), true, nativeFileIterator(fn));
}

std::optional<FileInfo> FileSet::Get(const DeviceID& device, std::string_view name) {
  auto f = db_->getFile(folder_, device, osutil::NormalizedFilename(name));
  if (f) f->Name = osutil::NativeFilename(f->Name);
  return f;
}

std::optional<FileInfo> FileSet::GetGlobal(std::string_view name) {
  auto f = db_->getGlobal(folder_, osutil::NormalizedFilename(name), false);
  if (!f) return std::nullopt;
  FileInfo out = std::move(*f->AsFileInfo());
  out.Name = osutil::NativeFilename(out.Name);
  return out;
}

std::optional<FileInfoTruncated> FileSet::GetGlobalTruncated(std::string_view name) {
  auto f = db_->getGlobal(folder_, osutil::NormalizedFilename(name), true);
  if (!f) return std::nullopt;
  FileInfoTruncated out = std::move(*f->AsTruncated());
  out.Name = osutil::NativeFilename(out.Name);
  return out;
}

std::vector<DeviceID> FileSet::Availability(std::string_view name) {
  return db_->availability(folder_, osutil::NormalizedFilename(name));
}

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
  if (!IsLocal(device)) return db_->getIndexID(device, folder_);
  sync::MutexLock lock(*indexIDMutex_);
  protocol::IndexID id = db_->getIndexID(device, folder_);
  if (id == 0) {
    id = protocol::NewIndexID();
    db_->setIndexID(device, folder_, id);
  }
  return id;
}

void FileSet::SetIndexID(const DeviceID& device, protocol::IndexID id) {
  if (IsLocal(device)) Panic("do not explicitly set index ID for local device");
  db_->setIndexID(device, folder_, id);
}

std::shared_ptr<fs::Database> FileSet::MtimeDB() {
  return NewMtimeDatabase(NewNamespacedKV(db_, db_->mtimesKey(folder_)));
}

fs::MtimeFS FileSet::MtimeFS(const fs::Root& root) { return fs::MtimeFS(MtimeDB(), root); }

void DropFolder(const std::shared_ptr<Instance>& db, std::string_view folder) {
  db->dropFolder(folder);
  db->dropMtimes(folder);
  BlockMap bm(db, db->folderIdx().ID(folder));
  (void)bm.Drop();
}

}  // namespace qm::db
