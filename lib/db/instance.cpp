#include "db/instance.h"

#include <leveldb/env.h>
#include <leveldb/options.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "db/internal.h"
#include "db/transactions.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db {

const logger::Logger& l() {
  static const logger::Logger fl = logger::NewPackageFacility("db", "The database layer");
  return fl;
}

namespace {

// Holds the store's directory lock while Open repairs or removes a damaged store, so that a
// store another process opened in the meantime is never touched.
class DirLock {
 public:
  explicit DirLock(const std::string& path) {
    status_ = leveldb::Env::Default()->LockFile(path + "/LOCK", &lock_);
  }
  ~DirLock() {
    if (lock_ != nullptr) leveldb::Env::Default()->UnlockFile(lock_);
  }
  const leveldb::Status& status() const { return status_; }

 private:
  leveldb::FileLock* lock_ = nullptr;
  leveldb::Status status_;
};

Error StoreError(const leveldb::Status& s) { return Error(s.ToString()); }

// The store's own log goes to the debug output of the "db" facility. Giving the store a
// logger also keeps it from rotating its LOG file when an open fails on a held lock, so a
// refused open leaves the directory exactly as it was.
class StoreLogger : public leveldb::Logger {
 public:
  void Logv(const char* format, va_list ap) override {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, ap);
    l().Debugf("leveldb: %s", std::string_view(buf));
  }
};

leveldb::Logger* TheStoreLogger() {
  static StoreLogger logger;
  return &logger;
}

}  // namespace

bool leveldbIsCorrupted(const leveldb::Status& status, std::string_view location) {
  if (status.ok()) return false;
  if (status.IsCorruption()) return true;
  std::string text = status.ToString();
  if (!location.empty()) {
    for (size_t at; (at = text.find(location)) != std::string::npos;)
      text.erase(at, location.size());
  }
  return text.find("corrupted") != std::string::npos;
}

Result<std::shared_ptr<Instance>> OpenWith(const std::string& path, const StoreOps& ops) {
  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.max_open_files = 100;
  opts.write_buffer_size = 4 << 20;
  opts.info_log = TheStoreLogger();

  leveldb::DB* raw = nullptr;
  leveldb::Status s = ops.open(opts, path, &raw);
  if (leveldbIsCorrupted(s, path)) {
    {
      (void)leveldb::Env::Default()->CreateDir(path);
      DirLock lock(path);
      if (!lock.status().ok()) return Unexpected(StoreError(lock.status()));
      s = ops.repair(path, opts);
    }
    if (s.ok()) s = ops.open(opts, path, &raw);
  }
  if (leveldbIsCorrupted(s, path)) {
    l().Infoln("Database corruption detected, unable to recover. Reinitializing...");
    {
      (void)leveldb::Env::Default()->CreateDir(path);
      DirLock lock(path);
      if (!lock.status().ok()) return Unexpected(StoreError(lock.status()));
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec)
        return Unexpected(Error::FromErrno(ec.value(), "removing " + path + ": " + ec.message()));
    }
    s = ops.open(opts, path, &raw);
  }
  if (!s.ok()) return Unexpected(StoreError(s));
  return newDBInstance(std::unique_ptr<leveldb::DB>(raw), path);
}

Result<std::shared_ptr<Instance>> Open(const std::string& path) {
  StoreOps ops{
      [](const leveldb::Options& o, const std::string& p, leveldb::DB** db) {
        return leveldb::DB::Open(o, p, db);
      },
      [](const std::string& p, const leveldb::Options& o) { return leveldb::RepairDB(p, o); },
  };
  return OpenWith(path, ops);
}

Result<std::shared_ptr<Instance>> newDBInstance(std::unique_ptr<leveldb::DB> store,
                                                std::string path) {
  std::shared_ptr<Instance> db(new Instance(std::move(store), std::move(path)));
  db->folderIdx_ = std::make_unique<smallIndex>(db.get(), KeyTypeFolderIdx);
  db->folderIdx_->load();
  db->deviceIdx_ = std::make_unique<smallIndex>(db.get(), KeyTypeDeviceIdx);
  db->deviceIdx_->load();
  return db;
}

Instance::Instance(std::unique_ptr<leveldb::DB> store, std::string path)
    : store_(std::move(store)), location_(std::move(path)) {}

Instance::~Instance() = default;

