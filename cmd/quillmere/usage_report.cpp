/*
 * Builds the usage report as JSON, encodes it and posts it over HTTP on a timer. A configuration
 * commit reaches usageReportingManager, which creates or destroys a supervisor holding one
 * usageReportingService; the service's Serve loop waits on a timer and a stop channel and calls
 * sendUsageReport, which chains reportData, encodeReport and a curl POST. The service holds the
 * configuration weakly and locks it just to read the initial delay and to build a report. mu_
 * guards the stop state, while the atomic stopping_ is read without it from inside a running
 * transfer.
 */
#include "usage_report.h"

#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "quillmere.h"
#include "dialer/curl.h"
#include "rand/rand.h"
#include "sha256/sha256.h"
#include "sync/basic_mutex.h"
#include "upgrade/version.h"
#include "util/format.h"

namespace qm::cmd {

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr size_t kBenchBlock = 102400;

// Concurrent reports share the speed measurement of the one that started it: measuring
// several times at once would only make each figure worse and multiply the cost.
double sharedCpuBench() {
  static sync::BasicMutex mu;
  static std::condition_variable cv;
  static bool running GUARDED_BY(mu) = false;
  static uint64_t finished GUARDED_BY(mu) = 0;
  static double last GUARDED_BY(mu) = 0;

  sync::BasicLock lock(mu);
  if (running) {
    // Wait for the count to move on rather than for running to turn false: with finished at 4 the
    // waiter needs 5, and it still leaves if another caller has started the next measurement in
    // between. last may then already come from that later one.
    uint64_t waitFor = finished + 1;
    lock.Wait(cv, [&]() REQUIRES(mu) { return finished >= waitFor; });
    return last;
  }
  running = true;
  // The benchmark takes about 5 x 125 ms = 625 ms, so it runs unlocked. Otherwise later callers
  // would block on mu and then measure again instead of finding running set and sharing the
  // result.
  lock.Unlock();
  double result = cpuBench(5, std::chrono::milliseconds(125));
  lock.Lock();
  running = false;
  last = result;
  finished++;
  cv.notify_all();
  return result;
}

// Counts settings and fills the caller's totals, maxima and rescan list in the same pass. The
// reference parameters are added to, not reset, so they must come in as zero and empty.
nlohmann::json folderUses(const config::FolderMap& folders, std::vector<int>& rescans,
                          int64_t& totFiles, int64_t& maxFiles, int64_t& totBytes,
                          int64_t& maxBytes, const GlobalSizeFunc& globalSize) {
  nlohmann::json uses = nlohmann::json::object();
  for (const char* key : {"readonly", "ignorePerms", "ignoreDelete", "autoNormalize",
                          "simpleVersioning", "externalVersioning", "staggeredVersioning",
                          "trashcanVersioning"})
    uses[key] = 0;
  for (const auto& [id, folder] : folders) {
    rescans.push_back(folder.RescanIntervalS);
    db::Counts global = globalSize(id);
    totFiles += global.Files;
    maxFiles = std::max(maxFiles, global.Files);
    totBytes += global.Bytes;
    maxBytes = std::max(maxBytes, global.Bytes);
    // value(key, 0) copes with a key that was not seeded above: a versioning type "custom" creates
    // "customVersioning" with 1, and a second such folder makes it 2.
    auto add = [&](const std::string& key) { uses[key] = uses.value(key, 0) + 1; };
    if (folder.Type == config::FolderTypeReadOnly) add("readonly");
    if (folder.IgnorePerms) add("ignorePerms");
    if (folder.IgnoreDelete) add("ignoreDelete");
    if (folder.AutoNormalize) add("autoNormalize");
    if (!folder.Versioning.Type.empty()) add(folder.Versioning.Type + "Versioning");
  }
  return uses;
}

nlohmann::json deviceUses(const config::DeviceMap& devices) {
  nlohmann::json uses = nlohmann::json::object();
  for (const char* key : {"introducer", "customCertName", "compressAlways", "compressMetadata",
                          "compressNever", "dynamicAddr", "staticAddr"})
    uses[key] = 0;
  auto add = [&](const char* key) { uses[key] = uses[key].get<int>() + 1; };
  for (const auto& [id, device] : devices) {
    if (device.Introducer) add("introducer");
    if (!device.CertName.empty() && device.CertName != "quillmere") add("customCertName");
    switch (device.Compression) {
      case protocol::CompressMetadata: add("compressMetadata"); break;
      case protocol::CompressNever: add("compressNever"); break;
      case protocol::CompressAlways: add("compressAlways"); break;
    }
    for (const auto& addr : device.Addresses) add(addr == "dynamic" ? "dynamicAddr" : "staticAddr");
  }
  return uses;
}

nlohmann::json announce(const config::OptionsConfiguration& opts) {
  int dns = 0, other = 0;
  // An unset list counts as empty. Names are compared literally, so "default", "default-v6" and
  // one URL give dns 2 and other 1.
  for (const auto& server : opts.GlobalAnnServers.value_or(std::vector<std::string>{})) {
    if (server == "default" || server == "default-v4" || server == "default-v6") {
      dns++;
    } else {
      other++;
    }
  }
  return {{"globalEnabled", opts.GlobalAnnEnabled},
          {"localEnabled", opts.LocalAnnEnabled},
          {"defaultServersDNS", dns},
          {"defaultServersIP", 0},
          {"otherServers", other}};
}

nlohmann::json relays(const std::vector<std::string>& listen) {
  std::string pool;
  for (const auto& addr : config::DefaultListenAddresses)
    if (addr.starts_with("dynamic+")) pool = addr;
  int defaults = 0, others = 0;
  for (const auto& addr : listen) {
    // The pool is tested first because its address could also start with "dynamic+http" and would
    // then count as another server.
    if (addr == pool) {
      defaults++;
    } else if (addr.starts_with("relay://") || addr.starts_with("dynamic+http")) {
      others++;
    }
  }
  return {{"defaultServers", defaults},
          {"otherServers", others},
          {"enabled", defaults + others > 0}};
}

// Aborts a report being posted once the service is asked to stop.
int postProgress(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

// libcurl passes 1 as the size argument, so n is the number of bytes. Returning all of it says the
// data was taken; a smaller number would fail the transfer.
size_t discardBody(char*, size_t, size_t n, void*) { return n; }

}  // namespace

double cpuBenchOnce(std::chrono::nanoseconds duration) {
  auto hash = sha256::New();
  std::vector<uint8_t> block(kBenchBlock);
  rand::Read(block);
  int64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < duration) {
    hash->Write(block);
    bytes += static_cast<int64_t>(kBenchBlock);
  }
  (void)hash->Sum();
  // The clock is read again because the last block and Sum() run past the limit; dividing by
  // duration would overstate the speed.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds <= 0) return 0;
  // Scaling by 100, cutting and scaling back keeps two decimals: 100 blocks in 0.125 s are
  // 10240000 / 0.125 / 1048576 = 78.125, which becomes 78.12.
  return std::trunc(static_cast<double>(bytes) / seconds / static_cast<double>(kMiB) * 100) / 100;
}

