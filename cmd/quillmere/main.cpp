// The quillmere executable: the entry point, which runs a one-shot command or the daemon, and
// the daemon's start-up and shut-down.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "quillmere.h"
#include "gui.h"
#include "api/cpu.h"
#include "discovery.h"
#include "diagnostics.h"
#include "monitor.h"
#include "upgrade_cmds.h"
#include "usage_report.h"
#include "config/config.h"
#include "connections/service.h"
#include "db/instance.h"
#include "db/set.h"
#include "dialer/addr.h"
#include "dialer/dialer.h"
#include "events/events.h"
#include "model/connection.h"
#include "model/model.h"
#include "nat/connections.h"
#include "nat/nat.h"
#include "protocol/hello.h"
#include "protocol/messages.h"
#include "osutil/net.h"
#include "osutil/osutil.h"
#include "rand/rand.h"
#include "sha256/sha256.h"
#include "symlinks/symlinks.h"
#include "tlsutil/cert.h"
#include "tlsutil/tls.h"
#include "util/crash.h"
#include "util/format.h"
#include "util/supervisor.h"
#include "util/threadset.h"
#include "util/unique_fd.h"

namespace qm::cmd {

namespace {

const auto startTime = std::chrono::system_clock::now();

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Ends the process with the exit code once every task of ours has been joined. Static
// destructors are skipped: the process-wide logger and event bus stay usable to the end.
[[noreturn]] void exitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// Closed once the main thread has taken its exit code, so that later senders give up instead
// of waiting for a receiver that never comes.
Chan<std::monostate> stopTaken;

// The daemon's plain tasks outside the supervisor tree (signal watchers, standby monitor,
// pings). Each gets a stop token; the daemon asks them to end and joins them before it exits.
class Tasks {
 public:
  void Go(std::function<void(std::stop_token)> fn) {
    threads_.Go([fn = std::move(fn), token = stop_.get_token()] { fn(token); });
  }
  void StopAndJoin() {
    stop_.request_stop();
    threads_.JoinAll();
  }

 private:
  std::stop_source stop_;
  ThreadSet threads_;
};

// Sleeps for d; false when the task was asked to end first.
bool sleepFor(const std::stop_token& token, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

// Waits for the first of the signals (blocked in every thread since main) and sends code on
// the stop channel. Later signals of the same kind stay pending and do nothing.
void watchSignals(std::initializer_list<int> signals, int code, const std::stop_token& token) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  util::UniqueFd sfd(::signalfd(-1, &set, SFD_CLOEXEC));
  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!sfd || !wake) l.Fatalln("Setting up signal handling:", std::strerror(errno));
  std::stop_callback onStop(token, [&] {
    uint64_t one = 1;
    (void)!::write(wake.Get(), &one, sizeof one);
  });
  pollfd fds[2] = {{sfd.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (fds[0].revents != 0 && ::read(sfd.Get(), &info, sizeof info) == sizeof info) break;
  }
  sendStop(code);
}

// Two watchers: hang-up asks for a restart, interrupt and terminate for a normal end.
void setupSignalHandling(Tasks& tasks) {
  tasks.Go([](std::stop_token t) { watchSignals({SIGHUP}, 3, t); });
  tasks.Go([](std::stop_token t) { watchSignals({SIGINT, SIGTERM}, 0, t); });
}

// Watches the wall clock: a sleep that took far longer than asked means the machine was
// suspended, and the network it knew may be gone.
void standbyMonitor(const std::stop_token& token) {
  using namespace std::chrono;
  const auto restartDelay = minutes(1);
  for (;;) {
    auto before = system_clock::now();
    if (!sleepFor(token, seconds(10))) return;
    if (system_clock::now() - before > seconds(120)) {
      l.Infof("Paused state detected, possibly woke up from standby. Restarting in %v.",
              std::string("1m0s"));
      if (!sleepFor(token, restartDelay)) return;
      restart();
      return;
    }
  }
}

void generatePingEvents(const std::stop_token& token) {
  while (sleepFor(token, std::chrono::minutes(1))) events::Default().Log(events::Ping);
}

// The run time takes its processor count from QMMAXPROCS: a positive number limits the
// daemon to that many of the processors it may run on; otherwise it uses all of them. Applied
// to every thread there is, and inherited by every thread made later.
void limitProcessors() {
  const char* env = std::getenv("QMMAXPROCS");
  if (env == nullptr || *env == '\0') return;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(env, &end, 10);
  if (errno != 0 || *end != '\0' || n <= 0) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) <= n) return;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; cpu++) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &limited), kept++;
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    pid_t tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
    (void)::sched_setaffinity(tid, sizeof limited, &limited);
  }
}

