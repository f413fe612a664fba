#include "db/instance.h"

#include "db/internal/store.h"

#include <leveldb/cache.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "db/internal/failure.h"
#include "db/internal/util.h"
#include "db/internal/transactions.h"
#include "util/format.h"
#include "util/unique_fd.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals

const logger::Logger& internal::l() {
  static const logger::Logger fl = logger::NewPackageFacility("db", "The database layer");
  return fl;
}
namespace {
// Registered when the program starts, so the facility is listed (and its switch set) from the
// beginning rather than at first use.
[[maybe_unused]] const bool kFacilityRegistered = (l(), true);
}  // namespace

namespace {

constexpr size_t kBlockCacheBytes = 64 << 20;

// The file whose presence marks a store that a run found damaged.
constexpr const char* kDamageMark = "DAMAGED";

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

class SilentLogger : public leveldb::Logger {
 public:
  void Logv(const char*, va_list) override {}
};

const leveldb::FilterPolicy* BloomFilter() {
  static const std::unique_ptr<const leveldb::FilterPolicy> policy(
      leveldb::NewBloomFilterPolicy(10));
  return policy.get();
}

// The table blocks kept in memory, shared by the stores of the process. Most reads while a
// folder syncs are point reads spread over the whole store (a record per block request, a
// version list per planned file): with the store library's default of 8 MB most of them
// missed and read their table block again. Never freed: a store may still close while the
// program exits.
leveldb::Cache* TheBlockCache() {
  static leveldb::Cache* const cache = leveldb::NewLRUCache(kBlockCacheBytes);
  return cache;
}

// The tables a store keeps open. A large store holds hundreds (about 220 at a million files),
// and a point read in a table that is not open opens it again, reading and parsing its index
// and filter first: with 100 open that was most of what planning a pull of a million files
// cost. Half the process's descriptor limit is left to connections and served files.
int MaxOpenTables() {
  constexpr rlim_t kFewest = 100, kMost = 1000;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return static_cast<int>(kFewest);
  const rlim_t half = limit.rlim_cur == RLIM_INFINITY ? kMost : limit.rlim_cur / 2;
  return static_cast<int>(std::clamp(half, kFewest, kMost));
}

leveldb::Logger* TheStoreLogger() {
  static StoreLogger logger;
  return &logger;
}

// A table file read with pread. The default environment maps table files into memory, and
// every page a compaction or a read touches then counts in the process's resident size until
// the table is closed: on a store of a hundred megabytes, compaction alone mapped tens of
// megabytes at a time. Read through here, table data takes the page cache only, and what
// the store keeps of it is bounded by its block cache.
class PreadFile : public leveldb::RandomAccessFile {
 public:
  PreadFile(std::string name, util::UniqueFd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_.Get(), scratch + got, n - got, off_t(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        *result = leveldb::Slice(scratch, got);
        return leveldb::Status::IOError(name_, std::strerror(errno));
      }
      if (r == 0) break;  // the end of the file: the caller sees the short read
      got += size_t(r);
    }
    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

 private:
  std::string name_;
  util::UniqueFd fd_;
};

class PreadEnv : public leveldb::EnvWrapper {
 public:
  PreadEnv() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** result) override {
    *result = nullptr;
    util::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      // As the default environment answers: a missing file is NotFound, which the table
      // cache relies on when it looks for a table under its older name.
      if (errno == ENOENT) return leveldb::Status::NotFound(name, std::strerror(errno));
      return leveldb::Status::IOError(name, std::strerror(errno));
    }
    *result = new PreadFile(name, std::move(fd));
    return leveldb::Status::OK();
  }
};

leveldb::Env* TheStoreEnv() {
  static PreadEnv env;
  return &env;
}

}  // namespace

bool internal::leveldbIsCorrupted(const leveldb::Status& status, std::string_view location) {
  if (status.ok()) return false;
  if (status.IsCorruption()) return true;
  std::string text = status.ToString();
  if (!location.empty()) {
    for (size_t at; (at = text.find(location)) != std::string::npos;)
      text.erase(at, location.size());
  }
  return text.find("corrupted") != std::string::npos;
}

const Error ErrStoreDamaged{"index database damaged"};