leveldb::Status Instance::Get(std::string_view key, std::string* value) const {
  return store_->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), value);
}

// Keys

void Instance::deviceKeyInto(std::string& buf, std::string_view folder,
                             const protocol::DeviceID& device, std::string_view name) {
  buf.resize(9 + name.size());
  buf[0] = char(KeyTypeDevice);
  PutUint32(buf.data() + 1, folderIdx_->ID(folder));
  auto& dev = device.bytes();
  PutUint32(buf.data() + 5, deviceIdx_->ID(std::string_view(
                                reinterpret_cast<const char*>(dev.data()), dev.size())));
  std::copy(name.begin(), name.end(), buf.begin() + 9);
}

std::string Instance::deviceKey(std::string_view folder, const protocol::DeviceID& device,
                                std::string_view name) {
  std::string key;
  deviceKeyInto(key, folder, device, name);
  return key;
}

std::string Instance::globalKey(std::string_view folder, std::string_view name) {
  std::string key(5 + name.size(), '\0');
  key[0] = char(KeyTypeGlobal);
  PutUint32(key.data() + 1, folderIdx_->ID(folder));
  std::copy(name.begin(), name.end(), key.begin() + 5);
  return key;
}

std::string Instance::indexIDKey(const protocol::DeviceID& device, std::string_view folder) {
  std::string key(9, '\0');
  key[0] = char(KeyTypeIndexID);
  auto& dev = device.bytes();
  PutUint32(key.data() + 1, deviceIdx_->ID(std::string_view(
                                reinterpret_cast<const char*>(dev.data()), dev.size())));
  PutUint32(key.data() + 5, folderIdx_->ID(folder));
  return key;
}

std::string Instance::mtimesKey(std::string_view folder) {
  std::string key(5, '\0');
  key[0] = char(KeyTypeVirtualMtime);
  PutUint32(key.data() + 1, folderIdx_->ID(folder));
  return key;
}

std::string Instance::deviceKeyFolder(std::string_view key) const {
  auto folder = folderIdx_->Val(GetUint32(key.data() + 1));
  if (!folder) Panic("bug: lookup of nonexistent folder ID");
  return *folder;
}

protocol::DeviceID Instance::deviceKeyDevice(std::string_view key) const {
  auto device = deviceIdx_->Val(GetUint32(key.data() + 5));
  if (!device || device->size() != protocol::DeviceID::kLength) {
    Panic("bug: lookup of nonexistent device ID");
  }
  return protocol::DeviceIDFromBytes(AsBytes(*device));
}

std::string Instance::globalKeyFolder(std::string_view key) const {
  auto folder = folderIdx_->Val(GetUint32(key.data() + 1));
  if (!folder) Panic("bug: lookup of nonexistent folder ID");
  return *folder;
}

// smallIndex

smallIndex::smallIndex(Instance* db, uint8_t prefix)
    : db_(db), prefix_(prefix), mut_(sync::NewMutex()) {}

void smallIndex::load() {
  readOnlyTransaction t(db_);
  for (auto it = t.Iterate(std::string(1, char(prefix_))); it.Valid(); it.Next()) {
    std::string_view key = it.key();
    if (key.size() < 5) continue;  // only a damaged store holds such a key
    uint32_t id = GetUint32(key.data() + 1);
    std::string val(it.value());
    id2val_[id] = val;
    val2id_[val] = id;
    if (id >= nextID_) nextID_ = id + 1;
  }
  t.close();
}

uint32_t smallIndex::ID(std::string_view value) {
  sync::MutexLock lock(*mut_);
  if (auto it = val2id_.find(value); it != val2id_.end()) return it->second;
  uint32_t id = nextID_++;
  std::string val(value);
  id2val_[id] = val;
  val2id_[val] = id;
  std::string key(9, '\0');
  key[0] = char(prefix_);
  PutUint32(key.data() + 1, id);
  // Stored before any record that uses the number. A number that a later run would not know
  // corrupts the keys that carry it, so a failed write is as fatal as any other.
  leveldb::Status s = db_->store()->Put(leveldb::WriteOptions(), key, val);
  if (!s.ok()) Panic("storing table entry: " + s.ToString());
  return id;
}

std::optional<std::string> smallIndex::Val(uint32_t id) const {
  sync::MutexLock lock(*mut_);
  auto it = id2val_.find(id);
  if (it == id2val_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qm::db
