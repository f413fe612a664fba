// The runner base, the folder state and the folder health check.
#include "model/folder.h"

#include <sys/stat.h>

#include <random>

#include "model/model.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::model {

const Error errFolderStopped("folder stopped");

std::string String(folderState s) {
  switch (s) {
    case folderState::FolderIdle:
      return "idle";
    case folderState::FolderScanning:
      return "scanning";
    case folderState::FolderSyncing:
      return "syncing";
    case folderState::FolderError:
      return "error";
  }
  return "unknown";
}

// --- stateTracker ---

stateTracker::stateTracker(std::string folder_id, eventPublisher publish)
    : folderID_(std::move(folder_id)), publish_(std::move(publish)), mut_(sync::NewMutex()) {}

// The caller must hold mut_ and call this before it assigns current_ and changed_, because "from"
// and "duration" describe the state being left.
events::Data stateTracker::eventLocked(folderState to,
                                       std::chrono::system_clock::time_point now) const {
  events::Data data = events::Data::object();
  data["folder"] = folderID_;
  data["to"] = String(to);
  data["from"] = String(current_);
  // Before the first change there is no start time to measure from, so the key is left out.
  // Otherwise it holds seconds with a fraction: 1500 ms gives 1.5.
  if (changed_ != std::chrono::system_clock::time_point{}) {
    data["duration"] = std::chrono::duration<double>(now - changed_).count();
  }
  return data;
}

void stateTracker::setState(folderState s) {
  // The error state needs an error to go with it, which this method has no way to receive.
  if (s == folderState::FolderError) Panic("must use setError");
  sync::MutexLock lock(*mut_);
  // Repeating a state must not restart changed_, or the next event would report too short a
  // duration.
  if (s == current_) return;
  const auto now = std::chrono::system_clock::now();
  events::Data data = eventLocked(s, now);
  current_ = s;
  changed_ = now;
  // The mutex is still held here, so the publisher must not call back into this tracker.
  publish_(events::StateChanged, std::move(data));
}

void stateTracker::setError(const Error& err) {
  sync::MutexLock lock(*mut_);
  // Errors are compared by text, so a health check that fails again in the same way publishes
  // nothing. A different text publishes an event from "error" to "error".
  if (current_ == folderState::FolderError && err_ && err_.message() == err.message()) return;
  const auto now = std::chrono::system_clock::now();
  events::Data data = eventLocked(folderState::FolderError, now);
  data["error"] = err.message();
  current_ = folderState::FolderError;
  err_ = err;
  changed_ = now;
  publish_(events::StateChanged, std::move(data));
}

void stateTracker::clearError() {
  sync::MutexLock lock(*mut_);
  // Callers may clear without looking first; a folder that is scanning or syncing is not thrown
  // back to idle.
  if (current_ != folderState::FolderError) return;
  const auto now = std::chrono::system_clock::now();
  events::Data data = eventLocked(folderState::FolderIdle, now);
  current_ = folderState::FolderIdle;
  err_ = Error();
  changed_ = now;
  publish_(events::StateChanged, std::move(data));
}

folderStateSnapshot stateTracker::getState() const {
  // All three values are read under one lock, so a state cannot be paired with the time or error
  // of another change.
  sync::MutexLock lock(*mut_);
  return {current_, changed_, err_};
}

// --- folderScanner ---

namespace {
// The process-wide pseudo-random source of the rescan jitter.
int64_t jitterDraw(int64_t below) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // The static generator is initialised once even with several threads, but drawing from it
  // changes its state and needs the lock. The distribution includes both its ends, hence below -
  // 1, and below must be at least 1.
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, below - 1)(gen);
}
}  // namespace

Clock::Duration rescanDelay(Clock::Duration interval, int64_t r) {
  // Multiplying before dividing keeps the whole-tick precision. For an interval of 100 s, r = 0
  // gives 300 / 4 = 75 s, r = 100 s gives 100 s, and the largest r stays just under 125 s.
  return Clock::Duration((3 * interval.count() + r) / 4);
}

// The timer is first set to one millisecond whatever the interval, so it fires almost at once even
// for a folder without periodic scans.
folderScanner::folderScanner(const config::FolderConfiguration& cfg, Clock& clock)
    : interval_(
          std::chrono::duration_cast<Clock::Duration>(std::chrono::seconds(cfg.RescanIntervalS))),
      timer_(std::make_unique<Timer>(std::chrono::milliseconds(1), clock)) {}

void folderScanner::Reschedule() {
  // Besides meaning "no periodic scans", a zero interval would ask jitterDraw for a number from an
  // empty range.
  if (interval_.count() == 0) return;
  const Clock::Duration next = rescanDelay(interval_, jitterDraw(2 * interval_.count()));
  l().Debugln("folderScanner", "next rescan in", FormatDuration(next));
  timer_->Reset(next);
}

// --- folder ---

