/*
 * Assembles the GUI and REST handlers and runs them on a listener that is replaced whenever a GUI
 * setting changes. The constructor and the Handle methods fill the route tables; each Serve call
 * wraps them in a fresh middleware chain, accepts on a second thread and sleeps on cv_ until a
 * stop, a change or a server error ends the run. CommitConfiguration, called from another thread,
 * draws a numbered ticket and blocks until a run has taken it, so the caller must keep calling
 * Serve until it returns ErrStopped. The flags, counters and route tables shared by these threads
 * are guarded by mu_.
 */
#include "api/service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "api/log.h"
#include "api/middleware.h"
#include "api/summary.h"
#include "tlsutil/cert.h"

namespace qm::api {

const Error ErrStopped = Error("stopped");

namespace {

// The GUI's URL with the port that the listener got in place of the configured one, which
// may have been 0.
std::string urlWithPortOf(const std::string& url, const std::string& listen_addr) {
  size_t colon = listen_addr.rfind(':');
  size_t host_start = url.find("://");
  if (colon == std::string::npos || host_start == std::string::npos) return url;
  host_start += 3;
  size_t host_end = url.find('/', host_start);
  if (host_end == std::string::npos) host_end = url.size();
  size_t port_colon = url.rfind(':', host_end);
  if (port_colon == std::string::npos || port_colon < host_start ||
      url.find(']', port_colon) < host_end)
    return url;
  return url.substr(0, port_colon) + listen_addr.substr(colon) + url.substr(host_end);
}

Handler notImplemented() {
  return [](Request&, Response& w) { PlainError(w, 501, "Not Implemented"); };
}

// Paths listed here answer 501 until a real handler is registered for them, while a path in no
// table gets 404.
const char* const kGetRoutes[] = {
    "/rest/db/completion",      "/rest/db/file",          "/rest/db/ignores",
    "/rest/db/need",            "/rest/db/status",        "/rest/db/browse",
    "/rest/events",             "/rest/events/disk",      "/rest/stats/device",
    "/rest/stats/folder",       "/rest/svc/deviceid",     "/rest/svc/lang",
    "/rest/svc/report",         "/rest/svc/random/string", "/rest/system/browse",
    "/rest/system/config",      "/rest/system/config/insync", "/rest/system/connections",
    "/rest/system/discovery",   "/rest/system/error",     "/rest/system/status",
    "/rest/system/upgrade",     "/rest/system/version",   "/rest/system/debug",
    "/rest/system/log",         "/rest/system/log.txt",
};
const char* const kPostRoutes[] = {
    "/rest/db/prio",        "/rest/db/ignores",         "/rest/db/override",
    "/rest/db/scan",        "/rest/system/config",      "/rest/system/error",
    "/rest/system/error/clear", "/rest/system/reset",   "/rest/system/restart",
    "/rest/system/shutdown", "/rest/system/upgrade",    "/rest/system/pause",
    "/rest/system/resume",  "/rest/system/debug",
};
const char* const kDebugRoutes[] = {
    "/rest/debug/peerCompletion", "/rest/debug/httpmetrics", "/rest/debug/cpuprof", "/rest/debug/heapprof",
};

void restPing(Request&, Response& w) { SendJSON(w, {{"ping", "pong"}}); }

std::string hostName() {
  // The buffer is zeroed and its last byte withheld from gethostname, so the result is terminated
  // even if a long name is cut off.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "quillmere";
  return buf;
}

// The suites of the GUI listener in order of preference (TLS 1.2; 1.3 keeps its defaults).
const std::vector<std::string> kGUISuites = {
    "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA",
    "ECDHE-ECDSA-AES128-SHA",      "ECDHE-RSA-AES256-SHA",          "ECDHE-ECDSA-AES256-SHA",
    "AES128-SHA",                  "AES256-SHA",                    "ECDHE-RSA-DES-CBC3-SHA",
    "DES-CBC3-SHA",
};

}  // namespace

std::string DefaultAssetDir(const std::string& config_dir) {
  if (const char* env = std::getenv("QMGUIASSETS")) return env;
  return config_dir + "/gui";
}

Service::Service(protocol::DeviceID id, std::shared_ptr<ConfigIntf> cfg, events::Logger* bus,
                 std::shared_ptr<ModelIntf> model, ServiceOptions opts)
    : id_(id), cfg_(std::move(cfg)), bus_(bus ? bus : &events::Default()), model_(std::move(model)),
      opts_(std::move(opts)) {
  std::string theme = cfg_->GUI().Theme;
  if (theme.empty()) theme = "default";
  if (opts_.assets.empty()) {
    statics_ = std::make_unique<StaticsServer>(theme, opts_.asset_dir);
  } else {
    statics_ = std::make_unique<StaticsServer>(theme, opts_.asset_dir, std::move(opts_.assets));
  }
  // The placeholders go in before system_->Register, because a later registration of the same path
  // takes over from the earlier one.
  for (auto p : kGetRoutes) get_.Handle(p, notImplemented());
  get_.Handle("/rest/system/ping", restPing);
  for (auto p : kPostRoutes) post_.Handle(p, notImplemented());
  post_.Handle("/rest/system/ping", restPing);
  for (auto p : kDebugRoutes) debug_.Handle(p, notImplemented());
  outer_.Handle("/qr/", notImplemented());
  outer_.Handle("/meta.js", notImplemented());
  // Has to happen before SystemHandlers is built from opts_.system, or the system handlers would
  // go on reporting "unknown".
  if (opts_.system.version == "unknown") opts_.system.version = opts_.version;
  system_ = std::make_unique<SystemHandlers>(id_, cfg_, model_, opts_.system);
  system_->Register(get_, post_, debug_, outer_);
}

Service::~Service() = default;

void Service::HandleGET(std::string path, Handler h) {
  // The lock keeps a registration from changing a table while outerRouter reads it for a new run.
  std::lock_guard g(mu_);
  get_.Handle(std::move(path), std::move(h));
}
void Service::HandlePOST(std::string path, Handler h) {
  std::lock_guard g(mu_);
  post_.Handle(std::move(path), std::move(h));
}
void Service::HandleDebug(std::string path, Handler h) {
  std::lock_guard g(mu_);
  debug_.Handle(std::move(path), std::move(h));
}
void Service::HandleOuter(std::string pattern, Handler h) {
  std::lock_guard g(mu_);
  outer_.Handle(std::move(pattern), std::move(h));
}

std::string Service::String() const {
  return fmt::format("apiService@{}", static_cast<const void*>(this));
}

std::string Service::ListenAddr() const {
  std::lock_guard g(mu_);
  return listen_addr_;
}

Handler Service::outerRouter() {
  std::lock_guard g(mu_);
  // A copy, so that mounting the debug prefix below does not alter get_ itself, from which the
  // next run starts again. Debug routes hang on the GET router alone: a POST to one gets 404.
  Mux get = get_;
  auto cfg = cfg_;
  Handler debug = debug_.AsHandler();
  get.Handle("/rest/debug/", [cfg, debug](Request& r, Response& w) {
    // Reads the live configuration at each request, not the settings the chain was built with.
    if (!cfg->GUI().Debugging) return PlainError(w, 400, "Debugging disabled");
    debug(r, w);
  });
  Handler gets = get.AsHandler(), posts = post_.AsHandler();
  Handler rest = noCacheMiddleware(metricsMiddleware([gets, posts](Request& r, Response& w) {
    // The method is checked before the path, so a PUT or DELETE to an unknown REST path gets 405
    // and not 404.
    switch (r.msg.method()) {
      case http::verb::get:
        return gets(r, w);
      case http::verb::post:
        return posts(r, w);
      default:
        return PlainError(w, 405, "Method not allowed");
    }
  }));
  Mux outer = outer_;
  outer.Handle("/rest/", rest);
  // A plain pointer is enough because the service owns statics_ and destroys retired_, with its
  // leftover handlers, first.
  StaticsServer* statics = statics_.get();
  outer.Handle("/", [statics](Request& r, Response& w) { statics->ServeHTTP(r, w); });
  return outer.AsHandler();
}

// Each link wraps the ones before it, so the last one added sees a request first. From the outside
// in: debug, remote access, host check, CORS, HTTPS redirect, authentication, identity headers,
// CSRF, router. Moving a line changes which check answers first.
Handler Service::BuildChain(const config::GUIConfiguration& gui) {
  std::string unique = id_.String().substr(0, 5);
  Handler h = outerRouter();
  h = csrfMiddleware(unique, "/rest", gui, opts_.csrf_file, h);
  h = withDetailsMiddleware(id_.String(), opts_.version, h);
  // Any user name or password set means authentication; an empty user name then must match.
  bool creds = !gui.User.empty() || !gui.Password.empty();
  if (creds) h = basicAuthAndSessionMiddleware("sessionid-" + unique, gui, bus_, h);
  // Sits outside authentication, so a plain client is sent to HTTPS before its credentials are
  // looked at.
  if (gui.UseTLS()) h = redirectToHTTPSMiddleware(h);
  // Also outside authentication: a pre-flight request carries no credentials and would otherwise
  // be answered 401.
  h = corsMiddleware(h);
  // Without credentials the host check (against DNS rebinding) runs whatever the address.
  if ((!creds || addressIsLocalhost(gui.Address())) && !gui.InsecureSkipHostCheck) h = localhostMiddleware(h);
  if (!creds && !gui.InsecureAdminAccess) h = remoteAccessMiddleware(h);
  return debugMiddleware(h);
}

Result<std::unique_ptr<tlsutil::Listener>> Service::getListener(const config::GUIConfiguration& gui,
                                                                std::shared_ptr<tlsutil::Config>& tls) {
  // A pair that cannot be loaded, for whatever reason, is replaced by a new one at the same paths.
  // As this runs at the start of each run, deleted files are made again at the next restart.
  auto cert = tlsutil::LoadX509KeyPair(opts_.cert_file, opts_.key_file);
  if (!cert) {
    l().Infoln("Loading HTTPS certificate:", cert.error());
    l().Infoln("Creating new HTTPS certificate");
    cert = tlsutil::NewCertificate(opts_.cert_file, opts_.key_file, hostName(), 2048);
    if (!cert) return Unexpected(cert.error());
  }
  tlsutil::Settings s;
  s.certificates = {*cert};
  s.min_version = TLS1_2_VERSION;
  s.cipher_suites = kGUISuites;
  auto cfg = tlsutil::NewConfig(std::move(s));
  if (!cfg) return Unexpected(cfg.error());
  tls = *cfg;
  return tlsutil::Listen("tcp", gui.Address());
}

Error Service::Serve() {
  config::GUIConfiguration gui = cfg_->GUI();
  {
    std::lock_guard g(mu_);
    // Stop may come between two runs; without this check a listener would be opened once more.
    if (stopped_) return ErrStopped;
  }
  std::shared_ptr<tlsutil::Config> tls;
  auto listener = getListener(gui, tls);
  if (!listener) {
    bool again;
    {
      std::lock_guard g(mu_);
      again = started_once_;
    }
    // A failure before the first good start goes to the fatal path; later ones are just logged and
    // returned, so the caller can try again.
    if (again) {
      l().Warnln("Starting API/GUI:", listener.error());
    } else if (opts_.fatal) {
      opts_.fatal(Sprintf("Starting API/GUI: %v", listener.error()));
    } else {
      l().Fatalln("Starting API/GUI:", listener.error());
    }
    return listener.error();
  }
  auto& lis = **listener;
  // Covers credentials changed while no run was active: their old sessions must be gone before
  // this chain answers.
  clearStaleSessions();
  HTTPServerOptions so;
  so.read_timeout = opts_.read_timeout;
  so.shutdown_grace = opts_.restart_grace;
  so.max_conns = opts_.max_connections;
  auto srv = std::make_unique<HTTPServer>(BuildChain(gui), tls, so);

  // This run's folder summaries, kept fresh while someone follows the event stream.
  std::shared_ptr<FolderSummaryService> fss;
  std::jthread fss_thread;
  if (model_) {
    FolderSummaryOptions fo;
    fo.bus = bus_;
    fss = std::make_shared<FolderSummaryService>(cfg_, model_, id_, fo);
    system_->SetEventRequestHook([fss] { fss->GotEventRequest(); });
    fss_thread = std::jthread([fss] { fss->Serve(); });
  }

  l().Infoln("GUI and API listening on", lis.Addr());
  l().Infoln("Access the GUI via the following URL:", urlWithPortOf(gui.URL(), lis.Addr()));

  Error serve_err;
  {
    std::lock_guard g(mu_);
    started_once_ = true;
    listen_addr_ = lis.Addr();
    // Left over from a run that ended in a server error, this flag would end the new run at once.
    server_failed_ = false;
    serving_ = true;
  }
  cv_.notify_all();
  std::thread accept([&] {
    Error err = srv->Serve(lis);
    std::lock_guard g(mu_);
    // Written under mu_ before server_failed_ is raised, so the waiting thread sees the error
    // whenever it sees the flag.
    serve_err = err;
    server_failed_ = true;
    cv_.notify_all();
  });

  Error result;
  {
    std::unique_lock g(mu_);
    // Comparing counters instead of testing a flag means a change committed before this run began
    // is noticed too; the run then ends straight away.
    cv_.wait(g, [&] { return stopped_ || change_requests_ > changes_taken_ || server_failed_; });
    if (stopped_) {
      l().Debugln("shutting down (stop)");
      result = ErrStopped;
    } else if (change_requests_ > changes_taken_) {
      // One ticket per run. With 3 requests and 1 taken, this run makes it 2 and releases the
      // second commit; the third waits for the next run.
      changes_taken_++;
      l().Debugln("restarting (config changed)");
    } else {
      l().Warnln("GUI/API:", serve_err, "(restarting)");
    }
    serving_ = false;
    listen_addr_.clear();
  }
  // Releases the commit whose ticket was taken before the old server is shut down, so a commit
  // does not wait out the grace time.
  cv_.notify_all();
  if (fss) {
    // The hook is removed before the summary service stops, so that new event requests no longer
    // reach it.
    system_->SetEventRequestHook({});
    fss->Stop();
    fss_thread.join();
  }
  (void)lis.Close();
  srv->Shutdown();
  // The accept thread uses srv, lis and serve_err, all owned by this call, so it must have ended
  // before they are moved or go out of scope.
  accept.join();
  // No request of the old chain is answered any more, so no login checked against the old
  // credentials can still hand out a session.
  clearStaleSessions();
  retire(std::move(srv));
  return result;
}

void Service::clearStaleSessions() {
  {
    std::lock_guard g(mu_);
    if (!sessions_stale_) return;
    // The flag is taken under the lock and the sessions are cleared after it is released, so mu_
    // is not held during the call into the session store.
    sessions_stale_ = false;
  }
  Sessions::Default().Clear();
}

void Service::retire(std::unique_ptr<HTTPServer> srv) {
  std::vector<std::unique_ptr<HTTPServer>> ended;
  {
    std::lock_guard g(mu_);
    // Added before the sweep, so a server with no connections left is dropped in this same call.
    // Others stay until a later retire or the service's end.
    retired_.push_back(std::move(srv));
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->Running() == 0) {
        ended.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
}  // the ended servers' threads are joined here, without the lock

void Service::Stop() {
  {
    std::lock_guard g(mu_);
    // Never reset: it ends the current run, makes later Serve calls return at once and releases
    // waiting commits.
    stopped_ = true;
  }
  cv_.notify_all();
}

void Service::WaitStarted() {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return started_once_ || stopped_; });
}