std::string myDeviceName(const config::Wrapper& cfg) {
  if (auto dev = cfg.Device(myID); dev && !dev->Name.empty()) return dev->Name;
  return hostName();
}

// The connection service's record of an admitted connection, as the folder model keeps it.
class AdmittedConnection final : public model::ConnectionRecord {
 public:
  explicit AdmittedConnection(std::shared_ptr<connections::Connection> conn)
      : conn_(std::move(conn)) {}
  Error SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
    conn_->TLS().SetWriteDeadline(deadline);
    return {};
  }
  Error Close() override { return conn_->Close(); }
  std::shared_ptr<protocol::Connection> Protocol() const override { return conn_->ProtocolPtr(); }
  std::string Type() const override { return conn_->Type(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string String() const override { return conn_->String(); }

 private:
  std::shared_ptr<connections::Connection> conn_;
};

// Joins the folder model to the connection service: admission questions, admitted
// connections and the messages that arrive on them.
class ModelBridge final : public connections::Model {
 public:
  explicit ModelBridge(std::shared_ptr<model::Model> m) : m_(std::move(m)) {}
  void AddConnection(std::shared_ptr<connections::Connection> conn,
                     protocol::HelloResult hello) override {
    m_->AddConnection(std::make_shared<AdmittedConnection>(std::move(conn)), std::move(hello));
  }
  bool ConnectedTo(const protocol::DeviceID& device) override { return m_->ConnectedTo(device); }
  std::unique_ptr<protocol::HelloIntf> GetHello(const protocol::DeviceID& device) override {
    return m_->GetHello(device);
  }
  bool IsPaused(const protocol::DeviceID& device) override { return m_->IsPaused(device); }
  Error OnHello(const protocol::DeviceID& device, const std::string& address,
                const protocol::HelloResult& hello) override {
    return m_->OnHello(device, address, hello);
  }
  void Closed(protocol::Connection& conn, Error err) override { m_->Closed(conn, std::move(err)); }
  void ClusterConfig(protocol::DeviceID device, protocol::ClusterConfig cc) override {
    m_->ClusterConfig(device, cc);
  }
  void ClusterConfigOn(protocol::Connection& conn, protocol::ClusterConfig cc) override {
    m_->ClusterConfig(conn, cc);
  }
  void DownloadProgress(protocol::DeviceID device, std::string folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    m_->DownloadProgress(device, folder, updates);
  }
  void Index(protocol::DeviceID device, std::string folder,
             std::vector<protocol::FileInfo> files) override {
    m_->Index(device, folder, std::move(files));
  }
  void IndexUpdate(protocol::DeviceID device, std::string folder,
                   std::vector<protocol::FileInfo> files) override {
    m_->IndexUpdate(device, folder, std::move(files));
  }
  Error Request(protocol::DeviceID device, std::string folder, std::string name, int64_t offset,
                std::span<const uint8_t> hash, bool fromTemporary,
                std::span<uint8_t> buf) override {
    return m_->Request(device, std::move(folder), std::move(name), offset, hash, fromTemporary,
                       buf);
  }

 private:
  std::shared_ptr<model::Model> m_;
};

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

tlsutil::Certificate loadOrCreateCertificate() {
  const std::string certFile = locations["certFile"], keyFile = locations["keyFile"];
  const bool haveCert = fileExists(certFile), haveKey = fileExists(keyFile);
  if (haveCert && !haveKey) {
    // The key is written before the certificate, so this is no crash of ours: the key was
    // lost. A new identity is a new device ID, which the user must choose.
    l.Fatalf(
        "Loading device certificate: the key file %s is missing; remove the certificate %s "
        "to make a new identity (a new device ID)",
        keyFile, certFile);
  }
  if (!haveCert) {
    // A key without its certificate is a first start that ended before the certificate was
    // written: no peer has ever seen this identity.
    if (haveKey) l.Infof("Key %s has no certificate (an unfinished first start)", keyFile);
    l.Infof("Generating ECDSA key and certificate for %s...", std::string("quillmere"));
    auto cert = tlsutil::NewCertificate(certFile, keyFile, "quillmere", 0);
    if (!cert) l.Fatalln(cert.error().message());
    return *cert;
  }
  // A present identity that does not load is kept as it is: replacing it would give this
  // device a new ID that none of its peers know.
  auto cert = tlsutil::LoadX509KeyPair(certFile, keyFile);
  if (!cert) {
    std::string msg = cert.error().message();
    if (msg.find(certFile) == std::string::npos && msg.find(keyFile) == std::string::npos)
      msg = Sprintf("%s, %s: %s", certFile, keyFile, msg);
    l.Fatalln("Loading device certificate:", msg);
  }
  return *cert;
}

std::vector<dialer::IPNet> localNetworks(const config::OptionsConfiguration& opts) {
  std::vector<dialer::IPNet> lans;
  if ((opts.MaxSendKbps <= 0 && opts.MaxRecvKbps <= 0) || opts.LimitBandwidthInLan) return lans;
  if (auto found = osutil::GetLans()) lans = *found;
  for (const auto& net : opts.AlwaysLocalNets) {
    auto parsed = dialer::ParseCIDR(net);
    if (!parsed) {
      l.Infoln("Network", net, "is malformed:", parsed.error().message());
      continue;
    }
    lans.push_back(*parsed);
  }
  std::string joined;
  for (const auto& n : lans) joined += (joined.empty() ? "" : ", ") + n.String();
  l.Infoln("Local networks:", joined);
  return lans;
}

void startDeadlockDetector(model::Model& m) {
  const char* env = std::getenv("QMDEADLOCKTIMEOUT");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(env, &end, 10);
    if (errno == 0 && *end == '\0') m.StartDeadlockDetector(std::chrono::seconds(n));
    return;
  }
  if (!IsRelease || IsBeta) m.StartDeadlockDetector(std::chrono::minutes(20));
}

