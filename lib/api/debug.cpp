// The diagnostics under "/rest/debug/": peer completion, request metrics and profiles.
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/cpuprofile.h"
#include "api/middleware.h"
#include "api/params.h"
#include "api/system.h"
#include "upgrade/version.h"

namespace qm::api {

namespace {

// Used when the duration is missing, cannot be parsed or is negative.
constexpr auto kDefaultProfile = std::chrono::seconds(30);
constexpr auto kLongestProfile = std::chrono::minutes(5);

// "quillmere-<kind>-<os>-<arch>-<version>-HHMMSS.pprof", local time of day.
std::string profileName(std::string_view kind, const std::string& version) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char hhmmss[16];
  std::strftime(hhmmss, sizeof hhmmss, "%H%M%S", &tm);
  return Sprintf("quillmere-%s-%s-%s-%s-%s.pprof", std::string(kind), std::string(upgrade::OSWord()),
                 std::string(upgrade::ArchWord()), version, std::string(hhmmss));
}

// The name goes into the header without quotes, so it must hold no spaces or semicolons.
void downloadHeaders(Response& w, const std::string& name) {
  w.Set("Content-Type", "application/octet-stream");
  w.Set("Content-Disposition", "attachment; filename=" + name);
}

// Sleeps for d, or less when stop fires.
void sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  // Nobody notifies this local condition variable and its predicate stays false, so just the
  // timeout or the stop token ends the wait. The _any variant is needed for its overload with a
  // stop token.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock g(m);
  cv.wait_for(g, stop, d, [] { return false; });
}

// Shared by the whole process because the profiler is too. Whoever turns it from false to true
// must clear it on every way out.
std::atomic<bool> cpu_profiling{false};

}  // namespace

// Adds up the completion of each device over the folders it shares, then divides by the number of
// those folders. A device at 100 in one folder and 50 in another gets 150 / 2 = 75.
void SystemHandlers::getPeerCompletion(Request&, Response& w) {
  std::map<std::string, double> total;
  std::map<std::string, int> count;
  for (const auto& [folder, fcfg] : *cfg_->Folders()) {
    for (const auto& dev : fcfg.Devices) {
      std::string key = dev.DeviceID.String();
      if (model_ && model_->ConnectedTo(dev.DeviceID)) {
        auto c = model_->Completion(dev.DeviceID, folder);
        // The first failing query ends the request with 500; sums gathered so far are dropped.
        if (!c) return PlainError(w, 500, c.error().message());
        total[key] += c->CompletionPct;
      } else {
        // Creates the entry, so a device that is not connected is still listed, with 0.
        total[key] = 0;
      }
      // Counted for connected and unconnected devices alike, so each key in total has a count of
      // at least 1 and the division below is defined.
      count[key]++;
    }
  }
  nlohmann::json res = nlohmann::json::object();
  // The cast cuts off the fraction: 200 over three folders gives 66, and 99.9 shows as 99 and not
  // as 100.
  for (const auto& [key, sum] : total) res[key] = static_cast<int64_t>(sum / count[key]);
  SendJSON(w, res);
}

void SystemHandlers::getSystemHTTPMetrics(Request&, Response& w) {
  nlohmann::json res = nlohmann::json::object();
  for (const auto& [name, timer] : Metrics::Default().Snapshot()) {
    Timer::Snapshot s = timer->Snap();
    // Times are kept in nanoseconds. The sum uses integer division, so 1,999,999 ns is 1 ms, while
    // percentiles are divided as doubles and keep their fractions.
    res[name] = {{"count", s.count},
                 {"sumMs", s.sum_ns / 1'000'000},
                 {"ratesPerS", {s.rate1, s.rate5, s.rate15}},
                 {"percentilesMs",
                  {s.Percentile(0.5) / 1e6, s.Percentile(0.95) / 1e6, s.Percentile(0.99) / 1e6}}};
  }
  // Written straight to the body for the indentation, with no content type set. The replace
  // handler keeps a timer name with invalid UTF-8 from throwing.
  w.msg.body() = res.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> CPUProfile(std::chrono::nanoseconds d, std::stop_token stop) {
  // One profile at a time in the process; a second request must not end the first one.
  if (cpu_profiling.exchange(true)) return Unexpected(Error("CPU profiling is already running"));
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmere-cpuprof-XXXXXX").string();
  // mkstemp writes the final name over the X's in place. The descriptor is closed at once, since
  // the profiler opens the file by its name.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    cpu_profiling = false;
    return Unexpected(Errorf("creating profile file: %s", std::strerror(errno)));
  }
  ::close(fd);
  if (!ProfilerStart(tmpl.c_str())) {
    ::unlink(tmpl.c_str());
    cpu_profiling = false;
    // The profile of QMCPUPROFILE holds the profiler from start-up to exit.
    ProfilerState st{};
    // Asked only after a failed start, to tell a profiler that is already in use from one that
    // could not start for another reason.
    ProfilerGetCurrentState(&st);
    return Unexpected(
        Error(st.enabled ? "CPU profiling is already running" : "CPU profiling could not start"));
  }
  // Blocks the calling thread for the length of the profile.
  sleepFor(d, stop);
  // Must come before the file is read, as stopping writes out the samples still held in memory.
  ProfilerStop();
  std::ifstream in(tmpl, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(tmpl.c_str());
  cpu_profiling = false;
  return data;
}

void SystemHandlers::getCPUProf(Request& r, Response& w) {
  std::string text = Query(r.query).Get("duration");
  if (text.empty() && r.Header("Content-Type").starts_with("application/x-www-form-urlencoded"))
    text = Query(r.msg.body()).Get("duration");
  // The order matters: defaults first, then the upper bound. Minus one second becomes 30 seconds,
  // ten minutes becomes five, and zero stays zero.
  std::chrono::nanoseconds d = ParseDuration(text).value_or(kDefaultProfile);
  if (d < std::chrono::nanoseconds::zero()) d = kDefaultProfile;
  if (d > kLongestProfile) d = kLongestProfile;

  // The token cuts the profile short once the request is gone, which frees the profiler for the
  // next one.
  auto profile = CPUProfile(d, r.Gone());
  if (!profile) return PlainError(w, 500, profile.error().message());
  // Set after the error check, so a failure is sent as plain text and not as a download.
  downloadHeaders(w, profileName("cpu", opts_.version));
  w.msg.body() = std::move(*profile);
}

void SystemHandlers::getHeapProf(Request&, Response& w) {
  downloadHeaders(w, profileName("heap", opts_.version));
  // Returns freed memory first, so the figures describe what is live.
  ::malloc_trim(0);
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = ::open_memstream(&buf, &len);
  if (mem == nullptr) return PlainError(w, 500, Sprintf("heap profile: %s", std::strerror(errno)));
  ::malloc_info(0, mem);
  // Closing flushes the stream; before that buf and len need not be up to date.
  std::fclose(mem);
  w.msg.body().assign(buf, len);
  // open_memstream allocates the buffer with malloc and leaves it to the caller; the body has its
  // own copy by now.
  std::free(buf);
}

}  // namespace qm::api
