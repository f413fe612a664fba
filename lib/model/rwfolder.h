// The send-receive folder runner: scans like every runner and, whenever the cluster has moved
// on, pulls the folder to the global version through a pipeline of copier, puller, finisher
// and database-updater tasks.
//
// Locks, outermost first: the finishers' replaceMut_, the model's fmut, its pmut, the progress
// emitter's, then a file's sharedPullerState lock. The job queue's and the error list's
// mutexes are leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "db/blockmap.h"
#include "fs/dirid.h"
#include "fs/mtimefs.h"
#include "fs/root.h"
#include "ignore/ignore.h"
#include "model/downloadstate.h"
#include "model/folder.h"
#include "model/jobqueue.h"
#include "model/sharedpullerstate.h"
#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "sync/sync.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/error.h"
#include "versioner/versioner.h"

namespace qm::model {

using protocol::BlockInfo;
using protocol::DeviceID;
using protocol::FileInfo;

enum dbJobType : int {
  dbJobDir = 0,          // a directory was created or its permission bits set
  dbJobDirDeleted = 1,   // a directory was deleted or was already gone
  dbJobFile = 2,         // a file or symbolic link was put in place
  dbJobFileDeleted = 3,  // a file was deleted, archived or moved aside, or was already gone
  dbJobMetadata = 4,     // only the metadata of an existing file changed
};

// One change for the database updater.
struct dbUpdateJob {
  FileInfo file;
  int jobType = dbJobDir;
};

// One entry of the published per-file error list.
struct fileError {
  std::string Path;  // JSON "path"
  std::string Err;   // JSON "error"
  friend bool operator==(const fileError&, const fileError&) = default;
};

// The list without the first entry equal to a: that entry is overwritten by the last one and
// the list shortened, so the order of the rest changes.
std::vector<Availability> removeAvailability(std::vector<Availability> list,
                                             const Availability& a);

// What the pipeline needs from the model and its neighbours. The model provides the real one
// (modelPullerServices); tests hand in fakes.
class pullerServices {
 public:
  virtual ~pullerServices() = default;

