// Construction, the folder registry, configuration changes and the deadlock watchers.
#include "model/model.h"

#include <sys/stat.h>

#include <algorithm>

#include "model/rofolder.h"
#include "model/rwfolder.h"
#include "osutil/net.h"
#include "osutil/osutil.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::model {

// Keeps the model's folder maps and the running state behind them in step with the configuration.
// AddFolder records a folder's configuration, file set, devices and ignore matcher, and
// StartFolder then builds its versioner and runner and hands them to the supervisor.
// CommitConfiguration compares two configurations and drives the add, remove and restart paths
// from the difference. Functions ending in Locked rely on the caller holding fmut_, and teardown
// and restart need pmut_ as well, taken after fmut_. A folder has to be added before it is
// started, since starting an unregistered one panics.
const logger::Logger& l() {
  static const logger::Logger fl = logger::NewPackageFacility("model", "The root hub");
  return fl;
}
namespace {
// Registered when the program starts, so that every facility is listed from the beginning.
[[maybe_unused]] const logger::Logger& registered_facility = l();
}  // namespace

bool shouldDebug() { return l().ShouldDebug("model"); }

const Error errFolderPathEmpty("folder path empty");
const Error errFolderPathMissing("folder path missing");
const Error errFolderMarkerMissing("folder marker missing");
const Error errHomeDiskNoSpace("home disk has insufficient free space");
const Error errFolderNoSpace("folder has insufficient free space");
const Error errUnsupportedSymlink("symlink not supported");
const Error errInvalidFilename("filename is invalid");
const Error errDeviceUnknown("unknown device");
const Error errDevicePaused("device is paused");
const Error errDeviceIgnored("device is ignored");
const Error errNoDevice(
    "peers who had this file went away, or the file has changed while syncing. will retry later");
const Error errNoSuchFolder("no such folder");
const Error errInvalidSubpath("invalid subpath");

std::map<config::FolderType, folderFactory>& folderFactories() {
  // Built on first use rather than by registrations spread over the runners' files, which a
  // static library would drop when nothing else refers to them.
  static std::map<config::FolderType, folderFactory> factories = {
      {config::FolderTypeReadOnly, newROFolder},
      {config::FolderTypeReadWrite, newRWFolder},
  };
  return factories;
}

// --- folderDeviceSet ---

void folderDeviceSet::set(const DeviceID& device, const std::string& folder) {
  sets_[folder].insert(device);
}

// Looks up with find because operator[] would insert an empty set for an unknown folder, which a
// const query cannot do.
bool folderDeviceSet::has(const DeviceID& device, const std::string& folder) const {
  auto it = sets_.find(folder);
  return it != sets_.end() && it->second.contains(device);
}

bool folderDeviceSet::hasDevice(const DeviceID& device) const {
  return std::any_of(sets_.begin(), sets_.end(),
                     [&](const auto& entry) { return entry.second.contains(device); });
}

std::vector<DeviceID> folderDeviceSet::sortedDevices(const std::string& folder) const {
  auto it = sets_.find(folder);
  if (it == sets_.end()) return {};
  return {it->second.begin(), it->second.end()};  // a std::set keeps bytewise order
}

// --- small helpers ---

std::map<std::string, config::FolderConfiguration> mapFolders(
    const std::vector<config::FolderConfiguration>& folders) {
  std::map<std::string, config::FolderConfiguration> m;
  // When an ID occurs twice, the later entry overwrites the earlier one.
  for (const auto& f : folders) m[f.ID] = f;
  return m;
}

std::set<DeviceID> mapDevices(const std::vector<DeviceID>& devices) {
  return {devices.begin(), devices.end()};
}

// Works on its own copy of the list, and an absent s gives the list back unchanged.
// tearDownFolderLocked depends on that, because it passes the list of each device through here
// whether or not the device shares the folder.
std::vector<std::string> stringSliceWithout(std::vector<std::string> list, const std::string& s) {
  auto it = std::find(list.begin(), list.end(), s);
  if (it != list.end()) list.erase(it);
  return list;
}

Error closeRawConn(ConnectionRecord& conn) {
  (void)conn.SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
  // Callers in this file hold pmut_ here, so a longer write deadline would also lengthen the wait
  // of other users of the device maps.
  return conn.Close();
}

