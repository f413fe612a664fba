// The GUI and REST API service: the listener, the route table, the middleware chain and the
// static files; restarted whenever a GUI setting changes.
//
//   auto svc = std::make_shared<api::Service>(cfg, &events::Default(), model, opts);
//   cfg->Subscribe(svc);
//   std::thread t([&] { while (!svc->Serve().Is(api::ErrStopped)) {} });
//   svc->WaitStarted();
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/intf.h"
#include "api/mux.h"
#include "api/server.h"
#include "api/statics.h"
#include "api/system.h"
#include "events/events.h"
#include "protocol/deviceid.h"

namespace qm::api {

extern const Error ErrStopped;  // "stopped": Serve returned because of Stop

// The override directory of web assets: QMGUIASSETS when set, else "gui" in config_dir.
std::string DefaultAssetDir(const std::string& config_dir);

struct ServiceOptions {
  std::string cert_file;  // https-cert.pem
  std::string key_file;   // https-key.pem
  std::string csrf_file;  // csrftokens.txt
  std::string asset_dir;  // the override directory of web assets, empty for none
  std::string version = "unknown";
  std::chrono::milliseconds read_timeout{10000};
  // How long a restart lets busy connections finish before it closes them.
  std::chrono::milliseconds restart_grace{10000};
  // Connections served at once.
  size_t max_connections = 256;
  // The embedded assets; empty takes auto_::Assets().
  std::map<std::string, std::string> assets;
  // Called with the message of a first-start listen failure; by default logs it as fatal.
  std::function<void(const std::string&)> fatal;
  // What the system, event, debug, "/qr/" and "/meta.js" handlers read.
  SystemOptions system;
};

class Service final : public config::Committer, public std::enable_shared_from_this<Service> {
 public:
  Service(protocol::DeviceID id, std::shared_ptr<ConfigIntf> cfg, events::Logger* bus,
          std::shared_ptr<ModelIntf> model, ServiceOptions opts);
  ~Service() override;

  // One run: listens, serves until stopped, a GUI change or a server error. A nil error for
  // a restart, ErrStopped after Stop, the listen error otherwise.
  Error Serve();
  // Ends the current run and every later one. Call at most once.
  void Stop();
  // Blocks until a listener was up once (or Stop).
  void WaitStarted();
  // The address the current run listens on ("127.0.0.1:8384"), empty between runs.
  std::string ListenAddr() const;

  // Registration of REST handlers: the GET and POST routers under "/rest/". Routes registered
  // before a run are part of it.
  void HandleGET(std::string path, Handler h);
  void HandlePOST(std::string path, Handler h);
  void HandleDebug(std::string path, Handler h);
  void HandleOuter(std::string pattern, Handler h);  // "/qr/", "/meta.js"

  StaticsServer& Statics() { return *statics_; }
  SystemHandlers& System() { return *system_; }

  // Committer
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override;
  Error VerifyConfiguration(const config::Configuration& from,
                            const config::Configuration& to) override;
  std::string String() const override;

  // The chain of one run around the outer router, for the given GUI settings.
  Handler BuildChain(const config::GUIConfiguration& gui);

 private:
  Result<std::unique_ptr<tlsutil::Listener>> getListener(const config::GUIConfiguration& gui,
                                                         std::shared_ptr<tlsutil::Config>& tls);
  Handler outerRouter();
  void clearStaleSessions();
  void retire(std::unique_ptr<HTTPServer> srv);

  protocol::DeviceID id_;
  std::shared_ptr<ConfigIntf> cfg_;
  events::Logger* bus_;
  std::shared_ptr<ModelIntf> model_;
  ServiceOptions opts_;
  std::unique_ptr<StaticsServer> statics_;
  std::unique_ptr<SystemHandlers> system_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mux get_, post_, debug_, outer_;
  bool stopped_ = false;
  bool started_once_ = false;
  bool serving_ = false;  // a run waits for a change
  bool server_failed_ = false;
  uint64_t change_requests_ = 0;
  uint64_t changes_taken_ = 0;
  std::string listen_addr_;
  bool sessions_stale_ = false;  // credentials changed: clear once the old chain is gone
  // Servers of earlier runs whose handlers outlived the restart's grace time; joined when
  // they end or with the service. Last, so they go before what their handlers use.
  std::vector<std::unique_ptr<HTTPServer>> retired_;
};

}  // namespace qm::api
