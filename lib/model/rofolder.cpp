/*
 * Runs a folder that is scanned but never changed from here. A single loop waits for a stop, the
 * scan timer, a scan request or a new delay and handles one at a time, so a timed scan and a
 * requested one do not overlap. Each timed scan decides whether to arm the timer again.
 */
#include "model/rofolder.h"

#include "model/model.h"
#include "util/format.h"

namespace qm::model {

std::shared_ptr<service> newROFolder(Model& model, const config::FolderConfiguration& cfg,
                                     std::shared_ptr<versioner::Versioner>,
                                     std::shared_ptr<fs::Database>) {
  return std::make_shared<roFolder>(model, cfg);
}

std::string roFolder::String() const {
  return fmt::format("roFolder/{}@{}", folderID_, fmt::ptr(this));
}

void roFolder::Serve() {
  l().Debugln(String(), "starting");
  // Armed on every start, so a runner that the supervisor restarts keeps its schedule.
  scan_.timer().Reset(std::chrono::milliseconds(1));
  // A destructor stops the timer however Serve is left, also by an exception.
  struct onExit {
    roFolder* f;
    ~onExit() {
      f->scan_.timer().Stop();
      l().Debugln(f->String(), "exiting");
    }
  } exit{this};

  // Local to this run, so a restarted runner logs its first scan again.
  bool initialScanCompleted = false;
  auto periodicScan = [&] {
    if (Error err = model_.CheckFolderHealth(folderID_)) {
      l().Infoln("Skipping folder", folderID_, "scan due to folder error:", err);
      scan_.Reschedule();
      return;
    }
    l().Debugln(String(), "rescan");
    if (Error err = model_.internalScanFolderSubdirs(folderID_, {})) {
      setError(err);
      scan_.Reschedule();
      return;
    }
    if (!initialScanCompleted) {
      l().Infoln("Completed initial scan (ro) of folder", folderID_);
      initialScanCompleted = true;
    }
    // Without an interval the timer stays unarmed after a good scan; later scans come from a
    // request or a delay.
    if (scan_.HasNoInterval()) return;
    scan_.Reschedule();
  };

  bool stopped = false;
  while (!stopped) {
    Select({
        Recv(stop_, [&](auto) { stopped = true; }),
        Recv(scan_.timer().C(), [&](auto) { periodicScan(); }),
        Recv(scan_.now(),
             [&](std::optional<rescanRequest> req) {
               if (req) answerScan(*req);
             }),
        Recv(scan_.delay(),
             [&](std::optional<Clock::Duration> d) {
               if (d) scan_.timer().Reset(*d);
             }),
    });
  }
}

}  // namespace qm::model
