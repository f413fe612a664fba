// The send-receive runner: construction, the runner's own service operations, the per-file
// error list and the model-backed services of the pipeline.
#include "model/rwfolder.h"

#include <algorithm>

#include "model/model.h"
#include "osutil/net.h"
#include "util/format.h"

namespace qm::model {

const Error errFolderPathChanged("folder path changed");
const Error errModifiedNotRescanned("file modified but not rescanned");
const Error errSymlinkTargetTooLong("symlink target too long");

// Tells whether the disk still holds what the record describes. Directories and links are compared
// by kind alone; a regular file must also agree in size and in modification time to the
// nanosecond. A missing or deleted record matches nothing.
bool matchesRecord(const std::optional<FileInfo>& rec, const fs::FileInfo& st) {
  if (!rec || rec->IsDeleted()) return false;
  if (rec->IsDirectory()) return st.IsDir();
  if (rec->IsSymlink()) return st.IsSymlink();
  return st.IsRegular() && st.Size() == rec->Size &&
         st.ModTime() == std::chrono::time_point_cast<std::chrono::nanoseconds>(rec->ModTime());
}

// Limits the target by the stated size and by the sum of the blocks, since a record may state a
// small size and still list large blocks. Leaving at the first excess also keeps the sum from
// growing with the number of blocks.
Error symlinkTargetValid(const FileInfo& file) {
  if (!file.IsSymlink() || file.IsDeleted()) return {};
  if (file.Size > kMaxSymlinkTarget) return errSymlinkTargetTooLong;
  int64_t n = 0;
  for (const auto& b : file.Blocks) {
    // Negative sizes are refused as invalid blocks; they must not shorten the sum here.
    n += std::max<int64_t>(b.Size, 0);
    if (n > kMaxSymlinkTarget) return errSymlinkTargetTooLong;
  }
  return {};
}

namespace {

// Zero (and, since a pass needs at least one worker of each kind and a negative wait would
// re-arm the pull timer at once, anything below zero) selects the default.
int orDefault(int v, int def) { return v <= 0 ? def : v; }

// Joins the pull pipeline to the model. It holds the model by reference, so the model must outlive
// it.
class modelServices final : public pullerServices {
 public:
  // Without a database there is no block finder, and finder() then returns null.
  explicit modelServices(Model& m)
      : m_(m), finder_(m.database() ? std::make_unique<db::BlockFinder>(m.database()) : nullptr) {}

  std::optional<FileInfo> CurrentFolderFile(const std::string& folder,
                                            const std::string& name) override {
    return m_.CurrentFolderFile(folder, name);
  }
  std::vector<Availability> availability(const std::string& folder, const std::string& name,
                                         const protocol::Vector& version,
                                         const BlockInfo& block) override {
    return m_.Availability(folder, name, version, block);
  }
  std::vector<Availability> availabilityAmong(const std::string& folder, const std::string& name,
                                              const protocol::Vector& version,
                                              const BlockInfo& block,
                                              const std::vector<DeviceID>& holders) override {
    return m_.AvailabilityAmong(folder, name, version, block, holders);
  }
  std::optional<Availability> leastBusy(const std::vector<Availability>& from) override {
    auto [a, ok] = activity().leastBusy(from);
    if (!ok) return std::nullopt;
    return a;
  }
  void using_(const Availability& a) override { activity().using_(a); }
  void done(const Availability& a) override { activity().done(a); }
  // Gives either data or an error: bytes that arrive beside an error are dropped here, although
  // the model's own call returns both. The hash is copied because the span does not own its bytes
  // and the model takes a vector.
  Result<std::vector<uint8_t>> requestGlobal(const DeviceID& device, const std::string& folder,
                                             const std::string& name, int64_t offset, int size,
                                             std::span<const uint8_t> hash,
                                             bool fromTemporary) override {
    auto r = m_.requestGlobal(device, folder, name, offset, size,
                              std::vector<uint8_t>(hash.begin(), hash.end()), fromTemporary);
    if (r.Err) return std::unexpected(r.Err);
    return std::move(r.Data);
  }
  std::pair<std::map<std::string, std::string>, std::vector<std::string>> folderPaths()
      override {
    std::map<std::string, std::string> paths;
    std::vector<std::string> ids;
    for (const auto& [id, cfg] : *m_.cfg()->Folders()) {
      paths[id] = cfg.Path();
      ids.push_back(id);
    }
    return {std::move(paths), std::move(ids)};
  }
  db::BlockFinder* finder() override { return finder_.get(); }
  void registerProgress(const std::shared_ptr<sharedPullerState>& state) override {
    // The model may have no emitter; progress is then not reported and the pull goes on.
    if (const auto& pe = m_.progressEmitter()) pe->Register(state);
  }
  void deregisterProgress(const std::shared_ptr<sharedPullerState>& state) override {
    if (const auto& pe = m_.progressEmitter()) pe->Deregister(*state);
  }
  Result<int64_t> diskFreeBytes(const std::string& path) override {
    return osutil::DiskFreeBytes(path);
  }
  Error updateLocalsFromPulling(const std::string& folder, std::vector<FileInfo> files) override {
    return m_.updateLocalsFromPulling(folder, std::move(files));
  }
  void publish(events::EventType type, events::Data data) override {
    m_.publisher()(type, std::move(data));
  }

