// The folder model: the hub that owns the folders, their runners and versioners, applies
// configuration changes, runs scans, and answers queries about folders and devices.
//
// There is one Model per process. It is the supervisor "model" (its Serve and Stop are the
// supervisor's), running one runner per started folder and every versioner that is a service.
//
//   auto m = model::NewModel(cfg, myID, "laptop", "quillmere", version, db, protected_files);
//   m->AddFolder(folderCfg);
//   m->StartFolder(folderCfg.ID);
//   root->Add(m);
//
// Locks, outermost first: fmut (the folder maps), then pmut (the device maps). Neither is
// held while waiting for a runner, walking, committing or writing to a peer. Both come from
// the lock factory, so the lock-logging and deadlock switches watch them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/wrapper.h"
#include "db/instance.h"
#include "db/set.h"
#include "events/events.h"
#include "fs/root.h"
#include "ignore/ignore.h"
#include "logger/logger.h"
#include "model/connection.h"
#include "model/deadlock.h"
#include "model/downloadstate.h"
#include "model/folder.h"
#include "model/progressemitter.h"
#include "model/queries.h"
#include "protocol/connection.h"
#include "protocol/deviceid.h"
#include "protocol/hello.h"
#include "protocol/messages.h"
#include "stats/stats.h"
#include "sync/annotations.h"
#include "sync/locks.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/supervisor.h"
#include "util/threadset.h"

namespace qm::model {

using protocol::DeviceID;
using protocol::FileInfo;

// The model's logging facility "model".
const logger::Logger& l();
bool shouldDebug();

extern const Error errFolderPathEmpty;      // "folder path empty"
extern const Error errFolderPathMissing;    // "folder path missing"
extern const Error errFolderMarkerMissing;  // "folder marker missing"
extern const Error errHomeDiskNoSpace;      // "home disk has insufficient free space"
extern const Error errFolderNoSpace;        // "folder has insufficient free space"
extern const Error errUnsupportedSymlink;   // "symlink not supported"
extern const Error errInvalidFilename;      // "filename is invalid"
extern const Error errDeviceUnknown;        // "unknown device"
extern const Error errDevicePaused;         // "device is paused"
extern const Error errDeviceIgnored;        // "device is ignored"
extern const Error errNoDevice;             // peers went away or the file changed
extern const Error errNoSuchFolder;         // "no such folder"
extern const Error errInvalidSubpath;       // "invalid subpath"

// For each folder ID, the devices its configuration lists.
class folderDeviceSet {
 public:
  void set(const DeviceID& device, const std::string& folder);
  bool has(const DeviceID& device, const std::string& folder) const;
  bool hasDevice(const DeviceID& device) const;
  // Ascending bytewise order of the IDs; empty for an unknown folder.
  std::vector<DeviceID> sortedDevices(const std::string& folder) const;
  void erase(const std::string& folder) { sets_.erase(folder); }

 private:
  std::map<std::string, std::set<DeviceID>> sets_;
};

// What the model takes from its surroundings; the defaults are the process-wide ones.
struct ModelOptions {
  Clock* clock = nullptr;  // the system clock
  eventPublisher publish;  // publishes on the process-wide event bus
  // The free share of the disk holding a path, in percent (osutil's by default).
  std::function<Result<double>(std::string_view path)> diskFreePct;
  std::shared_ptr<ProgressEmitter> progressEmitter;  // NewProgressEmitter by default
  // Receives the deadlock report instead of ending the process (tests).
  deadlockDetector::Report deadlockReport;
  // The kind of fmut and pmut (writer-preferring, never re-entrant), read at construction: the
  // process's choice from the environment by default.
  const sync::Options* locks = nullptr;
};

// The lines of a folder's ignore file and the patterns its matcher holds; both absent when
// the folder has no ignore file.
struct IgnoreLists {
  std::optional<std::vector<std::string>> lines;
  std::optional<std::vector<std::string>> patterns;
};

class Model final : public Service, public config::Committer {
 public:
  Model(std::shared_ptr<config::Wrapper> cfg, DeviceID id, std::string deviceName,
        std::string clientName, std::string clientVersion, std::shared_ptr<db::Instance> db,
        std::vector<std::string> protectedFiles, ModelOptions opts);
  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // --- Service: the supervisor "model" ---
  void Serve() override;
  void Stop() override;
  // "model@0x..."; the model's name as a configuration subscriber.
  std::string String() const override;

