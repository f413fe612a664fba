/*
 * Two loops run under one supervisor and turn bus events into summary and completion events. The
 * listening loop puts folder IDs into folders_ or, when a sync has ended, offers one folder
 * through immediate_. The calculating loop empties folders_ on a timer, provided the event stream
 * was requested recently, and passes each folder to sendSummary, which publishes on the same bus.
 * Both loops end when stop_ closes; that must happen before the members they use are destroyed.
 */
#include "api/summary.h"

#include <condition_variable>
#include <functional>

#include "sync/basic_mutex.h"

#include "api/db.h"
#include "api/log.h"

namespace qm::api {

namespace {

using namespace std::chrono_literals;

// The two event types published by sendSummary are left out, so the service never receives its own
// output. A type added here without its own case in handleEvent falls into the default there,
// which needs a text member "folder".
constexpr events::EventType kSummaryMask = events::DeviceConnected | events::LocalIndexUpdated |
                                           events::RemoteIndexUpdated | events::StateChanged |
                                           events::RemoteDownloadProgress;
constexpr auto kBaseInterval = 2s;
constexpr auto kRecentRequest = 60s;

// A loop seen as a service. The loop ends on its owner's stop channel; Serve then stays until
// the supervisor stops the service as well, so that the end is not taken for a failure and
// restarted in the moment between the two.
class serviceFunc final : public qm::Service {
 public:
  serviceFunc(std::string name, std::function<void()> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  // An exception from fn_ leaves before the wait, so the supervisor sees a failure and can start
  // the loop again; only a normal return goes on to wait for Stop.
  void Serve() override {
    fn_();
    sync::BasicLock lock(mu_);
    // The flag is tested before sleeping, so a Stop that came while fn_ was still running is not
    // missed. It is never set back to false.
    lock.Wait(cv_, [this]() REQUIRES(mu_) { return stopped_; });
  }
  void Stop() override {
    sync::BasicLock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::string String() const override { return name_; }

 private:
  const std::string name_;
  const std::function<void()> fn_;
  sync::BasicMutex mu_;
  std::condition_variable cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

std::string textMember(const events::Data& data, const char* key) {
  return data.at(key).get<std::string>();  // a missing or non-text member fails the loop
}

}  // namespace

// The clock and the bus are kept as references, so those given in opts must outlive the service.
// The subscription is made from bus_ and therefore depends on the member order.
FolderSummaryService::FolderSummaryService(std::shared_ptr<ConfigIntf> cfg,
                                           std::shared_ptr<ModelIntf> model,
                                           protocol::DeviceID my_id, FolderSummaryOptions opts)
    : cfg_(std::move(cfg)),
      model_(std::move(model)),
      my_id_(my_id),
      clock_(opts.clock ? *opts.clock : SystemClock()),
      bus_(opts.bus ? *opts.bus : events::Default()),
      sub_(bus_.Subscribe(kSummaryMask)),
      foldersMut_(sync::NewMutex()),
      lastEventReqMut_(sync::NewMutex()),
      sup_(std::make_shared<Supervisor>(
          "folderSummaryService",
          SupervisorSpec{.log = [](const std::string& line) { l().Infoln(line); }})) {
  sup_->Add(std::make_shared<serviceFunc>("folderSummaryService.listenForUpdates",
                                          [this] { listenForUpdates(); }));
  sup_->Add(std::make_shared<serviceFunc>("folderSummaryService.calculateSummaries",
                                          [this] { calculateSummaries(); }));
}

FolderSummaryService::~FolderSummaryService() {
  // Stopping first ends the loops through stop_ while the subscription is still open.
  Stop();
  bus_.Unsubscribe(sub_);
}

void FolderSummaryService::Serve() { sup_->Serve(); }

void FolderSummaryService::Stop() {
  // The destructor calls Stop as well, so an explicit Stop before it is normal; the once flag
  // keeps stop_ from being closed twice.
  std::call_once(stopped_, [this] {
    // The loops end first; the supervisor's Stop then stops their services without waiting.
    stop_.Close();
    sup_->Stop();
  });
}

void FolderSummaryService::GotEventRequest() {
  sync::MutexLock lock(*lastEventReqMut_);
  lastEventReq_ = clock_.Now();
}

std::vector<std::string> FolderSummaryService::PendingFolders() const {
  sync::MutexLock lock(*foldersMut_);
  return {folders_.begin(), folders_.end()};
}

void FolderSummaryService::listenForUpdates() {
  for (;;) {
    std::optional<events::Event> ev;
    bool done = false;
    Select({
        Recv(sub_->C(), [&](std::optional<events::Event> e) {
          if (e) {
            ev = std::move(e);
          } else {
            done = true;  // unsubscribed
          }
        }),
        Recv(stop_, [&](std::optional<std::monostate>) { done = true; }),
    });
    if (done) return;
    // An event is there whenever done is false. If handling it throws, that one event is lost, but
    // the subscription belongs to the object and a restarted loop reads on from it.
    handleEvent(*ev);
  }
}

void FolderSummaryService::handleEvent(const events::Event& ev) {
  switch (ev.Type) {
    case events::DeviceConnected: {
      auto device = protocol::DeviceIDFromString(textMember(ev.Data, "id"));
      if (!device) return;  // matches no folder
      sync::MutexLock lock(*foldersMut_);
      for (const auto& [id, folder] : *cfg_->Folders()) {
        for (const auto& d : folder.DeviceIDs()) {
          if (d == *device) {
            // folders_ is a set, so a folder marked by several events is summarised once in the
            // next pass.
            folders_.insert(id);
            break;
          }
        }
      }
      return;
    }
    case events::StateChanged: {
      std::string folder = textMember(ev.Data, "folder");
      if (textMember(ev.Data, "to") != "idle" || textMember(ev.Data, "from") != "syncing") return;
      // Only when the calculation loop is waiting; a busy loop picks the mark up later.
      if (immediate_.TrySend(folder)) {
        // The other loop has taken the folder, so an older mark is dropped to spare a second
        // summary. Marks are set on this loop alone, so no newer one can be lost here. A refused
        // offer changes nothing: an existing mark stays and no new one is made.
        sync::MutexLock lock(*foldersMut_);
        folders_.erase(folder);
      }
      return;
    }
    default: {
      std::string folder = textMember(ev.Data, "folder");
      sync::MutexLock lock(*foldersMut_);
      folders_.insert(std::move(folder));
      return;
    }
  }
}

void FolderSummaryService::calculateSummaries() {
  // The timer fires once and is armed again only after a pass, so passes never overlap. A folder
  // arriving through immediate_ leaves the timer alone and skips the check for a recent request.
  Timer timer(kBaseInterval, clock_);
  for (;;) {
    bool fired = false, done = false;
    std::optional<std::string> now_folder;
    Select({
        Recv(timer.C(), [&](std::optional<Clock::TimePoint>) { fired = true; }),
        Recv(immediate_, [&](std::optional<std::string> f) { now_folder = std::move(f); }),
        Recv(stop_, [&](std::optional<std::monostate>) { done = true; }),
    });
    if (done) return;
    if (fired) {
      Clock::TimePoint start = clock_.Now();
      for (const auto& folder : foldersToHandle()) sendSummary(folder);
      // The service spends at most about a third of its time summarising.
      timer.Reset(kBaseInterval + 2 * (clock_.Now() - start));
    } else if (now_folder) {
      sendSummary(*now_folder);
    }
  }
}

std::vector<std::string> FolderSummaryService::foldersToHandle() {
  {
    sync::MutexLock lock(*lastEventReqMut_);
    // A request exactly 60 s old still counts. The early return comes before folders_ is touched,
    // so the marks wait for a later pass.
    if (!lastEventReq_ || clock_.Now() - *lastEventReq_ > kRecentRequest) return {};
  }
  sync::MutexLock lock(*foldersMut_);
  std::vector<std::string> out(folders_.begin(), folders_.end());
  // Clearing before the summaries are made lets a change that arrives during the pass mark its
  // folder again for the next one.
  folders_.clear();
  return out;
}

void FolderSummaryService::sendSummary(const std::string& folder) {
  bus_.Log(events::FolderSummary,
           events::Data{{"folder", folder}, {"summary", FolderSummary(*model_, folder)}});

  std::vector<protocol::DeviceID> devices;
  {
    auto folders = cfg_->Folders();
    // A folder that is no longer configured leaves the list empty: its summary is published, but
    // no completions follow. The IDs are copied so that the configuration's map is not held during
    // the model calls below.
    if (auto it = folders->find(folder); it != folders->end()) devices = it->second.DeviceIDs();
  }
  for (const auto& device : devices) {
    if (device == my_id_ || !model_->ConnectedTo(device)) continue;
    // A completion the store cannot answer is not announced: a guess would read as progress.
    auto c = model_->Completion(device, folder);
    if (!c) continue;
    bus_.Log(events::FolderCompletion, events::Data{{"folder", folder},
                                                    {"device", device.String()},
                                                    {"completion", c->CompletionPct},
                                                    {"needBytes", c->NeedBytes},
                                                    {"globalBytes", c->GlobalBytes}});
  }
}

}  // namespace qm::api