void usageReportConsent(config::Wrapper& cfg, config::OptionsConfiguration opts) {
  constexpr int kUsageReportVersion = 2;
  if (opts.URAccepted > 0 && opts.URAccepted < kUsageReportVersion) {
    l.Infoln("Anonymous usage report has changed; revoking acceptance");
    opts.URAccepted = 0;
    opts.URUniqueID.clear();
    (void)cfg.SetOptions(opts);
  }
  if (opts.URAccepted >= kUsageReportVersion && opts.URUniqueID.empty()) {
    opts.URUniqueID = rand::String(8);
    (void)cfg.SetOptions(opts);
    (void)cfg.Save();
  }
}

}  // namespace

void sendStop(int code) {
  Select({Send(stop, code), Recv(stopTaken, [](std::optional<std::monostate>) {})});
}

void restart() {
  l.Infoln("Restarting");
  sendStop(3);
}

void shutdown() {
  l.Infoln("Shutting down");
  sendStop(0);
}

void quillmereMain(const RuntimeOptions& options) {
  // 6 comes first: every thread started from here on inherits the processor limit.
  limitProcessors();
  Tasks tasks;

  // 1-2: signals, the root supervisor, the start prefix.
  setupSignalHandling(tasks);
  SupervisorSpec settings;
  settings.log = [](const std::string& line) { l.Debugln(line); };
  auto mainSup = std::make_shared<Supervisor>("main", settings);
  mainSup->ServeBackground();
  l.SetPrefix("[start] ");

  // 3
  if (options.auditEnabled) startAuditing(*mainSup);
  if (options.verbose) mainSup->Add(std::make_shared<verboseService>());

  // 4-5: what the GUI reads.
  auto guiErrors = logger::NewRecorder(l, logger::LevelWarn, 5, 0);
  auto systemLog = logger::NewRecorder(l, logger::LevelDebug, 250, 10);
  auto eventSub = events::NewBufferedSubscription(
      events::Default().Subscribe(static_cast<events::EventType>(0x1FFFDFF)), 1000);
  auto diskEventSub = events::NewBufferedSubscription(
      events::Default().Subscribe(events::LocalChangeDetected), 1000);

  // 7-8: the device identity.
  tlsutil::Certificate cert = loadOrCreateCertificate();
  myID = protocol::NewDeviceID(cert.Leaf());
  l.SetPrefix("[" + myID.String().substr(0, 5) + "] ");
  l.Infoln(LongVersion);
  l.Infoln("My ID:", myID.String());

  // 9
  sha256::SelectAlgo();
  sha256::Report();
  dialer::Init();
  events::Default().Log(events::Starting,
                        events::Data{{"home", baseDirs["config"]}, {"myID", myID.String()}});

  // 10
  auto cfg = loadOrCreateConfig();
  if (auto err = checkShortIDs(*cfg)) {
    l.Fatalln(
        "Short device IDs are in conflict. Unlucky!\n  Regenerate the device ID of one of the "
        "following:\n  ",
        err.message());
  }

  // 11
  if (!options.profiler.empty()) startProfiler(options.profiler);

  // 12
  auto tlsCfg = tlsutil::NewConfig(tlsutil::DeviceSettings(cert));
  if (!tlsCfg) l.Fatalln(tlsCfg.error().message());

  // 13
  const config::OptionsConfiguration opts = cfg->Options();
  if (!opts.SymlinksEnabled) symlinks::DisableSupport();
  std::vector<dialer::IPNet> lans = localNetworks(opts);

  // 14-16: the index database.
  auto ldb = db::Open(locations["database"]);
  if (!ldb) {
    l.Fatalln("Cannot open database:", ldb.error().message(),
              "- Is another copy of Quillmere already running?");
  }
  std::shared_ptr<db::Instance> database = *ldb;
  if (auto stored = database->ListFolders()) {
    auto folders = cfg->Folders();
    for (const auto& folder : *stored) {
      if (folders->contains(folder)) continue;
      l.Infof("Cleaning data for dropped folder %q", folder);
      (void)db::DropFolder(database, folder);
    }
  }
  if (cfg->RawCopy().OriginalVersion == 15) (void)database->DropDeltaIndexIDs();

  // 17-20: the folder model.
  std::vector<std::string> protectedFiles = {locations["database"], locations["config"],
                                             locations["certFile"], locations["keyFile"]};
  auto m = model::NewModel(cfg, myID, myDeviceName(*cfg), "quillmere", Version, database,
                           protectedFiles);
  startDeadlockDetector(*m);
  if (options.paused) {
    for (const auto& [id, _] : *cfg->Devices()) m->PauseDevice(id);
  }
  for (const auto& [id, folder] : *cfg->Folders()) {
    m->AddFolder(folder);
    m->StartFolder(id);
  }
  mainSup->Add(m);

  // 21: the discovery cache; the connection service with real port mapping.
  auto discoverer = startDiscoveryCache(*mainSup);
  connections::ServiceOptions connOpts;
  connOpts.nat = nat::ForConnections(nat::NewService(myID, cfg));
  auto connSvc = connections::NewService(cfg, myID, std::make_shared<ModelBridge>(m), *tlsCfg, discoveryFinder(discoverer),
                                         "bep/1.0", "quillmere", lans, std::move(connOpts));
  mainSup->Add(connSvc);

  // 22-23: the global and local discovery clients.
  addDiscoveryFinders(*discoverer, *cfg, cert, myID, connSvc);

  // 24
  auto gui = setupGUI(*mainSup, {cfg, m, eventSub, diskEventSub, connSvc, discoverer, guiErrors, systemLog, startTime},
                      options);

  // 25
  if (options.cpuProfile) startCPUProfile();

  // 26
  for (const auto& [id, dev] : *cfg->Devices()) {
    if (dev.Name.empty()) continue;
    std::string addrs = "[";
    for (size_t i = 0; i < dev.Addresses.size(); i++)
      addrs += (i ? " " : "") + dev.Addresses[i];
    addrs += "]";
    l.Infof("Device %s is %q at %v", id.String(), dev.Name, addrs);
  }

  // 27-30
  usageReportConsent(*cfg, opts);
  auto usageReporting = newUsageReportingManager(
      cfg, [m](const std::string& folder) { return m->GlobalSize(folder); });
  if (opts.RestartOnWakeup) tasks.Go(standbyMonitor);
  auto autoUpgrader = startAutoUpgrade(cfg, opts);

  // 31
  events::Default().Log(events::StartupComplete, events::Data{{"myID", myID.String()}});
  tasks.Go(generatePingEvents);
  cleanConfigDirectory();

  // 32
  int code = stop.Recv().value_or(1);
  stopTaken.Close();
  // Every service ends before the process does, so none is cut off in the middle of its work.
  mainSup->Stop();
  mainSup->WaitBackground();
  // A connection taken while the services stopped is closed too, and the tasks that end
  // connections are joined.
  m->closeConnections();
  gui->EndExitRequests();  // its service has ended
  l.Infoln("Exiting");
  stopCPUProfile();
  tasks.StopAndJoin();
  autoUpgrader.reset();  // its loop ends on the closed channel and is joined
  connSvc.reset();
  m.reset();
  cfg->Stop();
  database.reset();
  exitProcess(code);
}

}  // namespace qm::cmd

