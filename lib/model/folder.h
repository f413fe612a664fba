// What every folder runner shares: the runner interface the model drives, the factory table
// by folder type, the folder state with its StateChanged events, and the base record with the
// stop signal, scan requests, scan delays and the jittered rescan timer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.h"
#include "db/set.h"
#include "events/events.h"
#include "sync/sync.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/supervisor.h"
#include "versioner/versioner.h"

namespace qm::model {

class Model;

// Publishes one event; the model's default is the process-wide bus, which never waits.
using eventPublisher = std::function<void(events::EventType type, events::Data data)>;

enum class folderState : int {
  FolderIdle = 0,
  FolderScanning = 1,
  FolderSyncing = 2,
  FolderError = 3,
};
// "idle", "scanning", "syncing", "error"; "unknown" for any other number.
std::string String(folderState s);

// A folder's state as read at one moment.
struct folderStateSnapshot {
  folderState state = folderState::FolderIdle;
  std::chrono::system_clock::time_point changed{};  // the zero time until the first change
  Error err;
};

// The folder's state; every change publishes one StateChanged event, under the tracker's
// mutex, so one folder's events keep the order of its changes.
class stateTracker {
 public:
  stateTracker(std::string folder_id, eventPublisher publish);

  // Any state but the error state (that one is a bug: "must use setError").
  void setState(folderState s);
  void setError(const Error& err);
  // Back to idle, only from the error state.
  void clearError();
  folderStateSnapshot getState() const;

 private:
  events::Data eventLocked(folderState to, std::chrono::system_clock::time_point now) const;

  const std::string folderID_;
  const eventPublisher publish_;
  std::unique_ptr<sync::Mutex> mut_;
  folderState current_ = folderState::FolderIdle;    // guarded by mut_
  Error err_;                                        // guarded by mut_
  std::chrono::system_clock::time_point changed_{};  // guarded by mut_
};

// One scan request handed to a runner's loop.
struct rescanRequest {
  std::vector<std::string> subdirs;  // empty: the whole folder
  Chan<Error> err;                   // the loop's answer (rendezvous)
};

// The rescan timer and the request channels of a runner.
class folderScanner {
 public:
  folderScanner(const config::FolderConfiguration& cfg, Clock& clock);

  // Arms the timer for the next periodic scan: (3i + r)/4 with r uniform in [0, 2i), so
  // between 0.75 and 1.25 times the interval; nothing with no interval.
  void Reschedule();
  bool HasNoInterval() const { return interval_.count() == 0; }
  Clock::Duration interval() const { return interval_; }

  Timer& timer() { return *timer_; }
  const Chan<rescanRequest>& now() const { return now_; }
  const Chan<Clock::Duration>& delay() const { return delay_; }

 private:
  Clock::Duration interval_;
  std::unique_ptr<Timer> timer_;
  Chan<rescanRequest> now_;
  Chan<Clock::Duration> delay_;
};

// The draw behind Reschedule: a delay of (3 * interval + r) / 4 for r in [0, 2 * interval).
Clock::Duration rescanDelay(Clock::Duration interval, int64_t r);

// "folder stopped": a scan or delay request to a runner whose loop has ended for good.
extern const Error errFolderStopped;

// The runner interface through which the model drives a folder's runner.
class service : public Service {
 public:
  virtual void BringToFront(const std::string& name) = 0;
  // Moves the next periodic scan; errFolderStopped when the runner has stopped.
  virtual Error DelayScan(Clock::Duration d) = 0;
  virtual void IndexUpdated() = 0;
  // The files in progress and the queued ones.
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> Jobs() = 0;
  // Hands the request to the runner's loop and waits for the scan's error.
  virtual Error Scan(const std::vector<std::string>& subdirs) = 0;

  virtual void clearError() = 0;
  virtual folderStateSnapshot getState() const = 0;
  virtual void setError(const Error& err) = 0;
  virtual void setState(folderState s) = 0;
};

// Makes a folder's runner: (model, the folder's configuration, its versioner or none, the
// store of its modification-time overlay). The runner builds the overlay over its own root
// when it needs one, since the folder's path may be missing when the runner is made.
using folderFactory = std::function<std::shared_ptr<service>(
    Model& model, const config::FolderConfiguration& cfg, std::shared_ptr<versioner::Versioner> ver,
    std::shared_ptr<fs::Database> mtimes)>;

// The runner factories by folder type.
std::map<config::FolderType, folderFactory>& folderFactories();

// The base of every runner.
class folder : public service {
 public:
  folder(Model& model, const config::FolderConfiguration& cfg);

  void BringToFront(const std::string&) override {}
  Error DelayScan(Clock::Duration d) override;
  void IndexUpdated() override {}
  std::pair<std::vector<std::string>, std::vector<std::string>> Jobs() override { return {}; }
  Error Scan(const std::vector<std::string>& subdirs) override;
  // Closes the stop channel; later calls do nothing.
  void Stop() override;

  void clearError() override { state_.clearError(); }
  folderStateSnapshot getState() const override { return state_.getState(); }
  void setError(const Error& err) override { state_.setError(err); }
  void setState(folderState s) override { state_.setState(s); }

  const std::string& folderID() const { return folderID_; }

 protected:
  // The health check and then the scan of the sub-paths; a failed scan puts the folder into
  // the error state.
  Error scanSubdirsIfHealthy(const std::vector<std::string>& subdirs);
  // Answers one scan request taken from scan.now; gives up when the runner stops meanwhile.
  void answerScan(const rescanRequest& req);

  const std::string folderID_;
  stateTracker state_;
  folderScanner scan_;
  Model& model_;
  Chan<std::monostate> stop_;

 private:
  std::once_flag stopped_;
};

}  // namespace qm::model