  // --- Committer ---
  // Refuses a folder with a versioning type nobody can build. Reads only the new
  // configuration and takes no lock of the model.
  Error VerifyConfiguration(const config::Configuration& from,
                            const config::Configuration& to) override;
  // Adds, restarts and removes folders; false when an option change needs a program restart.
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override;

  // --- Folder registry ---
  // Registers the folder (no runner yet); a folder already registered is restarted.
  void AddFolder(const config::FolderConfiguration& cfg);
  // Makes and registers the folder's versioner and runner; a running folder is restarted.
  void StartFolder(const std::string& folder);
  void RestartFolder(const config::FolderConfiguration& cfg);
  // Tears the folder down and drops its data from the index database.
  void RemoveFolder(const std::string& folder);
  // Drops the folder's index data; the registry stays (the caller restarts the program).
  void ResetFolder(const std::string& folder);
  // The state text ("" without a runner), when it last changed and the folder's error.
  struct FolderState {
    std::string state;
    std::chrono::system_clock::time_point changed{};
    Error err;
  };
  FolderState State(const std::string& folder) const;

  // --- Health ---
  // The first problem of the folder's path, marker or free space (nil when healthy); moves
  // the runner into or out of the error state.
  Error CheckFolderHealth(const std::string& folder);

  // --- Scans ---
  // The folders whose scan failed, with their errors.
  std::map<std::string, Error> ScanFolders();
  Error ScanFolder(const std::string& folder);
  Error ScanFolderSubdirs(const std::string& folder, const std::vector<std::string>& subs);
  void DelayScan(const std::string& folder, Clock::Duration next);
  // Makes the local versions of a send-only folder win over the cluster's.
  void Override(const std::string& folder);
  // The scan itself, on the folder runner's task.
  Error internalScanFolderSubdirs(const std::string& folder, std::vector<std::string> subs);
  // Commits local records: from scans (with LocalChangeDetected) or from the puller.
  // A store failure is returned and nothing is announced; a folder the model no longer has
  // stores nothing and is no error.
  Error updateLocalsFromScanning(const std::string& folder, std::vector<FileInfo> files);
  Error updateLocalsFromPulling(const std::string& folder, std::vector<FileInfo> files);
  int numHashers(const std::string& folder);
  // True once the folder's ignore file has loaded at least once; until then the folder is
  // neither pulled nor served.
  bool ignoresLoaded(const std::string& folder) const;

  // --- Ignore files ---
  Result<IgnoreLists> GetIgnores(const std::string& folder) const;
  Error SetIgnores(const std::string& folder, const std::vector<std::string>& lines);

  // --- Statistics references and current records ---
  bool ConnectedTo(const DeviceID& device);
  std::shared_ptr<stats::DeviceStatisticsReference> deviceStatRef(const DeviceID& device);
  std::shared_ptr<stats::FolderStatisticsReference> folderStatRef(const std::string& folder);
  void receivedFile(const std::string& folder, const FileInfo& file);
  std::optional<FileInfo> CurrentFolderFile(const std::string& folder, const std::string& name);
  std::optional<FileInfo> CurrentGlobalFile(const std::string& folder, const std::string& name);
  std::pair<int64_t, bool> CurrentSequence(const std::string& folder);
  std::pair<int64_t, bool> RemoteSequence(const std::string& folder);

  // --- Block requests ---
  // Fills buf with the bytes of a shared file (or of its temporary file while it is being
  // pulled) at offset. Only names the local index announces are served, never the folder's
  // own bookkeeping files, and never through a symbolic link.
  Error Request(DeviceID device, std::string folder, std::string name, int64_t offset,
                std::span<const uint8_t> hash, bool fromTemporary, std::span<uint8_t> buf);
  // Asks the device's connection for a block; the connection's answer unchanged.
  protocol::RequestResult requestGlobal(const DeviceID& device, const std::string& folder,
                                        const std::string& name, int64_t offset, int size,
                                        std::vector<uint8_t> hash, bool fromTemporary);

