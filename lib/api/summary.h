// The folder-summary service: publishes FolderSummary and FolderCompletion events for folders
// that changed, while a client follows the event stream, so the GUI need not poll.
//
//   auto fss = std::make_shared<api::FolderSummaryService>(cfg, model, myID);
//   std::jthread t([fss] { fss->Serve(); });   // or add it to a supervisor
//   ...                                          // the event stream calls fss->GotEventRequest()
//   fss->Stop();
//
// Folders are marked by DeviceConnected (every folder shared with the device),
// LocalIndexUpdated, RemoteIndexUpdated and RemoteDownloadProgress. Every 2 s plus twice the
// length of the previous pass, the marked folders are summarised, but only when the event
// stream was requested in the last 60 s; otherwise the marks wait. A folder going from
// syncing to idle is summarised at once when the calculation loop is idle at that moment.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/intf.h"
#include "events/events.h"
#include "protocol/deviceid.h"
#include "sync/sync.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/supervisor.h"

namespace qm::api {

struct FolderSummaryOptions {
  Clock* clock = nullptr;        // the system clock
  events::Logger* bus = nullptr;  // the process-wide bus: listened to and published on
};

class FolderSummaryService final : public qm::Service {
 public:
  // my_id is the local device, which never gets a FolderCompletion. Subscribes to the bus at
  // once, so no change is missed between construction and Serve.
  FolderSummaryService(std::shared_ptr<ConfigIntf> cfg, std::shared_ptr<ModelIntf> model,
                       protocol::DeviceID my_id, FolderSummaryOptions opts = {});
  ~FolderSummaryService() override;

  // Runs the supervisor "folderSummaryService" with the two loops until Stop.
  void Serve() override;
  // Stops the supervisor, then ends both loops. Later calls do nothing.
  void Stop() override;
  std::string String() const override { return "folderSummaryService"; }

  // Notes that the event stream was requested now.
  void GotEventRequest();
  // The folders marked for the next regular pass, in byte order.
  std::vector<std::string> PendingFolders() const;

 private:
  void listenForUpdates();
  void handleEvent(const events::Event& ev);
  void calculateSummaries();
  std::vector<std::string> foldersToHandle();
  void sendSummary(const std::string& folder);

  const std::shared_ptr<ConfigIntf> cfg_;
  const std::shared_ptr<ModelIntf> model_;
  const protocol::DeviceID my_id_;
  Clock& clock_;
  events::Logger& bus_;
  const std::shared_ptr<events::Subscription> sub_;

  Chan<std::monostate> stop_;        // closed by Stop
  Chan<std::string> immediate_;      // rendezvous: taken only while the calculation loop waits
  std::once_flag stopped_;

  // Taken before the configuration wrapper's lock (Folders is read under it).
  const std::unique_ptr<sync::Mutex> foldersMut_;
  std::set<std::string> folders_ GUARDED_BY(*foldersMut_);
  const std::unique_ptr<sync::Mutex> lastEventReqMut_;
  std::optional<Clock::TimePoint> lastEventReq_ GUARDED_BY(*lastEventReqMut_);  // none yet

  // Declared last: destroyed first, it joins the loops while what they use still exists.
  const std::shared_ptr<Supervisor> sup_;
};

}  // namespace qm::api