double cpuBench(int runs, std::chrono::nanoseconds duration) {
  double best = 0;
  // The fastest run is the one least disturbed by other load. With runs at 0 or below the loop is
  // skipped and the result is 0.
  for (int i = 0; i < runs; i++) best = std::max(best, cpuBenchOnce(duration));
  return best;
}

Result<int64_t> memorySize() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages < 0 || pageSize < 0) return std::unexpected(Error::FromErrno(errno, "sysconf"));
  return static_cast<int64_t>(pages) * pageSize;
}

uint64_t heapMemoryBytes() {
  // The main arena's break-extended space plus the mapped chunks: what the allocator holds
  // from the system now, after what it gave back.
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd);
}

nlohmann::json reportData(const config::Wrapper& cfg, const GlobalSizeFunc& globalSize) {
  const config::OptionsConfiguration opts = cfg.Options();
  auto folders = cfg.Folders();
  auto devices = cfg.Devices();

  nlohmann::json res = nlohmann::json::object();
  res["urVersion"] = usageReportVersion;
  res["uniqueID"] = opts.URUniqueID;
  res["version"] = Version;
  res["longVersion"] = LongVersion;
  res["platform"] = std::string(upgrade::OSWord()) + "-" + std::string(upgrade::ArchWord());
  res["numFolders"] = folders->size();
  res["numDevices"] = devices->size();

  std::vector<int> rescans;
  int64_t totFiles = 0, maxFiles = 0, totBytes = 0, maxBytes = 0;
  res["folderUses"] =
      folderUses(*folders, rescans, totFiles, maxFiles, totBytes, maxBytes, globalSize);
  res["totFiles"] = totFiles;
  res["folderMaxFiles"] = maxFiles;
  // Dividing after summing loses a fraction of a MiB once, not once per folder: 3 MiB less one
  // byte plus 2 MiB gives totMiB 4 and folderMaxMiB 2.
  res["totMiB"] = totBytes / kMiB;
  res["folderMaxMiB"] = maxBytes / kMiB;
  std::sort(rescans.begin(), rescans.end());
  res["rescanIntvs"] = rescans.empty() ? nlohmann::json(nullptr) : nlohmann::json(rescans);

  res["memoryUsageMiB"] = heapMemoryBytes() / static_cast<uint64_t>(kMiB);
  res["sha256Perf"] = sharedCpuBench();
  // The key is left out when the size cannot be read.
  if (auto mem = memorySize()) res["memorySize"] = *mem / kMiB;
  res["numCPU"] = std::max(1u, std::thread::hardware_concurrency());

  res["deviceUses"] = deviceUses(*devices);
  res["announce"] = announce(opts);
  res["relays"] = relays(cfg.ListenAddresses());
  res["usesRateLimit"] = opts.MaxRecvKbps > 0 || opts.MaxSendKbps > 0;
  res["upgradeAllowedManual"] = !noUpgrade;
  res["upgradeAllowedAuto"] = !noUpgrade && opts.AutoUpgradeIntervalH > 0;
  return res;
}