  // --- Folder and device queries (locks taken for reading only, fmut before pmut) ---
  // One entry per configured device, and the process-wide totals.
  ConnectionStatsResult ConnectionStats();
  std::map<std::string, stats::DeviceStatistics> DeviceStatistics();
  std::map<std::string, stats::FolderStatistics> FolderStatistics();
  // The queries that walk the store return the walk's error: a damaged store never reads as
  // complete or as needing nothing.
  Result<FolderCompletion> Completion(const DeviceID& device, const std::string& folder);
  db::Counts GlobalSize(const std::string& folder);
  db::Counts LocalSize(const std::string& folder);
  // What the local device needs, without ignored records and less what running pulls did.
  db::Counts NeedSize(const std::string& folder);
  // Page counts from 1; perPage is at least 1.
  Result<NeedPage> NeedFolderFiles(const std::string& folder, int page, int perPage);
  // Directories are objects, other entries [modification time, size]; absent for a folder
  // the model does not hold. levels below 0: no limit.
  Result<std::optional<events::Data>> GlobalDirectoryTree(const std::string& folder,
                                                          const std::string& prefix, int levels,
                                                          bool dirsOnly);
  void BringToFront(const std::string& folder, const std::string& file);

  // --- Deadlock watchers ---
  // Watches fmut and pmut; a time-out of zero or less starts nothing.
  void StartDeadlockDetector(std::chrono::nanoseconds timeout);

  // --- Device connections, cluster configuration and index exchange ---
  // Admission after the hello exchange: nil for a configured device that is neither paused
  // nor ignored.
  Error OnHello(const DeviceID& device, const std::string& address,
                const protocol::HelloResult& hello);
  // The same hello for every peer.
  std::unique_ptr<protocol::HelloIntf> GetHello(const DeviceID& device);
  // Registers an admitted connection (replacing and awaiting the device's old one), starts it
  // and sends our cluster configuration as its first message.
  void AddConnection(std::shared_ptr<ConnectionRecord> conn, protocol::HelloResult hello);
  // The protocol connection ended; called once per connection from its own threads.
  void Closed(protocol::Connection& conn, Error err);
  void PauseDevice(const DeviceID& device);
  void ResumeDevice(const DeviceID& device);
  bool IsPaused(const DeviceID& device);
  void ClusterConfig(const DeviceID& device, const protocol::ClusterConfig& cc);
  // The same for the connection it arrived on: ignored unless that is the device's current
  // connection (a replaced connection's reader may still deliver one).
  void ClusterConfig(const protocol::Connection& from, const protocol::ClusterConfig& cc);
  void Index(const DeviceID& device, const std::string& folder, std::vector<FileInfo> files);
  void IndexUpdate(const DeviceID& device, const std::string& folder, std::vector<FileInfo> files);
  void DownloadProgress(const DeviceID& device, const std::string& folder,
                        const std::vector<protocol::FileDownloadProgressUpdate>& updates);
  // The connected devices that can supply a block: holders of the global version first, then
  // devices that announced the block in a temporary file.
  std::vector<model::Availability> Availability(const std::string& folder, const std::string& file,
                                                const protocol::Vector& version,
                                                const protocol::BlockInfo& block);
  // The same for a name whose holders of the global version (in version-list order) were read
  // along with its record a moment ago: which of them are connected is looked at now.
  std::vector<model::Availability> AvailabilityAmong(const std::string& folder,
                                                     const std::string& file,
                                                     const protocol::Vector& version,
                                                     const protocol::BlockInfo& block,
                                                     const std::vector<DeviceID>& holders);
  bool folderSharedWith(const std::string& folder, const DeviceID& device) const;
  // Waits until every connection that was added has ended its threads and every index
  // sender has finished.
  void awaitConnections();
  // Closes every registered connection and waits as awaitConnections does.
  void closeConnections();

  // Fixed after construction.
  const std::shared_ptr<config::Wrapper>& cfg() const { return cfg_; }
  Clock& clock() const { return clock_; }
  const eventPublisher& publisher() const { return publish_; }
  const DeviceID& id() const { return id_; }
  // The emitter the puller registers its files in flight with.
  const std::shared_ptr<ProgressEmitter>& progressEmitter() const { return progressEmitter_; }
  // The index database, from which the puller's block finder reads.
  const std::shared_ptr<db::Instance>& database() const { return db_; }
  protocol::ShortID shortID() const { return shortID_; }

 private:
  friend class ModelTestPeer;
  friend class rwFolder;  // the pull pass walks the folder's file set
  friend std::shared_ptr<Model> NewModel(std::shared_ptr<config::Wrapper>, const DeviceID&,
                                         std::string, std::string, std::string,
                                         std::shared_ptr<db::Instance>, std::vector<std::string>,
                                         ModelOptions);

  // Registry steps, run with the named locks held exclusively.
  void addFolderLocked(const config::FolderConfiguration& cfg) REQUIRES(*fmut_);
  config::FolderType startFolderLocked(const std::string& folder) REQUIRES(*fmut_);
  void warnAboutOverwritingProtectedFiles(const std::string& folder) REQUIRES(*fmut_);
  void tearDownFolderLocked(const std::string& folder) REQUIRES(*fmut_, *pmut_);
  void restartFolderLocked(const config::FolderConfiguration& cfg) REQUIRES(*fmut_, *pmut_);