  // The local entry of the name in the folder's index.
  virtual std::optional<FileInfo> CurrentFolderFile(const std::string& folder,
                                                    const std::string& name) = 0;
  // Devices that can supply this block of this version: connected devices that have the
  // version, then devices that announced the block in their temporary file.
  virtual std::vector<Availability> availability(const std::string& folder,
                                                 const std::string& name,
                                                 const protocol::Vector& version,
                                                 const BlockInfo& block) = 0;
  // The same for a name whose holders of the global version (in version-list order) were read
  // along with its record a moment ago; which of them are connected is looked at now. Services
  // that cannot take them look again.
  virtual std::vector<Availability> availabilityAmong(const std::string& folder,
                                                      const std::string& name,
                                                      const protocol::Vector& version,
                                                      const BlockInfo& block,
                                                      const std::vector<DeviceID>& holders) {
    (void)holders;
    return availability(folder, name, version, block);
  }
  // The least busy of the candidates over all folders (the first of equally busy ones);
  // nullopt for an empty list.
  virtual std::optional<Availability> leastBusy(const std::vector<Availability>& from) = 0;
  // Marks the device busy with one more / one fewer request.
  virtual void using_(const Availability& a) = 0;
  virtual void done(const Availability& a) = 0;
  // Asks the device for one block; waits for the answer.
  virtual Result<std::vector<uint8_t>> requestGlobal(const DeviceID& device,
                                                     const std::string& folder,
                                                     const std::string& name, int64_t offset,
                                                     int size, std::span<const uint8_t> hash,
                                                     bool fromTemporary) = 0;
  // Every configured folder: ID to path, and the IDs; read under the model's fmut.
  virtual std::pair<std::map<std::string, std::string>, std::vector<std::string>>
  folderPaths() = 0;
  // The block finder of the index database; null when there is none.
  virtual db::BlockFinder* finder() = 0;
  // Registers and deregisters a file in flight with the progress emitter (if any).
  virtual void registerProgress(const std::shared_ptr<sharedPullerState>& state) = 0;
  virtual void deregisterProgress(const std::shared_ptr<sharedPullerState>& state) = 0;
  // Free bytes of the volume holding path.
  virtual Result<int64_t> diskFreeBytes(const std::string& path) = 0;
  // Records finished pulls in the folder's index.
  virtual Error updateLocalsFromPulling(const std::string& folder,
                                        std::vector<FileInfo> files) = 0;
  // Publishes one event on the process-wide bus.
  virtual void publish(events::EventType type, events::Data data) = 0;
};

// "folder path changed": the folder's path names another directory than the one last scanned.
extern const Error errFolderPathChanged;
// "file modified but not rescanned": a step found the local file other than its record says
// and left it alone; the name is scanned after the pull.
extern const Error errModifiedNotRescanned;
// "symlink target too long": a link entry whose target passes kMaxSymlinkTarget.
extern const Error errSymlinkTargetTooLong;

// The longest link target the puller fetches and creates, in bytes.
inline constexpr int64_t kMaxSymlinkTarget = 4096;

// Whether the entry lstat found is the one the local record describes: a regular file of the
// record's size and modification time, a link for a link record, a directory for a directory
// record. Nothing matches a missing or deleted record.
bool matchesRecord(const std::optional<FileInfo>& rec, const fs::FileInfo& st);

// errSymlinkTargetTooLong for a link entry whose target (its size, or what its blocks add up
// to) is longer than kMaxSymlinkTarget.
Error symlinkTargetValid(const FileInfo& file);

// errInvalidFilename unless the peer-given name stays inside the folder: lexically (no ".."
// climbing above the root) and in the form the folder root accepts (relative, no empty, "."
// or ".." element, no NUL).
Error pulledNameValid(std::string_view name);
// True when Windows could not store the name: a component (split at backslashes) ending in a
// space, or one of < > : " | ? * or a control character 0 to 31. Those are legal here, so the
// puller does not apply it.
bool windowsInvalidFilename(std::string_view name);

// The model-backed services: the model's local records, Availability, the shared device
// activity, block requests, the progress emitter and the index database's block finder.
std::shared_ptr<pullerServices> modelPullerServices(Model& model);

// Messages between the pipeline's stages.
// The holders of the file's version that the planner read along with its record go with the
// first block handed to the pullers, whose request follows at once; later blocks look again.
struct copyBlocksState {
  std::shared_ptr<sharedPullerState> state;
  std::vector<BlockInfo> blocks;
  std::optional<std::vector<DeviceID>> holders;
};
struct pullBlockState {
  std::shared_ptr<sharedPullerState> state;
  BlockInfo block;
  std::optional<std::vector<DeviceID>> holders;
};

// Where a pass may find temporary files left by an earlier attempt (a failed pull, or a
// process killed while pulling), so that planning a new file need not try to open its
// temporary name. A directory the pass plans several files in is listed once, when its first
// file is planned. While the pass runs only its own pipeline makes temporary files, each for a
// name it plans once, so the listing misses none that planning could reuse; one that another
// process makes meanwhile only makes the exclusive create fail, and the next pass finds it.
class leftoverTemps {
 public:
  // Counts one more file to be planned under this folder-relative name.
  void plan(std::string_view name);
  // False only when tempRel's directory was listed and held no entry of that name.
  bool mayExist(const fs::Root& root, std::string_view tempRel);