namespace {

// Forwards configuration changes to a model that may already be gone.
class modelSubscription final : public config::Committer {
 public:
  explicit modelSubscription(std::weak_ptr<Model> m, std::string name)
      : model_(std::move(m)), name_(std::move(name)) {}
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override {
    // The locked pointer keeps the model alive until the call returns, even if its last outside
    // owner lets go meanwhile.
    auto m = model_.lock();
    // A model that is gone has nothing to apply, so the change counts as accepted; false would ask
    // for a program restart.
    return m ? m->CommitConfiguration(from, to) : true;
  }
  // The name was copied when the subscription was made, so it can be read after the model is gone.
  std::string String() const override { return name_; }
  Error VerifyConfiguration(const config::Configuration& from,
                            const config::Configuration& to) override {
    auto m = model_.lock();
    return m ? m->VerifyConfiguration(from, to) : Error();
  }

 private:
  std::weak_ptr<Model> model_;
  const std::string name_;
};

std::string typeText(config::FolderType t) { return config::String(t); }

}  // namespace

// --- construction ---

Model::Model(std::shared_ptr<config::Wrapper> cfg, DeviceID id, std::string deviceName,
             std::string clientName, std::string clientVersion, std::shared_ptr<db::Instance> db,
             std::vector<std::string> protectedFiles, ModelOptions opts)
    : cfg_(std::move(cfg)),
      db_(std::move(db)),
      progressEmitter_(opts.progressEmitter ? opts.progressEmitter
                                            : NewProgressEmitter(cfg_, opts.clock, opts.publish)),
      id_(id),
      shortID_(id.Short()),
      cacheIgnoredFiles_(cfg_->Options().CacheIgnoredFiles),
      protectedFiles_(std::move(protectedFiles)),
      deviceName_(std::move(deviceName)),
      clientName_(std::move(clientName)),
      clientVersion_(std::move(clientVersion)),
      clock_(opts.clock ? *opts.clock : SystemClock()),
      publish_([this, publish = opts.publish
                                    ? std::move(opts.publish)
                                    : eventPublisher([](events::EventType t, events::Data d) {
                                        // Used when the options bring no publisher. opts.publish
                                        // is moved from in this initialiser, and progressEmitter_
                                        // reads it too, so progressEmitter_ must stay declared
                                        // before publish_ in the class: members are initialised in
                                        // declaration order, not in the order of this list.
                                        events::Default().Log(t, std::move(d));
                                      })](events::EventType t, events::Data d) {
        const bool wake =
            (t & (events::LocalIndexUpdated | events::DeviceDisconnected)) != events::EventType{};
        publish(t, std::move(d));
        // The wake-up follows the publishing, so the event has been handed to the publisher before
        // any index sender reacts to it.
        if (wake) wakeIndexSenders();  // index senders follow these two events
      }),
      diskFreePct_(opts.diskFreePct
                       ? std::move(opts.diskFreePct)
                       : [](std::string_view path) { return osutil::DiskFreePercentage(path); }),
      deadlockReport_(std::move(opts.deadlockReport)),
      fmut_(sync::NewWriterPreferringRWMutex("fmut",
                                             opts.locks ? *opts.locks : sync::ProcessOptions())),
      pmut_(sync::NewWriterPreferringRWMutex("pmut",
                                             opts.locks ? *opts.locks : sync::ProcessOptions())) {
  supervisor_ = std::make_unique<Supervisor>(
      "model", SupervisorSpec{.log = [](const std::string& line) { l().Debugln(line); }});
  // A negative interval switches progress reports off and no thread is started; zero still starts
  // it. The destructor tests joinable() for the same reason.
  if (cfg_->Options().ProgressUpdateIntervalS >= 0) {
    progressEmitterThread_ = std::jthread([emitter = progressEmitter_] { emitter->Serve(); });
  }
}

// The order matters. Unsubscribing comes first so that no new configuration change is directed at
// a model being taken apart, then the connections and index senders finish. The deadlock detector
// goes while the two locks it watches by raw pointer still exist, and the ignore matchers are
// stopped after the runners that may use them. A model built without NewModel has no subscription
// to remove.
Model::~Model() {
  if (subscription_) cfg_->Unsubscribe(subscription_.get());
  closeConnections();
  deadlocks_.reset();
  supervisor_.reset();  // stops and joins every runner while the maps still exist
  if (progressEmitterThread_.joinable()) {
    // The thread's function takes no stop token, so a jthread's own stop request would not end
    // Serve. Joining without this call could wait forever.
    progressEmitter_->Stop();
    progressEmitterThread_.join();
  }
  for (auto& [id, matcher] : folderIgnores_) matcher->Stop();
}