folder::folder(Model& model, const config::FolderConfiguration& cfg)
    : folderID_(cfg.ID),
      state_(cfg.ID, model.publisher()),
      scan_(cfg, model.clock()),
      model_(model) {}

void folder::Stop() {
  // A closed channel wakes every receiver, so all callers waiting in DelayScan, Scan or answerScan
  // are released together.
  std::call_once(stopped_, [this] { stop_.Close(); });
}

Error folder::DelayScan(Clock::Duration d) {
  bool stopped = false;
  // Without the stop branch a caller would wait forever on a runner whose loop no longer takes
  // delays.
  Select({Send(scan_.delay(), d), Recv(stop_, [&](auto) { stopped = true; })});
  return stopped ? errFolderStopped : Error();
}

Error folder::Scan(const std::vector<std::string>& subdirs) {
  // Each request brings its own answer channel, so callers that scan at the same time cannot
  // receive each other's result.
  rescanRequest req{subdirs, Chan<Error>()};
  bool stopped = false;
  Select({Send(scan_.now(), req), Recv(stop_, [&](auto) { stopped = true; })});
  if (stopped) return errFolderStopped;
  Error answer;
  // The runner may stop after taking the request and before answering, so this second wait watches
  // stop_ as well. An answer channel closed without a value also counts as stopped.
  Select({Recv(req.err, [&](std::optional<Error> e) { answer = e ? *e : errFolderStopped; }),
          Recv(stop_, [&](auto) { stopped = true; })});
  return stopped ? errFolderStopped : answer;
}

void folder::answerScan(const rescanRequest& req) {
  Error err = scanSubdirsIfHealthy(req.subdirs);
  // The caller gives up once the runner stops, so the answer must not wait for it then.
  Select({Send(req.err, err), Recv(stop_)});
}

Error folder::scanSubdirsIfHealthy(const std::vector<std::string>& subdirs) {
  // For a configured folder the check has already put its error on the runner, so this branch only
  // logs and returns; a scan failure below has to set the error itself.
  if (Error err = model_.CheckFolderHealth(folderID_)) {
    l().Infoln("Skipping folder", folderID_, "scan due to folder error:", err);
    return err;
  }
  l().Debugln(String(), "Scanning subdirectories");
  if (Error err = model_.internalScanFolderSubdirs(folderID_, subdirs)) {
    setError(err);
    return err;
  }
  return {};
}

// --- health check ---

Error Model::CheckFolderHealth(const std::string& folder) {
  auto folders = cfg_->Folders();
  auto it = folders->find(folder);
  // Leaving before runnerExchangeError means that a runner whose folder is gone from the
  // configuration keeps its state.
  if (it == folders->end()) return Error("folder does not exist");
  const config::FolderConfiguration& cfg = it->second;
  Error err = checkFolderPath(cfg);
  if (!err) err = checkFolderFreeSpace(cfg);
  if (!err) err = checkHomeDiskFree();
  // This runs after a success too, since an empty error is what clears an earlier one.
  runnerExchangeError(cfg, err);
  return err;
}

Error Model::checkFolderPath(const config::FolderConfiguration& cfg) const {
  const std::string path = cfg.Path();
  if (path.empty()) return errFolderPathEmpty;
  struct stat st;
  // stat follows symbolic links, so a path that links to a directory passes. Every stat failure,
  // lack of permission included, is reported as a missing path.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errFolderPathMissing;
  if (!cfg.HasMarker()) return errFolderMarkerMissing;
  return {};
}

Error Model::checkFolderFreeSpace(const config::FolderConfiguration& cfg) const {
  if (cfg.MinDiskFreePct <= 0) return {};
  auto free = diskFreePct_(cfg.Path());
  // A reading that is not available does not stop the folder. The minimum itself is enough: with a
  // minimum of 10, 10 passes and 9.99 fails.
  if (free && *free < cfg.MinDiskFreePct) return errFolderNoSpace;
  return {};
}

Error Model::checkHomeDiskFree() const {
  const double min = cfg_->Options().MinHomeDiskFreePct;
  if (min <= 0) return {};
  auto free = diskFreePct_(cfg_->ConfigPath());
  if (free && *free < min) return errHomeDiskNoSpace;
  return {};
}

void Model::runnerExchangeError(const config::FolderConfiguration& cfg, const Error& err) {
  auto r = runner(cfg.ID);
  // The runner's own error serves as the memory of the last check, which lets a repeated failure
  // pass without another log line. Without a runner there is no such memory, so each failure is
  // logged as a new stop.
  const Error before = r ? r->getState().err : Error();
  if (err) {
    if (!before) {
      l().Warnf("Stopping folder %s - %v", cfg.Description(), err);
    } else if (before.message() != err.message()) {
      l().Infof("Folder %s error changed: %q -> %q", cfg.Description(), before.message(),
                err.message());
    }
    if (r) r->setError(err);
  } else if (before) {
    l().Infof("Folder %q error is cleared, restarting", cfg.ID);
    if (r) r->clearError();
  }
}

}  // namespace qm::model