 private:
  Model& m_;
  std::unique_ptr<db::BlockFinder> finder_;
};

}  // namespace

std::shared_ptr<pullerServices> modelPullerServices(Model& model) {
  return std::make_shared<modelServices>(model);
}

// Removes the first equal entry by moving the last one into its place, so the order is not kept:
// taking a from [a, b, c] leaves [c, b]. A list without the entry comes back unchanged.
std::vector<Availability> removeAvailability(std::vector<Availability> list,
                                             const Availability& a) {
  auto it = std::find(list.begin(), list.end(), a);
  if (it == list.end()) return list;
  *it = list.back();
  list.pop_back();
  return list;
}

std::shared_ptr<service> newRWFolder(Model& model, const config::FolderConfiguration& cfg,
                                     std::shared_ptr<versioner::Versioner> ver,
                                     std::shared_ptr<fs::Database> mtimes) {
  return std::make_shared<rwFolder>(model, cfg, std::move(ver), std::move(mtimes),
                                    modelPullerServices(model));
}

rwFolder::rwFolder(Model& model, const config::FolderConfiguration& cfg,
                   std::shared_ptr<versioner::Versioner> ver,
                   std::shared_ptr<fs::Database> mtimes,
                   std::shared_ptr<pullerServices> services)
    : folder(model, cfg),
      mtimeDB_(std::move(mtimes)),
      rootMut_(sync::NewMutex()),
      dir_(cfg.Path()),
      versioner_(std::move(ver)),
      ignorePerms_(cfg.IgnorePerms),
      order_(cfg.Order),
      maxConflicts_(cfg.MaxConflicts),
      allowSparse_(!cfg.DisableSparseFiles),
      checkFreeSpace_(cfg.MinDiskFreePct != 0),
      ignoreDelete_(cfg.IgnoreDelete),
      fsync_(cfg.Fsync),
      queue_(std::make_unique<jobQueue>()),
      pullTimer_(std::chrono::seconds(1), model.clock()),
      errorsMut_(sync::NewMutex()),
      changedMut_(sync::NewMutex()),
      services_(std::move(services)) {
  configureCopiersAndPullers(cfg);
}

// An unset or negative value takes the default: Pullers 0 gives 16 and PullerPauseS -5 gives 60
// seconds, while Copiers 4 stays 4.
void rwFolder::configureCopiersAndPullers(const config::FolderConfiguration& cfg) {
  copiers_ = orDefault(cfg.Copiers, 1);
  pullers_ = orDefault(cfg.Pullers, 16);
  sleep_ = std::chrono::seconds(orDefault(cfg.PullerSleepS, 10));
  pause_ = std::chrono::seconds(orDefault(cfg.PullerPauseS, 60));
}

std::string rwFolder::String() const {
  return fmt::format("rwFolder/{}@{}", folderID_, fmt::ptr(this));
}

// Does not wait for the runner. The signal carries no data, so one already pending says as much as
// several.
void rwFolder::IndexUpdated() { remoteIndex_.TrySend(std::monostate{}); }

void rwFolder::BringToFront(const std::string& name) { queue_->BringToFront(name); }

std::pair<std::vector<std::string>, std::vector<std::string>> rwFolder::Jobs() {
  return queue_->Jobs();
}

// The first error noted for a name stays until clearErrors; later ones for the same name are
// dropped.
void rwFolder::newError(const std::string& name, const Error& err) {
  sync::MutexLock lock(*errorsMut_);
  errors_.try_emplace(name, err.message());
}

void rwFolder::clearErrors() {
  sync::MutexLock lock(*errorsMut_);
  errors_ = {};
}

std::vector<fileError> rwFolder::currentErrors() const {
  sync::MutexLock lock(*errorsMut_);
  std::vector<fileError> out;
  out.reserve(errors_.size());
  // The map's order is the byte order of the names.
  for (const auto& [path, err] : errors_) out.push_back({path, err});
  return out;
}

bool rwFolder::ignorePermissions(const FileInfo& file) const {
  return ignorePerms_ || file.NoPermissions;
}

// Kept as a set, so a name noted several times is handed out once.
void rwFolder::noteChangedOnDisk(const std::string& name) {
  sync::MutexLock lock(*changedMut_);
  changedOnDisk_.insert(name);
}

// Copying and clearing happen under one lock, so a name noted meanwhile lands in this batch or the
// next and is not lost.
std::vector<std::string> rwFolder::takeChangedOnDisk() {
  sync::MutexLock lock(*changedMut_);
  std::vector<std::string> out(changedOnDisk_.begin(), changedOnDisk_.end());
  changedOnDisk_.clear();
  return out;
}

// Opens the folder on first use and keeps it. A failure is not remembered, so the next call tries
// again. The mtime layer is built on the same root, so both refer to one directory.
Result<fs::Root> rwFolder::root() {
  sync::MutexLock lock(*rootMut_);
  if (!root_) {
    auto r = fs::OpenRoot(dir_);
    if (!r) return r;
    root_ = *r;
    if (mtimeDB_) mtimeFS_.emplace(mtimeDB_, *r);
  }
  return *root_;
}

// Only a full scan can vouch for the directory: a scan of subdirectories leaves scannedID_ alone,
// and so does a full scan that fails.
Error rwFolder::scanNotingRoot(const std::vector<std::string>& subdirs) {
  if (!subdirs.empty()) return scanSubdirsIfHealthy(subdirs);
  // The scan opens the path itself; what the path named before and after it is what it
  // walked. A directory swapped in meanwhile leaves nothing known as scanned.
  const auto before = fs::IdentityOf(dir_);
  Error err = scanSubdirsIfHealthy(subdirs);
  if (err) return err;
  const auto after = fs::IdentityOf(dir_);
  // Locked only after the scan, so callers of root() need not wait for it.
  sync::MutexLock lock(*rootMut_);
  if (before && after && *before == *after) {
    scannedID_ = *before;
  } else {
    scannedID_.reset();
  }
  return {};
}

// Makes the directory now at the path the root of a pass, provided the last noted full scan walked
// that same directory.
Error rwFolder::openPassRoot(std::optional<fs::DirIdentity>* seen) {
  auto fresh = fs::OpenRoot(dir_);
  if (!fresh) return fresh.error();
  // Taken from the opened root and not from the path, so the identity belongs to the directory
  // that would be used even if the path changes meanwhile.
  auto id = fs::IdentityOf(*fresh);
  if (!id) return id.error();
  // Set before the comparison, so the caller learns which directory was found even when it is
  // refused.
  if (seen != nullptr) *seen = *id;
  sync::MutexLock lock(*rootMut_);
  // An empty scannedID_ equals no identity, so no pass starts before a full scan has been noted.
  if (scannedID_ != *id) return errFolderPathChanged;
  // The same directory keeps the root already held, and the fresh one is dropped.
  if (root_ && rootID_ == *id) return {};
  root_ = *fresh;
  rootID_ = *id;
  if (mtimeDB_) mtimeFS_.emplace(mtimeDB_, *fresh);
  return {};
}

// A folder no longer in the configuration has nowhere to show its error, so nothing happens.
void rwFolder::reportFolderError(const Error& err) {
  auto folders = model_.cfg()->Folders();
  if (auto it = folders->find(folderID_); it != folders->end()) {
    model_.runnerExchangeError(it->second, err);
  }
}

// Gives a changed directory one full scan before a pass may use it. If directory B appears where A
// was scanned, the first check fails, B is scanned and noted, and the second check accepts B.
Error rwFolder::passRootAfterRescan() {
  std::optional<fs::DirIdentity> seen;
  Error err = openPassRoot(&seen);
  if (!err.Is(errFolderPathChanged)) return err;
  // Nothing of the pass may touch the new directory before its contents are in the index,
  // nor the old one, whose files the scan would then miss and announce as deleted.
  reportFolderError(err);
  if (rescannedFor_ == seen) return err;  // scanned once already; the rescan timer goes on
  // Noted before the scan, so a scan that fails is not repeated by each following pass for the
  // same directory.
  rescannedFor_ = seen;
  // Reports the changed path rather than the scan's own error.
  if (scanNotingRoot({})) return err;
  // Checked again because the path may have changed once more during the scan, which gives
  // errFolderPathChanged again.
  return openPassRoot();
}

Result<fs::Root> rwFolder::rootOf(const std::string& path) {
  // Must come before the lock: root() takes the same mutex.
  if (path == dir_) return root();
  sync::MutexLock lock(*rootMut_);
  if (auto it = otherRoots_.find(path); it != otherRoots_.end()) return it->second;
  auto r = fs::OpenRoot(path);
  if (!r) return r;
  // Only successful opens are kept, so a path that failed is tried again on the next call.
  otherRoots_.emplace(path, *r);
  return *r;
}

void rwFolder::itemEvent(events::EventType type, const std::string& item, const char* kind,
                         const char* action, const Error* err) {
  events::Data data = events::Data::object();
  data["folder"] = folderID_;
  data["item"] = item;
  data["type"] = kind;
  data["action"] = action;
  // A null pointer leaves the "error" field out, a pointer to an empty error sets it to null, and
  // a real error puts its message there.
  if (err != nullptr) data["error"] = *err ? events::Data(err->message()) : events::Data(nullptr);
  services_->publish(type, std::move(data));
}

}  // namespace qm::model