namespace internal {

void Fail(std::string_view context, const leveldb::Status& s) {
  std::string text = context.empty() ? s.ToString() : std::string(context) + ": " + s.ToString();
  if (leveldbIsCorrupted(s)) throw StoreFailure(Wrap(text, ErrStoreDamaged), true);
  throw StoreFailure(Error(text), false);
}

void Fail(const leveldb::Status& s) { Fail("", s); }

void Damaged(std::string_view what) {
  throw StoreFailure(Wrap(what, ErrStoreDamaged), true);
}

void NoteFailure(Instance& db, const StoreFailure& f) {
  if (!f.damaged()) {
    l().Debugf("store failure: %v", f.error());
    return;
  }
  {
    sync::MutexLock lock(*db.damageMutex_);
    if (db.damage_) return;
    db.damage_ = f.error();
  }
  l().Warnf("Index database damaged (%v); it is repaired at the next start", f.error());
  // The mark outlives the process: the next open repairs before anything reads the store.
  std::string mark = db.Location() + "/" + kDamageMark;
  util::UniqueFd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    l().Warnf("marking the index database for repair: %s", std::strerror(errno));
    return;
  }
  std::string_view text = f.error().message();
  (void)!::write(fd.Get(), text.data(), text.size());  // the mark's presence is what counts
  (void)::fsync(fd.Get());
}

}  // namespace internal

Error Instance::Damage() const {
  sync::MutexLock lock(*damageMutex_);
  return damage_;
}

namespace {

// A directory that holds tables or logs but no CURRENT file is a store that lost its
// pointer to the table list. Opened as it is, LevelDB would make a fresh store and delete
// the old tables; it must be repaired instead.
bool LostCurrent(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return false;
  if (std::filesystem::exists(path + "/CURRENT", ec)) return false;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".ldb") || name.ends_with(".sst") || name.ends_with(".log") ||
        name.starts_with("MANIFEST-")) {
      return true;
    }
  }
  return false;
}

bool Marked(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path + "/" + kDamageMark, ec);
}

// Reads every stored pair with checksums checked. With records set, the records and version
// lists must also decode: a store marked damaged by a failed read is trusted again only
// then.
leveldb::Status ReadAll(leveldb::DB* db, bool records) {
  leveldb::ReadOptions ro;
  ro.verify_checksums = true;
  ro.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (!records || it->key().empty()) continue;
    auto value = std::span(reinterpret_cast<const uint8_t*>(it->value().data()),
                           it->value().size());
    Error err;
    if (it->key()[0] == char(KeyTypeDevice)) {
      FileInfoTruncated f;
      err = f.Unmarshal(value);
    } else if (it->key()[0] == char(KeyTypeGlobal)) {
      VersionList vl;
      err = vl.Unmarshal(value);
      if (!err && vl.Versions.empty()) err = Error("empty version list");
    }
    if (err) {
      std::string where = HexEncode(AsBytes(AsView(it->key()).substr(0, 9)));
      return leveldb::Status::Corruption("record " + where, err.message());
    }
  }
  return it->status();
}