 private:
  struct dirState {
    int planned = 0;
    bool looked = false;  // the decision to list (and the listing) is made once
    bool listed = false;  // temps answers for the directory
    std::vector<std::string> temps;  // the temporary names in it, sorted
  };
  std::map<std::string, dirState, std::less<>> dirs_;
};

// A superset of the block hashes that a folder's own block map holds while a pass of it runs,
// so that the copiers need not search that map for a block it cannot have. It is filled from
// the map when the pass's stages start, before any of them runs. While the pass runs nothing
// but the pass itself adds to the map (the runner's scans wait for it), and a copier of any
// folder that repoints one of its entries after a mismatch (the one other writer): the pass's
// database updater adds each hash before the write that records it, and repoint adds the new
// hash under the lock that the filling also holds. A Bloom filter: a hash it says no to has no
// entry in the map.
class ownBlocks {
 public:
  // The registered filter of the folder in db, sized for expected hashes in all; null when the
  // map holds more than maxEntries entries or cannot be read, and the copiers search it as
  // before.
  static std::shared_ptr<ownBlocks> Load(const std::shared_ptr<db::Instance>& db,
                                         const std::string& folder, size_t maxEntries,
                                         size_t expected);
  ~ownBlocks();  // no longer registered
  ownBlocks(const ownBlocks&) = delete;
  ownBlocks& operator=(const ownBlocks&) = delete;

  void add(std::span<const uint8_t> hash);
  // False only when the map has no entry with this hash (which must be a 32-byte one).
  bool mayHold(std::span<const uint8_t> hash) const;

  // Runs fix, which moves an entry of folder's map in db to newHash, and adds newHash to the
  // folder's filter if a pass of it has one.
  static Error repoint(const db::Instance* db, const std::string& folder,
                       std::span<const uint8_t> newHash, const std::function<Error()>& fix);

 private:
  ownBlocks(const db::Instance* db, std::string folder, size_t expected);
  const db::Instance* db_;
  const std::string folder_;
  const uint64_t mask_;  // bit positions are taken modulo the (power-of-two) size
  std::vector<std::atomic<uint64_t>> bits_;
};

class rwFolder final : public folder {
 public:
  rwFolder(Model& model, const config::FolderConfiguration& cfg,
           std::shared_ptr<versioner::Versioner> ver, std::shared_ptr<fs::Database> mtimes,
           std::shared_ptr<pullerServices> services);

  // --- service ---
  // The runner loop: scans on the timer and on request, pulls when the cluster moved on.
  void Serve() override;
  // A nudge to pull that never blocks: calls before the loop wakes count as one.
  void IndexUpdated() override;
  void BringToFront(const std::string& name) override;
  std::pair<std::vector<std::string>, std::vector<std::string>> Jobs() override;
  // "rwFolder/<id>@0x..."
  std::string String() const override;

  // --- the per-file error list of the current pull ---
  // Keeps the first text per name.
  void newError(const std::string& name, const Error& err);
  void clearErrors();
  // Sorted by Path, byte order.
  std::vector<fileError> currentErrors() const;

  // True when the folder ignores permissions or the record carries none.
  bool ignorePermissions(const FileInfo& file) const;

  // --- pull passes (the loop and the pass) ---
  // One pass; returns the number of changes queued (plus needed entries refused as invalid).
  // A pass whose need walk fails pulls and deletes nothing and leaves the error in passErr_.
  int pullerIteration(const std::shared_ptr<ignore::Matcher>& ignores);
  // Refuses records this device must not apply: names leading out of the folder,
  // unsupported links.
  Error fileValid(const db::FileIntf& file) const;

  // --- directories and deletions ---
  void handleDir(const FileInfo& file);
  void deleteDir(const FileInfo& file, const std::shared_ptr<ignore::Matcher>& ignores);
  void deleteFile(const FileInfo& file);

  // --- renames and shortcuts ---
  // What became of a rename's source.
  enum class renameOutcome {
    done,        // the source was moved (or archived) and its deletion recorded
    sourceLeft,  // nothing recorded for the source: the pass deletes it the normal way
    notTaken,    // the target is not free: nothing done; the target goes through handleFile
  };
  // Moves the local source into place as the target and records both. Taken only when
  // renameTargetFree holds, so no local file is ever replaced without the conflict and
  // versioning rules; when the copy, archive or rename fails, the source is left for the
  // pass's deleteFile (with versioning) and the failure is in the target's ItemFinished.
  renameOutcome renameFile(const FileInfo& source, const FileInfo& target);
  // Applies permission bits and modification time; the entry to record, its version merged
  // with the local one's.
  Result<FileInfo> shortcutFile(const FileInfo& file);
  // Re-creates a symbolic link whose kind (file or directory) differs from the entry's.
  Error shortcutSymlink(const FileInfo& file);
  // Whether the rename shortcut may be taken for this target: nothing exists at the target
  // name on disk and the local index holds no live entry for it.
  bool renameTargetFree(const FileInfo& target);