std::string encodeReport(const nlohmann::json& report) {
  // nlohmann::json keeps object keys in a std::map, so every level comes out sorted by bytes.
  std::string raw = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  // Outside strings JSON has none of these characters, so replacing them everywhere only
  // touches string contents.
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the last two bytes of the three-byte UTF-8 sequence E2 80 A8 or E2 80 A9; the loop's
      // own i++ skips the first.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

usageReportingService::usageReportingService(std::weak_ptr<config::Wrapper> cfg,
                                             GlobalSizeFunc globalSize,
                                             UsageReportSettings settings)
    : cfg_(std::move(cfg)),
      globalSize_(std::move(globalSize)),
      settings_(std::move(settings)),
      mu_(sync::NewMutex()) {}

void usageReportingService::Serve() {
  // A local handle on the channel lets the loop wait without holding mu_, which Stop needs in
  // order to close it.
  Chan<std::monostate> stop;
  {
    sync::MutexLock lock(*mu_);
    if (stopPending_) {  // stopped before this run began
      stopPending_ = false;
      stopping_ = false;
      return;
    }
    // A closed channel stays closed, so a run after an earlier Stop needs a new one or its first
    // Select could quit at once. The early return above leaves stopClosed_ true, so the run after
    // it makes the channel here.
    if (stopClosed_) {
      stop_ = Chan<std::monostate>();
      stopClosed_ = false;
    }
    stop = stop_;
  }
  l.Infoln("Starting usage reporting");
  struct Stopping {
    ~Stopping() { l.Infoln("Stopping usage reporting"); }
  } stopping;

  auto cfg = cfg_.lock();
  if (!cfg) return;
  int delayS = cfg->Options().URInitialDelayS;
  // Drop the strong reference before the loop, so that a service waiting for its timer does not
  // keep the configuration alive.
  cfg.reset();
  Timer timer(std::chrono::seconds(std::max(0, delayS)), *settings_.clock);
  for (;;) {
    bool quit = false;
    Select({
        Recv(stop, [&](auto) { quit = true; }),
        Recv(timer.C(), [](auto) {}),
    });
    if (quit) break;
    // A failure is just logged, so the next attempt comes after a full interval like any other.
    // That interval runs from the end of the sending, not from its start.
    if (Error err = sendUsageReport()) l.Infoln("Usage report:", err);
    timer.Reset(settings_.interval);
  }
  sync::MutexLock lock(*mu_);
  // This run has used up the stop. Left set, stopPending_ would make the next Serve return at once
  // and stopping_ would abort its posts.
  stopPending_ = false;
  stopping_ = false;
}

void usageReportingService::Stop() {
  sync::MutexLock lock(*mu_);
  // Each signal reaches a different state of the service: stopPending_ a Serve that has not begun,
  // stopping_ one busy inside curl, and the closed channel one waiting in Select.
  stopPending_ = true;
  stopping_ = true;
  if (!stopClosed_) {
    stop_.Close();
    stopClosed_ = true;
  }
}

Error usageReportingService::sendUsageReport() {
  auto cfg = cfg_.lock();
  if (!cfg) return Error("configuration gone");
  // Options are read anew for each report, so a changed URL or certificate setting applies to the
  // next one without a restart.
  const config::OptionsConfiguration opts = cfg->Options();
  std::string body = encodeReport(reportData(*cfg, globalSize_));
  cfg.reset();

  auto h = dialer::HTTPHandle::New(opts.URURL, settings_.timeout);
  if (!h) return h.error();
  CURL* c = h->get();
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the data, so body must stay alive and unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // No "Expect: 100-continue" round trip before the body.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "Expect:"),
      curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(settings_.timeout).count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (opts.URPostInsecurely) {
    if (!insecureWarned_) {
      l.Warnln("Usage reports are posted without checking the server's certificate (urPostInsecurely)");
      insecureWarned_ = true;
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_file.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  // libcurl calls the progress callback only when NOPROGRESS is 0; without this a stop would have
  // to wait for the answer or the timeout.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, postProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stopping_);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The buffer usually says more than the general text for the code, but curl may leave it
    // empty.
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (Error dial = h->dialer().LastError()) msg += ": " + dial.message();
    return Error(Sprintf("Post %q: %s", opts.URURL, msg));
  }
  return {};
}

usageReportingManager::usageReportingManager(std::weak_ptr<config::Wrapper> cfg,
                                             GlobalSizeFunc globalSize,
                                             UsageReportSettings settings)
    : cfg_(std::move(cfg)),
      globalSize_(std::move(globalSize)),
      settings_(std::move(settings)),
      mu_(sync::NewMutex()) {}

usageReportingManager::~usageReportingManager() {
  sync::MutexLock lock(*mu_);
  sup_.reset();
}

bool usageReportingManager::CommitConfiguration(const config::Configuration&,
                                                const config::Configuration& to) {
  // mu_ stays held while a supervisor shuts down, so Running() cannot answer until the service has
  // ended.
  sync::MutexLock lock(*mu_);
  // The decision rests on sup_ and the new value, not on the previous configuration, so repeated
  // commits change nothing: with version 2, the values 2 and then 3 keep one supervisor, and 1
  // ends it.
  if (to.Options.URAccepted >= usageReportVersion && !sup_) {
    SupervisorSpec settings;
    settings.log = [](const std::string& line) { l.Debugln(line); };
    sup_ = std::make_unique<Supervisor>("usageReporting", settings);
    // Each new acceptance makes a new service, so its initial delay starts over.
    sup_->Add(std::make_shared<usageReportingService>(cfg_, globalSize_, settings_));
    sup_->ServeBackground();
  } else if (to.Options.URAccepted < usageReportVersion && sup_) {
    sup_.reset();  // stops the service and waits for it
  }
  return true;
}

std::string usageReportingManager::String() const {
  return Sprintf("usageReportingManager@0x%x", reinterpret_cast<uintptr_t>(this));
}

bool usageReportingManager::Running() const {
  sync::MutexLock lock(*mu_);
  return sup_ != nullptr;
}

std::shared_ptr<usageReportingManager> newUsageReportingManager(
    const std::shared_ptr<config::Wrapper>& cfg, GlobalSizeFunc globalSize,
    UsageReportSettings settings) {
  auto m = std::make_shared<usageReportingManager>(cfg, std::move(globalSize), std::move(settings));
  (void)m->CommitConfiguration(config::Configuration{}, cfg->RawCopy());
  cfg->Subscribe(m);
  return m;
}

}  // namespace qm::cmd