std::shared_ptr<Model> NewModel(std::shared_ptr<config::Wrapper> cfg, const DeviceID& id,
                                std::string deviceName, std::string clientName,
                                std::string clientVersion, std::shared_ptr<db::Instance> db,
                                std::vector<std::string> protectedFiles, ModelOptions opts) {
  auto m = std::make_shared<Model>(std::move(cfg), id, std::move(deviceName), std::move(clientName),
                                   std::move(clientVersion), std::move(db),
                                   std::move(protectedFiles), std::move(opts));
  // Subscribing cannot happen in the constructor, because the weak pointer needs a shared owner
  // and none exists until make_shared returns. Holding the model weakly also keeps the
  // configuration from prolonging its life.
  m->subscription_ = std::make_shared<modelSubscription>(m, m->String());
  m->cfg_->Subscribe(m->subscription_);
  return m;
}

void Model::Serve() { supervisor_->Serve(); }
void Model::Stop() {
  supervisor_->Stop();
  closeConnections();
}

std::string Model::String() const { return fmt::format("model@{}", fmt::ptr(this)); }

// --- registry ---

void Model::AddFolder(const config::FolderConfiguration& cfg) {
  if (cfg.ID.empty()) Panic("cannot add empty folder id");
  sync::WriteLock flock(*fmut_);
  if (folderCfgs_.contains(cfg.ID)) {
    // Adding a folder that is registered already replaces it; a running one is restarted
    // with the new configuration.
    sync::WriteLock plock(*pmut_);
    // restartFolderLocked does the whole cycle of teardown, add and start. A folder that was
    // registered but not started takes the path below instead: its entries are replaced and it
    // remains without a runner.
    if (folderRunners_.contains(cfg.ID)) {
      restartFolderLocked(cfg);
      return;
    }
    tearDownFolderLocked(cfg.ID);
  }
  addFolderLocked(cfg);
}

// The folder must not be registered already: deviceFolders_ is appended to, so a second call
// without a teardown between would list the folder twice for each of its devices.
void Model::addFolderLocked(const config::FolderConfiguration& cfg) {
  folderCfgs_[cfg.ID] = cfg;
  folderFiles_[cfg.ID] = db::NewFileSet(cfg.ID, db_);
  for (const auto& device : cfg.Devices) {
    folderDevices_.set(device.DeviceID, cfg.ID);
    deviceFolders_[device.DeviceID].push_back(cfg.ID);
  }
  auto matcher = std::make_shared<ignore::Matcher>(cacheIgnoredFiles_);
  // A missing ignore file is normal and passes silently. Other load errors are logged, and the
  // matcher is registered either way, so later code finds an entry for the folder.
  if (Error err = matcher->Load(osutil::Join(cfg.Path(), ".qmignore")); err && !IsNotExist(err)) {
    l().Warnln("Loading ignores:", err);
  }
  folderIgnores_[cfg.ID] = std::move(matcher);
}

void Model::StartFolder(const std::string& folder) {
  config::FolderType type;
  {
    sync::WriteLock flock(*fmut_);
    auto it = folderCfgs_.find(folder);
    if (it != folderCfgs_.end() && folderRunners_.contains(folder)) {
      // Starting a running folder restarts it.
      const config::FolderConfiguration cfg = it->second;
      sync::WriteLock plock(*pmut_);
      // Teardown erases the map entry that the iterator refers to, so the copy of the
      // configuration is passed here and not it->second.
      restartFolderLocked(cfg);
      type = cfg.Type;
    } else {
      type = startFolderLocked(folder);
    }
  }
  l().Infoln("Ready to synchronize", folder, Sprintf("(%s)", typeText(type)));
}