  // --- the file pipeline ---
  // Plans one needed file: settles it at once or hands it to the copiers. temps, when given,
  // tells where no leftover temporary file can be; holders, when given, are the devices that
  // held the file's version when its record was read; noLocalRecord says that the same read
  // found no local record of the name, which is then not looked up again.
  void handleFile(FileInfo file, const Chan<copyBlocksState>& copyChan,
                  leftoverTemps* temps = nullptr,
                  std::optional<std::vector<DeviceID>> holders = std::nullopt,
                  bool noLocalRecord = false);
  void copierRoutine(const Chan<copyBlocksState>& in, const Chan<pullBlockState>& pullChan,
                     const Chan<std::shared_ptr<sharedPullerState>>& out);
  void pullerRoutine(const Chan<pullBlockState>& in,
                     const Chan<std::shared_ptr<sharedPullerState>>& out);

  // --- finishing and database updates ---
  void finisherRoutine(const Chan<std::shared_ptr<sharedPullerState>>& in);
  Error performFinish(const std::shared_ptr<sharedPullerState>& state);
  // performFinish's way when a plain rename into an empty place is not enough: the checks of
  // what stands at the name, the conflict copy or the archive, and the replacing rename. The
  // version of record is merged on a conflict.
  Error replaceAtName(sharedPullerState& state, FileInfo& record,
                      const sharedPullerState::settledTemp& settled, fs::ParentCache& dir);
  bool inConflict(const protocol::Vector& current, const protocol::Vector& replacement) const;
  // Keeps the file at the full path as a conflict copy, within maxConflicts.
  Error moveForConflict(const std::string& name);
  void dbUpdaterRoutine();

  // Opens the folder's root afresh for a pass and keeps it for the pass's steps, but only
  // while the path names the directory the last whole-folder scan walked:
  // errFolderPathChanged otherwise, the open's error when there is nothing to open. seen gets
  // the identity of what the path named.
  Error openPassRoot(std::optional<fs::DirIdentity>* seen = nullptr);

  // Names found changed on disk during the pull; scanned once when the pull ends.
  void noteChangedOnDisk(const std::string& name);
  std::vector<std::string> takeChangedOnDisk();

  // --- read access for the pass, the tests and the model ---
  const std::string& dir() const { return dir_; }
  jobQueue& queue() { return *queue_; }
  int copiers() const { return copiers_; }
  int pullers() const { return pullers_; }
  Clock::Duration sleepDuration() const { return sleep_; }
  Clock::Duration pauseDuration() const { return pause_; }
  // The database updater's channel of the current pass; the pass makes a new one each time.
  const Chan<dbUpdateJob>& dbUpdates() const { return dbUpdates_; }
  void setDBUpdates(Chan<dbUpdateJob> ch) { dbUpdates_ = std::move(ch); }
  const Chan<std::monostate>& remoteIndex() const { return remoteIndex_; }
  Timer& pullTimer() { return pullTimer_; }
  pullerServices& services() { return *services_; }

 private:
  friend class rwFolderTestPeer;