// Runs the repair in a child process: an abort inside the store library (a failed assertion
// on a damaged table) ends the child, not this process. A child that dies is a failed
// repair.
leveldb::Status RepairInChild(const std::string& path, leveldb::Options opts,
                              const StoreOps& ops) {
  pid_t pid = ::fork();
  if (pid < 0) return leveldb::Status::IOError("fork for repair", std::strerror(errno));
  if (pid == 0) {
    // Only this thread exists here: the store library's own log must not reach the
    // logger, whose lock another thread of the parent may have held at the fork.
    static SilentLogger silent;
    opts.info_log = &silent;
    leveldb::Status s = ops.repair(path, opts);
    ::_exit(s.ok() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return leveldb::Status::IOError("waiting for repair", std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return leveldb::Status::OK();
  if (WIFSIGNALED(status)) {
    return leveldb::Status::Corruption("repair died", strsignal(WTERMSIG(status)));
  }
  return leveldb::Status::Corruption("repair failed");
}

}  // namespace

Result<std::shared_ptr<Instance>> internal::OpenWith(const std::string& path, const StoreOps& ops) {
  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.max_open_files = MaxOpenTables();
  // Block-map keys begin with random hashes, so every table flushed from memory overlaps the
  // whole next level, and compaction rewrites it: a larger buffer means fewer such rewrites
  // (an update of 10,000 changed files was half waiting on compaction with 4 MB). It costs up
  // to twice its size in memory while a full one is written out.
  opts.write_buffer_size = 16 << 20;
  opts.info_log = TheStoreLogger();
  opts.env = TheStoreEnv();
  // Most stored bytes are block hashes, which do not compress: compressing costs time and
  // saves next to nothing. A filter answers most reads of absent keys (every new file is
  // one) without reading a table.
  opts.compression = leveldb::kNoCompression;
  opts.filter_policy = BloomFilter();
  opts.block_cache = TheBlockCache();

  leveldb::DB* raw = nullptr;
  // Opens and reads the whole store once; a store that fails the read is closed again.
  auto openAndRead = [&](bool records) {
    leveldb::Status s = ops.open(opts, path, &raw);
    if (!s.ok()) return s;
    s = ReadAll(raw, records);
    if (!s.ok()) {
      // Whatever the status says (a zeroed table reads as an I/O error), a store that cannot
      // be read through once is damaged.
      delete raw;
      raw = nullptr;
      if (!s.IsCorruption()) s = leveldb::Status::Corruption("reading the whole store", s.ToString());
    }
    return s;
  };

  const bool marked = Marked(path);
  bool repaired = false;
  leveldb::Status s;
  if (marked) {
    s = leveldb::Status::Corruption("marked damaged by an earlier run");
  } else if (LostCurrent(path)) {
    s = leveldb::Status::Corruption("tables without a CURRENT file");
  } else {
    s = openAndRead(false);
  }
  if (leveldbIsCorrupted(s, path)) {
    l().Warnf("Database corruption detected (%s), repairing", s.ToString());
    {
      (void)leveldb::Env::Default()->CreateDir(path);
      DirLock lock(path);
      if (!lock.status().ok()) return Unexpected(StoreError(lock.status()));
      s = RepairInChild(path, opts, ops);
      if (s.ok() && marked) std::filesystem::remove(path + "/" + kDamageMark);
    }
    if (s.ok()) s = openAndRead(marked);
    repaired = s.ok();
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
  auto db = newDBInstance(std::unique_ptr<leveldb::DB>(raw), path);
  if (db && repaired) {
    if (Error err = internal::Guarded(**db, [&] { Of(**db).relinkLists(); })) return Unexpected(err);
  }
  return db;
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

Result<std::shared_ptr<Instance>> internal::newDBInstance(std::unique_ptr<leveldb::DB> store,
                                                          std::string path) {
  std::shared_ptr<Store> db(new Store(std::move(store), std::move(path)));
  db->folderIdx_ = std::make_unique<smallIndex>(db.get(), KeyTypeFolderIdx);
  db->deviceIdx_ = std::make_unique<smallIndex>(db.get(), KeyTypeDeviceIdx);
  if (Error err = internal::Guarded(*db, [&] {
        db->folderIdx_->load();
        db->deviceIdx_->load();
      })) {
    return Unexpected(err);
  }
  return db;
}

Store::Store(std::unique_ptr<leveldb::DB> store, std::string path)
    : Instance(std::move(path)), store_(std::move(store)) {}

Instance::~Instance() = default;
Store::~Store() = default;

Result<std::vector<std::string>> Instance::ListFolders() {
  std::vector<std::string> folders;
  if (Error err = Guarded(*this, [&] { folders = Of(*this).listFolders(); })) {
    return Unexpected(err);
  }
  return folders;
}

Error Instance::DropDeltaIndexIDs() {
  return Guarded(*this, [&] { Of(*this).dropDeltaIndexIDs(); });
}

bool Instance::HasMtimes(std::string_view folder) {
  bool has = true;
  (void)Guarded(*this, [&] {  // a failure is noted on the store; keep the overlay then
    Store& st = Of(*this);
    has = PrefixIterator(st.store(), nullptr, st.mtimesKey(folder)).Valid();
  });
  return has;
}

Store& internal::Of(Instance& db) { return static_cast<Store&>(db); }
std::shared_ptr<Store> internal::Of(const std::shared_ptr<Instance>& db) {
  return std::static_pointer_cast<Store>(db);
}

leveldb::Status Store::Get(std::string_view key, std::string* value) const {
  return store_->Get(internal::Reading(), leveldb::Slice(key.data(), key.size()), value);
}

localNeeds& Store::needsOf(std::string_view folder) {
  const uint32_t number = folderIdx_->ID(folder);
  sync::MutexLock lock(*needsMut_);
  auto& needs = needs_[number];
  if (!needs) needs = std::make_unique<localNeeds>();
  return *needs;
}

std::optional<int64_t> Store::localNeedCount(std::string_view folder) {
  localNeeds& needs = needsOf(folder);
  if (!needs.known.load()) return std::nullopt;
  return needs.count.load();
}

void Store::forgetLocalNeeds() {
  sync::MutexLock lock(*needsMut_);
  for (auto& [number, needs] : needs_) {
    needs->known.store(false);
    needs->changes->reset();
  }
}

localNeeds::localNeeds() : changes(std::make_unique<localChanges>()) {}

void localChanges::reset() {
  sync::MutexLock lock(*mut);
  noting = false;
  floor.reset();
  dropped = 0;
  names.clear();
  epoch++;
}
localNeeds::~localNeeds() = default;

void Store::noteLocalChange(localNeeds& needs, const protocol::FileInfo& f) {
  localChanges& c = *needs.changes;
  sync::MutexLock lock(*c.mut);
  if (!c.noting) return;
  c.names.emplace(f.Sequence, f.Name);
  if (c.names.size() > kMaxLocalChanges) {
    auto oldest = c.names.begin();
    c.dropped = std::max(c.dropped, oldest->first);
    if (c.floor) c.floor = std::max(*c.floor, oldest->first);
    c.names.erase(oldest);
  }
}

// Keys

void Store::deviceKeyInto(std::string& buf, std::string_view folder,
                             const protocol::DeviceID& device, std::string_view name) {
  buf.resize(9 + name.size());
  buf[0] = char(KeyTypeDevice);
  PutUint32(buf.data() + 1, folderIdx_->ID(folder));
  auto& dev = device.bytes();
  PutUint32(buf.data() + 5, deviceIdx_->ID(std::string_view(
                                reinterpret_cast<const char*>(dev.data()), dev.size())));
  std::copy(name.begin(), name.end(), buf.begin() + 9);
}

std::string Store::deviceKey(std::string_view folder, const protocol::DeviceID& device,
                                std::string_view name) {
  std::string key;
  deviceKeyInto(key, folder, device, name);
  return key;
}

std::string Store::globalKey(std::string_view folder, std::string_view name) {
  std::string key(5 + name.size(), '\0');
  key[0] = char(KeyTypeGlobal);
  PutUint32(key.data() + 1, folderIdx_->ID(folder));
  std::copy(name.begin(), name.end(), key.begin() + 5);
  return key;
}

std::string Store::indexIDKey(const protocol::DeviceID& device, std::string_view folder) {
  std::string key(9, '\0');
  key[0] = char(KeyTypeIndexID);
  auto& dev = device.bytes();
  PutUint32(key.data() + 1, deviceIdx_->ID(std::string_view(
                                reinterpret_cast<const char*>(dev.data()), dev.size())));
  PutUint32(key.data() + 5, folderIdx_->ID(folder));
  return key;
}

std::string Store::mtimesKey(std::string_view folder) {
  std::string key(5, '\0');
  key[0] = char(KeyTypeVirtualMtime);
  PutUint32(key.data() + 1, folderIdx_->ID(folder));
  return key;
}

std::string Store::deviceKeyFolder(std::string_view key) const {
  auto folder = folderIdx_->Val(GetUint32(key.data() + 1));
  if (!folder) internal::Damaged("bug: lookup of nonexistent folder ID");
  return *folder;
}

protocol::DeviceID Store::deviceKeyDevice(std::string_view key) const {
  auto device = deviceIdx_->Val(GetUint32(key.data() + 5));
  if (!device || device->size() != protocol::DeviceID::kLength) {
    internal::Damaged("bug: lookup of nonexistent device ID");
  }
  return protocol::DeviceIDFromBytes(AsBytes(*device));
}

std::string Store::globalKeyFolder(std::string_view key) const {
  auto folder = folderIdx_->Val(GetUint32(key.data() + 1));
  if (!folder) internal::Damaged("bug: lookup of nonexistent folder ID");
  return *folder;
}

// smallIndex

smallIndex::smallIndex(Store* db, uint8_t prefix)
    : db_(db), prefix_(prefix), mut_(sync::NewMutex()) {}

void smallIndex::load() {
  sync::MutexLock lock(*mut_);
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
  // Stored before any record that uses the number: a number that a later run would not know
  // corrupts the keys that carry it. After a failed write the value has no number (the
  // operation that asked fails) and the next lookup tries again with a fresh one.
  leveldb::Status s = db_->store()->Put(leveldb::WriteOptions(), key, val);
  if (!s.ok()) {
    id2val_.erase(id);
    val2id_.erase(val);
    internal::Fail("storing table entry", s);
  }
  return id;
}

std::optional<std::string> smallIndex::Val(uint32_t id) const {
  sync::MutexLock lock(*mut_);
  auto it = id2val_.find(id);
  if (it == id2val_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qm::db
