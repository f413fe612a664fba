#include "gui.h"

#include <cstdlib>

#include "api/cpu.h"
#include "api/db.h"
#include "api/modeladapter.h"
#include "api/stats.h"
#include "api/svc.h"
#include "connections/service.h"
#include "discover/discover.h"
#include "model/model.h"
#include "usage_report.h"

namespace qm::cmd {

namespace {

// The API service as a service of the root supervisor: its runs follow one another (a GUI
// change ends one) until it is stopped. A run that fails to listen returns to the
// supervisor, which tries again after its back-off.
class GUIService final : public qm::Service {
 public:
  explicit GUIService(std::shared_ptr<api::Service> svc) : svc_(std::move(svc)) {}
  void Serve() override {
    for (;;) {
      Error err = svc_->Serve();
      if (err) return;  // ErrStopped, or a listen failure after the first start
    }
  }
  void Stop() override { svc_->Stop(); }
  std::string String() const override { return svc_->String(); }

 private:
  std::shared_ptr<api::Service> svc_;
};

}  // namespace

GUI::~GUI() { EndExitRequests(); }

void GUI::EndExitRequests() {
  std::jthread exit_thread;
  {
    std::lock_guard g(mu_);
    exit_requested_ = true;
    if (!released_closed_) {
      released_closed_ = true;
      released_.Close();
    }
    exit_thread = std::move(exit_thread_);
  }
}  // joined here, with the lock free

void GUI::RequestExit(int code) {
  std::lock_guard g(mu_);
  if (exit_requested_) return;
  exit_requested_ = true;
  // The daemon takes one code and then ends the process; a signal may have been first, so
  // the send gives up when the GUI goes away.
  exit_thread_ = std::jthread([code, released = released_] {
    Select({qm::Send(stop, code), Recv(released, [](auto) {})});
  });
}

std::unique_ptr<GUI> setupGUI(Supervisor& sup, const GUIInputs& parts, const RuntimeOptions& options) {
  auto gui = std::make_unique<GUI>();
  const config::GUIConfiguration guiCfg = parts.cfg->GUI();
  if (!guiCfg.Enabled) return gui;
  if (guiCfg.InsecureAdminAccess) l.Warnln("Insecure admin access is enabled.");

  api::ServiceOptions o;
  o.cert_file = locations["httpsCertFile"];
  o.key_file = locations["httpsKeyFile"];
  o.csrf_file = locations["csrfTokens"];
  o.asset_dir = options.assetDir;
  o.version = Version;
  o.system.version = Version;
  o.system.codename = Codename;
  o.system.long_version = LongVersion;
  o.system.start_time = parts.startTime;
  o.system.no_upgrade = noUpgrade;
  o.system.log = l;
  o.system.gui_errors = parts.guiErrors;
  o.system.system_log = parts.systemLog;
  o.system.event_sub = parts.eventSub;
  o.system.disk_event_sub = parts.diskEventSub;
  if (auto conns = parts.connections) o.system.connections_status = [conns] { return conns->Status(); };
  if (auto mux = parts.discoverer) {
    o.system.discovery_cache = [mux] {
      nlohmann::json byID = nlohmann::json::object();  // keys in byte order
      for (const auto& [id, entry] : mux->Cache()) byID[id.String()] = entry;
      return nlohmann::ordered_json::parse(byID.dump());
    };
    o.system.discovery_child_errors = [mux] { return mux->ChildErrors(); };
  }
  o.system.exit = [g = gui.get()](int code) { g->RequestExit(code); };
  o.system.cpu = api::ProcessCPUSampler();

  std::shared_ptr<api::ModelIntf> model;
  if (parts.model) model = std::make_shared<api::ModelAdapter>(parts.model);
  gui->service = std::make_shared<api::Service>(myID, std::make_shared<api::WrapperConfig>(*parts.cfg),
                                                &events::Default(), model, std::move(o));
  api::RegisterDBRoutes(*gui->service, model);
  api::RegisterStatsRoutes(*gui->service, model);
  api::SvcOptions svcOpts;
  if (auto m = parts.model) {
    svcOpts.report = [cfg = parts.cfg, m] {
      return reportData(*cfg, [m](const std::string& folder) { return m->GlobalSize(folder); });
    };
  }
  api::RegisterSvcRoutes(*gui->service, std::move(svcOpts));
  parts.cfg->Subscribe(gui->service);
  sup.Add(std::make_shared<GUIService>(gui->service));

  const char* restarted = std::getenv("QMRESTART");
  bool monitorRestart = restarted != nullptr && *restarted != '\0';
  if (parts.cfg->Options().StartBrowser && !options.noBrowser && !monitorRestart) {
    gui->service->WaitStarted();
    gui->browser_ = std::jthread([url = guiCfg.URL()] { (void)openURL(url); });
  }
  return gui;
}

}  // namespace qm::cmd
