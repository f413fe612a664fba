// The REST endpoints under "/rest/system/", the event streams under "/rest/events", the
// "/rest/debug/" diagnostics, "/qr/" and "/meta.js": what they read of the rest of the
// program, and their registration on the GUI service's routers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "api/cpu.h"
#include "api/http.h"
#include "api/intf.h"
#include "api/mux.h"
#include "events/events.h"
#include "logger/logger.h"
#include "protocol/deviceid.h"
#include "upgrade/version.h"

namespace qm::api {

// What the process hands the endpoints. Every hook may stay empty; the answer then is what
// a program without that part would give (an empty object, no upgrade, no exit).
struct SystemOptions {
  std::string version = "unknown";
  std::string codename;
  std::string long_version;
  std::chrono::system_clock::time_point start_time = std::chrono::system_clock::now();
  bool no_upgrade = false;  // QMNOUPGRADE was set

  // The "main" facility: posted errors, debug switches and handler warnings are logged here,
  // and its base logger's facilities are the ones the debug switches list.
  logger::Logger log = logger::DefaultLogger();
  std::shared_ptr<logger::Recorder> gui_errors;  // the newest warnings
  std::shared_ptr<logger::Recorder> system_log;  // every level

  std::shared_ptr<events::BufferedSubscription> event_sub;       // all types but LocalChangeDetected
  std::shared_ptr<events::BufferedSubscription> disk_event_sub;  // LocalChangeDetected alone

  // The connection service's listener status, keyed by listener address.
  std::function<nlohmann::ordered_json()> connections_status;
  // The discovery cache: its entries keyed by device ID ({"addresses": [...]}), and the
  // error (or none) of each finder. Empty while discovery is not set up.
  std::function<nlohmann::ordered_json()> discovery_cache;
  std::function<std::map<std::string, Error>()> discovery_child_errors;

  // The upgrade engine; empty means the process's own upgrader. The token fires when the
  // client hangs up or the GUI stops, and ends the calls' requests to the release server.
  std::function<Result<upgrade::Release>(const std::string& url, const std::string& current,
                                         std::stop_token stop)>
      latest_release;
  std::function<Error(const upgrade::Release&, std::stop_token stop)> upgrade_to;

  // Sends an exit code on the process's stop channel (0 shut down, 3 restart, 4 upgraded).
  // It is called after the answer went out and may block until the process takes the code.
  std::function<void(int code)> exit;

  // The CPU sampler behind "cpuPercent"; null reads as 0.
  const CPUSampler* cpu = nullptr;
  // The processors cpuPercent is divided by; 0 means NumCPU().
  int num_cpu = 0;
};

// The handlers; one set per GUI service, sharing its configuration and model.
class SystemHandlers {
 public:
  SystemHandlers(protocol::DeviceID id, std::shared_ptr<ConfigIntf> cfg,
                 std::shared_ptr<ModelIntf> model, SystemOptions opts);

  // Registers every route of these handlers: get and post are the routers under "/rest/",
  // debug the "/rest/debug/" router and outer the router beside "/rest/".
  void Register(Mux& get, Mux& post, Mux& debug, Mux& outer);

  // Called by the event stream before it waits, so the folder summaries are kept fresh
  // while someone follows the events.
  void SetEventRequestHook(std::function<void()> hook);

  // The handlers one by one (tests call some directly).
  void getSystemVersion(Request& r, Response& w);
  void getSystemStatus(Request& r, Response& w);
  void getSystemConfig(Request& r, Response& w);
  void postSystemConfig(Request& r, Response& w);
  void getSystemConfigInsync(Request& r, Response& w);
  void getSystemConnections(Request& r, Response& w);
  void getSystemDiscovery(Request& r, Response& w);
  void getSystemError(Request& r, Response& w);
  void postSystemError(Request& r, Response& w);
  void postSystemErrorClear(Request& r, Response& w);
  void getSystemLog(Request& r, Response& w);
  void getSystemLogTxt(Request& r, Response& w);
  void getSystemDebug(Request& r, Response& w);
  void postSystemDebug(Request& r, Response& w);
  void getSystemUpgrade(Request& r, Response& w);
  void postSystemUpgrade(Request& r, Response& w);
  void postSystemPause(Request& r, Response& w);
  void postSystemResume(Request& r, Response& w);
  void postSystemReset(Request& r, Response& w);
  void postSystemRestart(Request& r, Response& w);
  void postSystemShutdown(Request& r, Response& w);
  void getSystemBrowse(Request& r, Response& w);

  void getIndexEvents(Request& r, Response& w);
  void getDiskEvents(Request& r, Response& w);

  void getPeerCompletion(Request& r, Response& w);
  void getSystemHTTPMetrics(Request& r, Response& w);
  void getCPUProf(Request& r, Response& w);
  void getHeapProf(Request& r, Response& w);

  void getQR(Request& r, Response& w);
  void getJSMetadata(Request& r, Response& w);

 private:
  void getEvents(Request& r, Response& w, events::BufferedSubscription* sub);
  Result<upgrade::Release> latestRelease(const std::string& url, std::stop_token stop);
  void exit(int code);

  protocol::DeviceID id_;
  std::shared_ptr<ConfigIntf> cfg_;
  std::shared_ptr<ModelIntf> model_;
  SystemOptions opts_;
  std::mutex system_config_mut_;  // one configuration replacement at a time
  std::mutex hook_mu_;
  std::function<void()> event_request_hook_;
};

// --- Helpers shared by the handlers, exposed for their tests.

// An RFC 3339 time with a zone ("2024-01-02T03:04:05.5+01:00"); nullopt when it does not parse.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);
// A duration text: decimal numbers (fractions allowed) each followed by a unit of "ns", "us",
// "µs", "ms", "s", "m" or "h", combined ("1m30s"), optionally signed; nullopt otherwise.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// The text of an "ok" answer: {"ok": "<text JSON-escaped>"} and a line feed.
std::string OKAnswer(std::string_view text);
// text with every control character replaced by a blank and invalid UTF-8 by U+FFFD.
std::string SanitizeText(std::string_view text);
// The subdirectories whose paths begin with prefix, each ending in "/", in byte order; the
// text of prefix is taken literally (no pattern characters).
std::vector<std::string> BrowseDirectories(const std::string& prefix);

// A PNG of text as a QR code (level M, 8 pixels per module, a quiet zone of 4 modules);
// nullopt when the text cannot be encoded.
std::optional<std::string> QRCodePNG(std::string_view text);

}  // namespace qm::api