// Checks the registration, the absence of a runner and the folder type before it changes anything;
// a failed check panics. Then it prunes stale indexes, prepares the directory of a new folder, and
// builds the versioner before the runner, which receives it.
config::FolderType Model::startFolderLocked(const std::string& folder) {
  auto cit = folderCfgs_.find(folder);
  if (cit == folderCfgs_.end()) {
    Panic("cannot start nonexistent folder " + config::FolderConfiguration{}.Description());
  }
  const config::FolderConfiguration cfg = cit->second;
  if (folderRunners_.contains(folder)) {
    Panic("cannot start already running folder " + cfg.Description());
  }
  auto fit = folderFactories().find(cfg.Type);
  if (fit == folderFactories().end()) {
    Panicf("unknown folder type 0x%x", static_cast<int>(cfg.Type));
  }
  const std::shared_ptr<db::FileSet>& fs = folderFiles_[folder];

  // Forget the indexes of devices the folder is no longer shared with.
  const std::set<DeviceID> expected = mapDevices(cfg.DeviceIDs());
  for (const DeviceID& available : fs->ListDevices()) {
    // For example, if the index holds records of B and C and the configuration now lists just B,
    // the records of C are replaced by an empty list. A failure is logged and the folder starts
    // all the same.
    if (!expected.contains(available)) {
      l().Debugln("dropping", folder, "state for", available.String());
      std::vector<FileInfo> none;
      if (Error err = fs->Replace(available, none)) {
        l().Warnf("Dropping the index of %s in folder %s: %v", available.String(),
                  cfg.Description(), err);
      }
    }
  }

  // A folder with an empty local index is new: make its directory and marker.
  if (fs->Sequence(protocol::LocalDeviceID) <= 0) {
    struct stat st;
    // Only a path that does not exist is created; another stat failure, such as a denied
    // permission, leaves the disk alone. A folder that already has local records does not get
    // here, so a vanished directory is not silently remade as an empty one and the health check
    // can still report it.
    if (::stat(cfg.Path().c_str(), &st) != 0 && errno == ENOENT) {
      if (Error err = osutil::MkdirAll(cfg.Path(), 0700)) l().Warnln("Creating folder:", err);
    }
    if (Error err = cfg.CreateMarker()) l().Warnln("Creating folder marker:", err);
  }

  // Collects what the supervisor runs for this folder, at most a versioner and the runner, so that
  // teardown can remove both.
  std::vector<ServiceToken>& tokens = folderRunnerTokens_[folder];
  std::shared_ptr<versioner::Versioner> ver;
  Error versionerErr;
  if (!cfg.Versioning.Type.empty()) {
    auto made = versioner::New(cfg.Versioning.Type, cfg.ID, cfg.Path(), cfg.Versioning.Params);
    if (made) {
      ver = *made;
      // The cast gives null for a versioner that has no service loop; such a versioner is used by
      // the runner without being supervised.
      if (auto svc = std::dynamic_pointer_cast<Service>(ver))
        tokens.push_back(supervisor_->Add(svc));
    } else {
      // Refused when the configuration is verified; a configuration that still has one (an
      // older file) keeps the folder in the error state rather than running it unversioned.
      versionerErr =
          Error(Sprintf("requested versioning type %q that does not exist", cfg.Versioning.Type));
    }
  }

  // The versioner is null both when none is configured and when its type is unknown; the second
  // case is caught below, before the runner is served.
  auto runner = fit->second(*this, cfg, ver, fs->MtimeDB());
  // Registered even if the versioner failed, so that State can find the runner and report its
  // error.
  folderRunners_[folder] = runner;
  warnAboutOverwritingProtectedFiles(folder);
  if (versionerErr) {
    l().Warnf("Folder %s: %v", cfg.Description(), versionerErr);
    runner->setError(versionerErr);
    runner->Stop();  // never served: requests to it answer "folder stopped"
  } else {
    tokens.push_back(supervisor_->Add(runner));
  }
  return cfg.Type;
}