  // Health steps.
  Error checkFolderPath(const config::FolderConfiguration& cfg) const;
  Error checkFolderFreeSpace(const config::FolderConfiguration& cfg) const;
  Error checkHomeDiskFree() const;
  void runnerExchangeError(const config::FolderConfiguration& cfg, const Error& err);

  Error updateLocals(const std::string& folder, std::vector<FileInfo>& files);
  void localChangeDetected(const config::FolderConfiguration& cfg,
                           const std::vector<FileInfo>& files);
  bool symlinkInvalid(const std::string& folder, const db::FileIntf& f);
  bool hasMtimeRecords(const std::string& folder) const;
  void deviceWasSeen(const DeviceID& device);

  // Connections and index exchange.
  bool folderSharedWithLocked(const std::string& folder, const DeviceID& device) const
      REQUIRES_SHARED(*fmut_);
  std::vector<protocol::Folder> generateClusterConfig(const DeviceID& device);
  void clusterConfig(const DeviceID& device, const protocol::ClusterConfig& cc,
                     const protocol::Connection* from);
  std::pair<folderDeviceSet, bool> handleIntroductions(
      const config::DeviceConfiguration& introducer, const protocol::ClusterConfig& cc)
      REQUIRES(*fmut_);
  bool handleDeintroductions(const config::DeviceConfiguration& introducer,
                             const protocol::ClusterConfig& cc, const folderDeviceSet& announced)
      REQUIRES(*fmut_);
  void introduceDevice(const protocol::Device& device,
                       const config::DeviceConfiguration& introducer) REQUIRES(*fmut_);
  void introduceDeviceToFolder(const protocol::Device& device, const protocol::Folder& folder,
                               const config::DeviceConfiguration& introducer) REQUIRES(*fmut_);
  void receiveIndex(const DeviceID& device, const std::string& folder,
                    std::vector<FileInfo>& files, bool update);
  void startIndexSender(std::shared_ptr<ConnectionRecord> conn, const std::string& folder,
                        std::shared_ptr<db::FileSet> fs, int64_t startSequence,
                        std::string location);
  void taskStarted();
  void taskEnded();
  void wakeIndexSenders();
  // Waits until the wake-up generation passes seen or the time-out ends; the new generation.
  uint64_t waitIndexWakeup(uint64_t seen, std::chrono::milliseconds timeout);

  // The root block requests of the folder at path are served beneath: the one held when path
  // still names the directory it was opened on, else a new one.
  Result<fs::Root> servedRoot(const std::string& folder, const std::string& path);

  // Looked up under fmut, which is released on return.
  std::shared_ptr<service> runner(const std::string& folder) const;
  std::shared_ptr<db::FileSet> fileSet(const std::string& folder) const;

  // Fixed at construction.
  const std::shared_ptr<config::Wrapper> cfg_;
  const std::shared_ptr<db::Instance> db_;
  const std::shared_ptr<ProgressEmitter> progressEmitter_;
  const DeviceID id_;
  const protocol::ShortID shortID_;
  const bool cacheIgnoredFiles_;
  const std::vector<std::string> protectedFiles_;
  const std::string deviceName_;
  const std::string clientName_;
  const std::string clientVersion_;
  Clock& clock_;
  const eventPublisher publish_;
  const std::function<Result<double>(std::string_view)> diskFreePct_;
  const deadlockDetector::Report deadlockReport_;

  // The folder maps, guarded by fmut_.
  const std::unique_ptr<sync::RWMutex> fmut_;
  std::map<std::string, config::FolderConfiguration> folderCfgs_ GUARDED_BY(*fmut_);
  std::map<std::string, std::shared_ptr<db::FileSet>> folderFiles_ GUARDED_BY(*fmut_);
  folderDeviceSet folderDevices_ GUARDED_BY(*fmut_);
  std::map<DeviceID, std::vector<std::string>> deviceFolders_ GUARDED_BY(*fmut_);
  std::map<DeviceID, std::shared_ptr<stats::DeviceStatisticsReference>> deviceStatRefs_
      GUARDED_BY(*fmut_);
  std::map<std::string, std::shared_ptr<ignore::Matcher>> folderIgnores_ GUARDED_BY(*fmut_);
  std::map<std::string, std::shared_ptr<service>> folderRunners_ GUARDED_BY(*fmut_);
  std::map<std::string, std::vector<ServiceToken>> folderRunnerTokens_ GUARDED_BY(*fmut_);
  std::map<std::string, std::shared_ptr<stats::FolderStatisticsReference>> folderStatRefs_
      GUARDED_BY(*fmut_);