// Blocks until a run takes the change or Stop is called, so it must not be called on the thread
// that runs Serve.
bool Service::CommitConfiguration(const config::Configuration& from, const config::Configuration& to) {
  if (from.GUI == to.GUI) return true;
  if (from.GUI.Theme != to.GUI.Theme) statics_->setTheme(to.GUI.Theme.empty() ? "default" : to.GUI.Theme);
  {
    std::unique_lock g(mu_);
    // Sessions opened under the old credentials must not outlive them.
    if (from.GUI.User != to.GUI.User || from.GUI.Password != to.GUI.Password) {
      // Set under the same lock as the ticket, so the run that takes the ticket finds the flag
      // when it clears sessions during its teardown.
      sessions_stale_ = true;
    }
    // If 4 changes were requested so far, this one gets ticket 5 and waits until changes_taken_
    // reaches 5; earlier tickets do not release it.
    uint64_t ticket = ++change_requests_;
    cv_.notify_all();
    cv_.wait(g, [&] { return changes_taken_ >= ticket || stopped_; });
  }
  // Switching the GUI on or off takes a restart of the program.
  return from.GUI.Enabled == to.GUI.Enabled;
}

// The old configuration is ignored, so an unusable address is refused even when it was already the
// configured one.
Error Service::VerifyConfiguration(const config::Configuration&, const config::Configuration& to) {
  // The listener's own parser decides, so that no address it would refuse can be saved and
  // take the GUI down at its next start.
  return tlsutil::CheckListenAddress("tcp", to.GUI.Address());
}

}  // namespace qm::api