void Model::warnAboutOverwritingProtectedFiles(const std::string& folder) {
  const config::FolderConfiguration& cfg = folderCfgs_[folder];
  if (cfg.Type == config::FolderTypeReadOnly) return;
  const std::string root = cfg.Path();
  if (root.empty()) return;
  ignore::Matcher* matcher = folderIgnores_[folder].get();
  std::vector<std::string> atRisk;
  for (const std::string& path : protectedFiles_) {
    // Compared by whole path elements, so "/a/Sync2/x" is not inside "/a/Sync".
    std::string rel;
    if (path == root) {
      rel = ".";
    } else if (path.size() > root.size() && HasPrefix(path, root) &&
               (root.back() == '/' || path[root.size()] == '/')) {
      // With root "/a/Sync" (7 characters) and path "/a/Sync/x", the character at index 7 is the
      // slash and the text from 8 on gives "x". A root that itself ends in a slash, such as "/",
      // has the separator counted already, so "/etc/x" gives "etc/x".
      rel = path.substr(root.size() + (root.back() == '/' ? 0 : 1));
    } else {
      continue;
    }
    // An ignored name is not at risk from the folder's peers, so it is left out of the warning.
    if (matcher != nullptr && matcher->Match(rel).IsIgnored()) continue;
    atRisk.push_back(path);
  }
  if (atRisk.empty()) return;
  l().Warnln(
      "Some protected files may be overwritten and cause issues. See "
      "https://docs.quillmere.net/advanced/folder-sync-config for more information. The at risk "
      "files are:",
      Join(atRisk, ", "));
}

// Undoes addFolderLocked and startFolderLocked in memory; the index database keeps its records,
// which is what lets a restart continue from them. Services are stopped and connections closed
// before the maps are cleared, because both steps look up their targets in those maps.
void Model::tearDownFolderLocked(const std::string& folder) {
  for (const ServiceToken& token : folderRunnerTokens_[folder]) (void)supervisor_->Remove(token);
  // The supervisor stops only a runner that runs; one that never ran must still refuse the
  // requests that no loop will take.
  if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) it->second->Stop();
  for (const DeviceID& device : folderDevices_.sortedDevices(folder)) {
    // A device has one connection for all its folders, so closing it interrupts the others as
    // well. The entry in conn_ is not removed here.
    if (auto it = conn_.find(device); it != conn_.end()) (void)closeRawConn(*it->second);
  }
  if (auto it = folderIgnores_.find(folder); it != folderIgnores_.end()) it->second->Stop();
  folderCfgs_.erase(folder);
  folderFiles_.erase(folder);
  {
    // Forgets the cached root, so that a folder registered again under this ID, perhaps with
    // another path, has its root opened afresh.
    sync::MutexLock lock(*servedRootsMut_);
    servedRoots_.erase(folder);
  }
  folderDevices_.erase(folder);
  folderIgnores_.erase(folder);
  folderRunners_.erase(folder);
  folderRunnerTokens_.erase(folder);
  folderStatRefs_.erase(folder);
  for (auto& [device, folders] : deviceFolders_) folders = stringSliceWithout(folders, folder);
}

// The steps cannot be reordered: teardown finds the old devices through the old maps, and starting
// panics while a runner is registered or the configuration is missing. cfg must not refer to the
// entry in folderCfgs_, which the first step erases.
void Model::restartFolderLocked(const config::FolderConfiguration& cfg) {
  tearDownFolderLocked(cfg.ID);
  addFolderLocked(cfg);
  const config::FolderType type = startFolderLocked(cfg.ID);
  l().Infoln("Restarted folder", cfg.ID, Sprintf("(%s)", typeText(type)));
}

void Model::RemoveFolder(const std::string& folder) {
  sync::WriteLock flock(*fmut_);
  sync::WriteLock plock(*pmut_);
  tearDownFolderLocked(folder);
  // Runs after the teardown and with both locks still held, so no AddFolder for the same ID can
  // slip in between and lose fresh records. A failure is logged, and the folder stays removed from
  // the registry.
  if (Error err = db::DropFolder(db_, folder)) {
    l().Warnf("Dropping the data of folder %q: %v", folder, err);
  }
}

void Model::RestartFolder(const config::FolderConfiguration& cfg) {
  if (cfg.ID.empty()) Panic("cannot add empty folder id");
  sync::WriteLock flock(*fmut_);
  sync::WriteLock plock(*pmut_);
  restartFolderLocked(cfg);
}

void Model::ResetFolder(const std::string& folder) {
  l().Infof("Cleaning data for folder %q", folder);
  if (Error err = db::DropFolder(db_, folder)) {
    l().Warnf("Dropping the data of folder %q: %v", folder, err);
  }
}