int main(int argc, char** argv) {
  using namespace qm::cmd;
  // Block the stop signals before any thread exists, so every thread inherits the mask and
  // only the signal thread ever takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  qm::InstallCrashHandler();
  // For every role, once the signal mask is set so its thread inherits it.
  qm::api::StartCPUSampler(l);
  startProfileSavers();

  noUpgrade = envSet("QMNOUPGRADE");
  noDefaultFolder = envSet("QMNODEFAULTFOLDER");
  initBaseDirs();
  initVersions();

  RuntimeOptions options = parseCommandLineOptions(argc, argv);
  l.SetFlags(options.logFlags);
  if (!options.guiAddress.empty()) ::setenv("QMGUIADDRESS", options.guiAddress.c_str(), 1);
  if (!options.guiAPIKey.empty()) ::setenv("QMGUIAPIKEY", options.guiAPIKey.c_str(), 1);
  if (options.hideConsole) qm::osutil::HideConsole();
  if (!options.confDir.empty()) baseDirs["config"] = options.confDir;
  if (auto err = expandLocations()) l.Fatalln(err.message());
  if (options.logFile.empty()) options.logFile = locations["logFile"];
  if (options.assetDir.empty()) options.assetDir = locations["GUIAssets"];

  if (options.showVersion) {
    std::printf("%s\n", LongVersion.c_str());
    return 0;
  }
  if (options.showPaths) {
    showPaths();
    return 0;
  }
  if (options.browserOnly) {
    openGUI();
    return 0;
  }
  if (!options.generateDir.empty()) {
    generate(options.generateDir);
    return 0;
  }

  ensureDir(baseDirs["config"], 0700);

  if (upgradeRequested(options)) {
    // A one-shot command ends at an interrupt as any command does: only the daemon takes the
    // stop signals on a thread of its own.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // The database a -upgrade opened stays held until the process is gone.
    exitProcess(runUpgradeCommand(options));
  }
  if (options.reset) {
    if (auto err = resetDB())
      l.Fatalln("Cannot reset database:", err.message(),
                "- Is another copy of Quillmere already running?");
    return 0;
  }
  if (!options.noRestart) return monitorMain(options);
  quillmereMain(options);
}
