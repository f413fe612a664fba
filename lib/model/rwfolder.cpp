// The send-receive runner: construction, the runner's own service operations, the per-file
// error list and the model-backed services of the pipeline.
#include "model/rwfolder.h"

#include <algorithm>

#include "model/model.h"
#include "osutil/net.h"
#include "util/format.h"

namespace qm::model {

namespace {

// Zero (and, since a pass needs at least one worker of each kind and a negative wait would
// re-arm the pull timer at once, anything below zero) selects the default.
int orDefault(int v, int def) { return v <= 0 ? def : v; }

class modelServices final : public pullerServices {
 public:
  explicit modelServices(Model& m) : m_(m) {}

  std::optional<FileInfo> CurrentFolderFile(const std::string& folder,
                                            const std::string& name) override {
    return m_.CurrentFolderFile(folder, name);
  }
  // The connection side of the model does not yet say who has which block: nobody can be
  // asked, and the pullers fail such files with errNoDevice until it does.
  std::vector<Availability> availability(const std::string&, const std::string&,
                                         const protocol::Vector&, const BlockInfo&) override {
    return {};
  }
  std::optional<Availability> leastBusy(const std::vector<Availability>& from) override {
    if (from.empty()) return std::nullopt;
    return from.front();
  }
  void using_(const DeviceID&) override {}
  void done(const DeviceID&) override {}
  Result<std::vector<uint8_t>> requestGlobal(const DeviceID&, const std::string&,
                                             const std::string&, int64_t, int,
                                             std::span<const uint8_t>, bool) override {
    return std::unexpected(errNoDevice);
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
  db::BlockFinder* finder() override { return nullptr; }
  void registerProgress(const std::shared_ptr<sharedPullerState>&) override {}
  void deregisterProgress(const std::shared_ptr<sharedPullerState>&) override {}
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
};

}  // namespace

std::shared_ptr<pullerServices> modelPullerServices(Model& model) {
  return std::make_shared<modelServices>(model);
}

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

void rwFolder::configureCopiersAndPullers(const config::FolderConfiguration& cfg) {
  copiers_ = orDefault(cfg.Copiers, 1);
  pullers_ = orDefault(cfg.Pullers, 16);
  sleep_ = std::chrono::seconds(orDefault(cfg.PullerSleepS, 10));
  pause_ = std::chrono::seconds(orDefault(cfg.PullerPauseS, 60));
}

std::string rwFolder::String() const {
  return fmt::format("rwFolder/{}@{}", folderID_, fmt::ptr(this));
}

void rwFolder::IndexUpdated() { remoteIndex_.TrySend(std::monostate{}); }

void rwFolder::BringToFront(const std::string& name) { queue_->BringToFront(name); }

std::pair<std::vector<std::string>, std::vector<std::string>> rwFolder::Jobs() {
  return queue_->Jobs();
}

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

void rwFolder::noteChangedOnDisk(const std::string& name) {
  sync::MutexLock lock(*changedMut_);
  changedOnDisk_.insert(name);
}

std::vector<std::string> rwFolder::takeChangedOnDisk() {
  sync::MutexLock lock(*changedMut_);
  std::vector<std::string> out(changedOnDisk_.begin(), changedOnDisk_.end());
  changedOnDisk_.clear();
  return out;
}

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

Result<fs::Root> rwFolder::rootOf(const std::string& path) {
  if (path == dir_) return root();
  sync::MutexLock lock(*rootMut_);
  if (auto it = otherRoots_.find(path); it != otherRoots_.end()) return it->second;
  auto r = fs::OpenRoot(path);
  if (!r) return r;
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
  if (err != nullptr) data["error"] = *err ? events::Data(err->message()) : events::Data(nullptr);
  services_->publish(type, std::move(data));
}

// Scans on the timer and on request until stopped; the pull loop takes this over.
void rwFolder::Serve() {
  l().Debugln(String(), "starting");
  struct onExit {
    rwFolder* f;
    ~onExit() {
      f->scan_.timer().Stop();
      f->pullTimer_.Stop();
      l().Debugln(f->String(), "exiting");
    }
  } exit{this};

  bool stopped = false;
  while (!stopped) {
    Select({
        Recv(stop_, [&](auto) { stopped = true; }),
        Recv(scan_.timer().C(),
             [&](auto) {
               // A failure has put the folder into the error state already.
               Error err = scanSubdirsIfHealthy({});
               (void)err;
               if (!scan_.HasNoInterval()) scan_.Reschedule();
             }),
        Recv(scan_.now(),
             [&](std::optional<rescanRequest> req) {
               if (req) answerScan(*req);
             }),
        Recv(scan_.delay(),
             [&](std::optional<Clock::Duration> d) {
               if (d) scan_.timer().Reset(*d);
             }),
        Recv(remoteIndex_, [&](auto) {}),
        Recv(pullTimer_.C(), [&](auto) {}),
    });
  }
}

}  // namespace qm::model