// Returns shared ownership, so the runner stays valid for the caller after the lock is released,
// even if the folder is removed at that moment.
std::shared_ptr<service> Model::runner(const std::string& folder) const {
  sync::ReadLock lock(*fmut_);
  auto it = folderRunners_.find(folder);
  return it == folderRunners_.end() ? nullptr : it->second;
}

Model::FolderState Model::State(const std::string& folder) const {
  auto r = runner(folder);
  if (!r) return {};
  // fmut_ is already released here, so the runner's own state lock is not taken inside it.
  folderStateSnapshot s = r->getState();
  return {model::String(s.state), s.changed, s.err};
}

// --- configuration changes ---

Error Model::VerifyConfiguration(const config::Configuration&, const config::Configuration& to) {
  for (const auto& folder : to.Folders) {
    // An empty type means no versioning and is accepted. The first unknown type ends the check,
    // which keeps startFolderLocked from having to leave a folder in the error state.
    if (!folder.Versioning.Type.empty() && !versioner::KnownType(folder.Versioning.Type)) {
      return Error(
          Sprintf("folder %q: unknown versioning type %q", folder.ID, folder.Versioning.Type));
    }
  }
  return {};
}

bool Model::CommitConfiguration(const config::Configuration& from,
                                const config::Configuration& to) {
  // Held through the whole comparison and its effects, so two overlapping changes cannot
  // interleave their adds and removals. AddFolder, StartFolder, RemoveFolder and RestartFolder
  // take the model's locks themselves, so neither may be held around those calls.
  std::lock_guard serial(commitMut_);
  const auto fromFolders = mapFolders(from.Folders);
  const auto toFolders = mapFolders(to.Folders);

  for (const auto& [id, cfg] : toFolders) {
    if (fromFolders.contains(id)) continue;
    l().Debugln(String(), "adding folder", id);
    AddFolder(cfg);
    StartFolder(id);
    // Devices that are connected learn of the new folder in a fresh cluster configuration.
    sync::WriteLock plock(*pmut_);
    for (const DeviceID& device : cfg.DeviceIDs()) {
      if (auto it = conn_.find(device); it != conn_.end()) (void)closeRawConn(*it->second);
    }
  }

  for (const auto& [id, fromCfg] : fromFolders) {
    auto it = toFolders.find(id);
    if (it == toFolders.end()) {
      RemoveFolder(id);
      continue;
    }
    config::FolderConfiguration a = fromCfg, b = it->second;
    // The labels are blanked in the two copies so that a renamed folder keeps running. Going from
    // "Docs" to "Documents" alone compares equal, while a changed path or device list does not.
    // The restart is given the new configuration with its label intact.
    a.Label.clear();
    b.Label.clear();
    if (!(a == b)) RestartFolder(it->second);
  }

  config::OptionsConfiguration fromOpts = from.Options;
  // These five options are copied from the new side so that they cannot count as a difference. A
  // change to ListenAddresses alone therefore returns true, whereas a change to CacheIgnoredFiles,
  // which the constructor reads once, returns false.
  fromOpts.URAccepted = to.Options.URAccepted;
  fromOpts.URUniqueID = to.Options.URUniqueID;
  fromOpts.ListenAddresses = to.Options.ListenAddresses;
  fromOpts.RelaysEnabled = to.Options.RelaysEnabled;
  fromOpts.UnackedNotificationIDs = to.Options.UnackedNotificationIDs;
  if (!(fromOpts == to.Options)) {
    l().Debugln(String(), "requires restart, options differ");
    // The folder changes above have been applied by this point; false speaks of the options alone
    // and undoes nothing.
    return false;
  }
  return true;
}

// --- deadlock watchers ---

void Model::StartDeadlockDetector(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    l().Infof("Not starting deadlock detector: time-out %v is not positive",
              FormatDuration(timeout));
    return;
  }
  // A second call keeps the running detector and its original time-out.
  if (deadlocks_) return;
  l().Infof("Starting deadlock detector with %v timeout", FormatDuration(timeout));
  deadlocks_ = std::make_unique<deadlockDetector>(timeout, deadlockReport_);
  // The detector gets plain pointers to the locks, so it must be destroyed before them, as the
  // destructor does.
  deadlocks_->Watch("fmut", fmut_.get());
  deadlocks_->Watch("pmut", pmut_.get());
}

}  // namespace qm::model