  // The folder's root, opened on first use (the folder may be missing at construction).
  Result<fs::Root> root();
  // The root of another configured folder, for local copies.
  Result<fs::Root> rootOf(const std::string& path);
  void configureCopiersAndPullers(const config::FolderConfiguration& cfg);
  // scanSubdirsIfHealthy; a whole-folder scan also remembers which directory it walked, for
  // openPassRoot.
  Error scanNotingRoot(const std::vector<std::string>& subdirs);
  // Hands a folder error to the model's health bookkeeping (state, log line) like the health
  // check's own.
  void reportFolderError(const Error& err);
  // The pull check's root step: openPassRoot, and when the path names a directory not yet
  // scanned, one scan of it (once per such directory) before opening again.
  Error passRootAfterRescan();
  // Empties the job queue of a pass that ended early: nothing is in flight then.
  void dropQueue();
  // The filter of the folder's own block map for a pass about to fetch plannedBlocks blocks;
  // null when filling it would cost more than the searches it spares.
  std::shared_ptr<ownBlocks> loadOwnBlocks(db::FileSet* set, size_t plannedBlocks);
  void itemEvent(events::EventType type, const std::string& item, const char* kind,
                 const char* action, const Error* err);
  // The copier's writer of one file's temporary file, opening it on first use; null when it
  // cannot be opened (the state has failed then).
  using tempWriter = std::function<const lockedWriterAt*()>;
  // Local-copy test for one place of a block.
  bool copyFromPlace(sharedPullerState& state, const tempWriter& w, const BlockInfo& block,
                     std::span<uint8_t> buf, const std::map<std::string, std::string>& paths,
                     std::string_view folderID, std::string_view file, int32_t index);
  // lstat of a folder-relative name through the modification-time overlay when there is one.
  Result<fs::FileInfo> lstatLocal(std::string_view name);
  // Before a step changes the local file at name: errModifiedNotRescanned (the name is then
  // noted for a scan after the pull) when it is not what rec describes, or is gone unless
  // gone_ok; the lstat error when it cannot be looked at.
  Error checkUnchanged(const std::string& name, const std::optional<FileInfo>& rec,
                       bool gone_ok = false);

  std::shared_ptr<fs::Database> mtimeDB_;
  std::optional<fs::MtimeFS> mtimeFS_;  // made with the root
  std::optional<fs::Root> root_;
  std::optional<fs::DirIdentity> rootID_;     // root_'s, when openPassRoot opened it
  std::optional<fs::DirIdentity> scannedID_;  // what the last whole-folder scan walked
  std::map<std::string, fs::Root> otherRoots_;
  std::unique_ptr<sync::Mutex>
      rootMut_;  // guards root_, rootID_, scannedID_, mtimeFS_, otherRoots_

  const std::string dir_;
  std::shared_ptr<versioner::Versioner> versioner_;
  const bool ignorePerms_;
  const config::PullOrder order_;
  const int maxConflicts_;
  Clock::Duration sleep_{};
  Clock::Duration pause_{};
  const bool allowSparse_;
  const bool checkFreeSpace_;
  const bool ignoreDelete_;
  const bool fsync_;
  int copiers_ = 1;
  int pullers_ = 16;

  std::unique_ptr<jobQueue> queue_;
  Chan<dbUpdateJob> dbUpdates_;
  // The current pass's filter of the folder's own block map, while its stages run.
  std::atomic<ownBlocks*> passBlocks_{nullptr};
  // Held by a finisher for performFinish's full way (see there).
  std::unique_ptr<sync::Mutex> replaceMut_ = sync::NewMutex();
  Timer pullTimer_;
  Chan<std::monostate> remoteIndex_{1};

  std::unique_ptr<sync::Mutex> errorsMut_;
  std::map<std::string, std::string> errors_;  // guarded by errorsMut_
  Chan<std::monostate> initialScanCompleted_;

  std::unique_ptr<sync::Mutex> changedMut_;
  std::set<std::string> changedOnDisk_;  // guarded by changedMut_

  std::shared_ptr<pullerServices> services_;
  bool served_ = false;  // Serve ran before; touched only by the runner's task
  // The directory a changed path was last scanned for; touched only by the runner's task.
  std::optional<fs::DirIdentity> rescannedFor_;
  // Why the last pass failed as a whole (its need walk met a store error); touched only by
  // the runner's task.
  Error passErr_;
};

// The factory of folder type 0 (send-receive).
std::shared_ptr<service> newRWFolder(Model& model, const config::FolderConfiguration& cfg,
                                     std::shared_ptr<versioner::Versioner> ver,
                                     std::shared_ptr<fs::Database> mtimes);

// The block size of the protocol; no block is larger.
inline constexpr int32_t kPullBlockSize = 131072;

}  // namespace qm::model