  // The device maps, guarded by pmut_.
  const std::unique_ptr<sync::RWMutex> pmut_;
  std::map<DeviceID, std::shared_ptr<ConnectionRecord>> conn_ GUARDED_BY(*pmut_);
  std::map<DeviceID, Chan<std::monostate>> closed_ GUARDED_BY(*pmut_);
  std::map<DeviceID, protocol::HelloResult> helloMessages_ GUARDED_BY(*pmut_);
  std::map<DeviceID, bool> devicePaused_ GUARDED_BY(*pmut_);
  std::map<DeviceID, std::shared_ptr<deviceDownloadState>> deviceDownloads_ GUARDED_BY(*pmut_);

  // The roots requests are served beneath, by folder ID (a leaf lock): the folder's path and
  // the root opened on it, with the device and inode it had then.
  struct servedRootEntry {
    std::string path;
    fs::Root root;
    dev_t dev;
    ino_t ino;
  };
  std::unique_ptr<sync::Mutex> servedRootsMut_ = sync::NewMutex();
  std::map<std::string, servedRootEntry> servedRoots_ GUARDED_BY(*servedRootsMut_);

  // Connections not yet released and index senders still running (leaf lock).
  std::mutex tasksMut_;
  std::condition_variable tasksCV_;
  int tasks_ = 0;  // guarded by tasksMut_
  // Index senders wake when the generation moves (LocalIndexUpdated, DeviceDisconnected).
  std::mutex wakeMut_;
  std::condition_variable wakeCV_;
  uint64_t wakeGen_ = 0;  // guarded by wakeMut_

  // When each device's "lastSeen" was last stored; guarded by seenMut_ (a leaf lock).
  std::mutex seenMut_;
  std::map<DeviceID, Clock::TimePoint> lastSeenStored_;  // guarded by seenMut_

  // Configuration commits are applied one at a time.
  std::mutex commitMut_;

  // The model's entry among the configuration's subscribers (it holds the model weakly).
  std::shared_ptr<config::Committer> subscription_;
  std::unique_ptr<deadlockDetector> deadlocks_;
  std::jthread progressEmitterThread_;
  std::unique_ptr<Supervisor> supervisor_;
  // The threads of index senders and of closing connections; last, so they are joined before
  // anything they use is destroyed.
  ThreadSet taskThreads_;
};

// Makes the model and subscribes it to the configuration.
std::shared_ptr<Model> NewModel(std::shared_ptr<config::Wrapper> cfg, const DeviceID& id,
                                std::string deviceName, std::string clientName,
                                std::string clientVersion, std::shared_ptr<db::Instance> db,
                                std::vector<std::string> protectedFiles, ModelOptions opts = {});

// Closes a connection's stream after giving it 250 ms to flush; the error is the close's.
Error closeRawConn(ConnectionRecord& conn);

// True for a deleted record when deletions are ignored, or when the matcher ignores the name.
bool shouldIgnore(const db::FileIntf& file, ignore::Matcher* matcher, bool ignoreDelete);

// Sub-path reduction of a scan: climbs each sub-path while the index lacks its parent, sorts,
// and drops sub-paths that lie under another. An empty result means the whole folder.
std::vector<std::string> unifySubs(std::vector<std::string> dirs,
                                   const std::function<bool(const std::string&)>& exists);
std::vector<std::string> trimUntilParentKnown(
    const std::vector<std::string>& dirs, const std::function<bool(const std::string&)>& exists);
std::vector<std::string> simplifySortedPaths(const std::vector<std::string>& sorted);

std::map<std::string, config::FolderConfiguration> mapFolders(
    const std::vector<config::FolderConfiguration>& folders);
std::set<DeviceID> mapDevices(const std::vector<DeviceID>& devices);
// The list without the first element equal to s.
// Reads exactly buf.size() bytes of name beneath root at offset (no link followed); the open or
// read error unchanged.
Error readOffsetIntoBuf(const fs::Root& root, std::string_view name, int64_t offset,
                        std::span<uint8_t> buf);

std::vector<std::string> stringSliceWithout(std::vector<std::string> list, const std::string& s);

}  // namespace qm::model
