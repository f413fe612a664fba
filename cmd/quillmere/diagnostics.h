// Developer diagnostics of the executable: the audit log of every event, the verbose event
// lines, the profiling listener and the heap and blocking profiles.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "events/events.h"
#include "logger/logger.h"
#include "osutil/atomic.h"
#include "util/chan.h"
#include "util/supervisor.h"

namespace qm::cmd {

// ---- events as text ----

// Replaces the GUI API key and password of a ConfigSaved payload with kSecretMark, so that
// neither reaches a log or the audit file.
extern const std::string kSecretMark;
events::Data redactConfig(const events::Data& cfg);

// One event as its audit line: a JSON object with "id", "globalID", "time", "type" and
// "data", "<", ">" and "&" escaped, ending in "\n".
std::string auditLine(const events::Event& ev);

// The audit lines of several events in one text, encoded without a copy of their payloads;
// the text and the encoder keep their room from one batch to the next.
class auditBatch {
 public:
  auditBatch();
  auditBatch(const auditBatch&) = delete;
  auditBatch& operator=(const auditBatch&) = delete;
  // Appends ev's line; an event that cannot be encoded is skipped.
  void Add(const events::Event& ev);
  const std::string& Text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
  nlohmann::detail::serializer<events::Data> json_;  // writes into text_
};

// Go-like text forms of payload values: "%v" (texts bare, lists "[a b]", maps "map[k:v]" in
// key order, floats in their shortest exact form) and "%q".
std::string formatValue(const events::Data& v);
std::string quoteValue(const events::Data& v);
// The shortest text that reads back as d, with an exponent below 1e-4 and from 1e6 on.
std::string formatFloat(double d);

// The one-line description of an event for the verbose log; empty for events that are not
// logged.
std::string formatEvent(const events::Event& ev);

// ---- services ----

// Writes every event of the bus to w, one JSON line each. The lines of the events that
// arrive within gather of a first one go out in one write; Stop writes what is queued.
class auditService final : public Service {
 public:
  static constexpr std::chrono::milliseconds kGather{10};
  auditService(std::shared_ptr<osutil::Writer> w, events::Logger& bus = events::Default(),
               std::chrono::milliseconds gather = kGather);
  void Serve() override;
  void Stop() override;
  void WaitForStart();
  void WaitForStop();
  std::string String() const override { return "auditService"; }

 private:
  const std::shared_ptr<osutil::Writer> w_;
  events::Logger& bus_;
  const std::chrono::milliseconds gather_;
  Chan<std::monostate> stop_, started_, stopped_;
  std::atomic<bool> stopRequested_{false}, startedClosed_{false}, stopClosed_{false};
};

// Opens a new audit file in the configuration directory and runs the service under sup; the
// file has subscribed once this returns. Failing to create the file is fatal.
void startAuditing(Supervisor& sup);

// Logs every event of the bus at verbose level through formatEvent.
class verboseService final : public Service {
 public:
  // Writes to log (the program's logger by default).
  explicit verboseService(events::Logger& bus = events::Default());
  verboseService(events::Logger& bus, logger::Logger log);
  void Serve() override;
  void Stop() override;
  void WaitForStart();
  std::string String() const override { return "verboseService"; }

 private:
  events::Logger& bus_;
  const logger::Logger log_;
  Chan<std::monostate> stop_, started_;
  std::atomic<bool> stopRequested_{false}, startedClosed_{false};
};

// ---- debug switches and profiling ----

// Whether the "http" facility's debug output is on (asked for every GUI request).
bool shouldDebugHTTP();

// Whether the process was started as the daemon of a monitor or with QMNORESTART: the heap
// and blocking profiles are written only then. Fixed at start.
bool innerProcess();

// Starts the heap and blocking profile savers that QMHEAPPROFILE and QMBLOCKPROFILE ask for
// (inner processes only). They run for the life of the process.
void startProfileSavers();

// "cpu-" + pid + ".pprof".
std::string cpuProfileName(int pid);
// Starts the CPU profile that QMCPUPROFILE asks for, into cpuProfileName of this process in
// the working directory. Failing to create the file or to start profiling is fatal.
void startCPUProfile();
// Stops the profile of startCPUProfile and writes it out; nothing when none runs.
void stopCPUProfile();

// "heap-%05d.pprof" and "block-%05d-%07d.pprof".
std::string heapProfileName(int pid);
std::string blockProfileName(int pid, int64_t millis);

// A text of the blocking the process has seen: per thread, how often it gave up the CPU
// waiting (voluntary switches) and how often it was preempted.
std::string blockProfileText();
// The allocator's heap statistics (malloc_info XML).
std::string heapProfileText();
// Bytes of heap in use now.
size_t heapInUse();

// A heap saver rewrites the heap profile in dir whenever the heap in use has grown, checking
// every interval; a blocking saver writes a new blocking profile into dir every interval.
// Each runs until destroyed; failures to write are skipped.
class ProfileSaver {
 public:
  enum Kind { kHeap, kBlock };
  ProfileSaver(Kind kind, std::string dir, std::chrono::milliseconds interval);
  ~ProfileSaver();
  ProfileSaver(const ProfileSaver&) = delete;
  ProfileSaver& operator=(const ProfileSaver&) = delete;

 private:
  void saveHeap(std::stop_token st);
  void saveBlock(std::stop_token st);
  const std::string dir_;
  const std::chrono::milliseconds interval_;
  std::jthread thread_;
};

// The command line with the values of -gui-apikey replaced by kSecretMark.
std::vector<std::string> redactCommandLine(std::vector<std::string> args);

// Whether a listen address ("host:port") is on a loopback interface.
bool isLoopbackAddress(std::string_view addr);

// The profiling listener: plain HTTP on addr with the pages under "/debug/pprof/". Listening
// fails fatally; the listener runs for the life of the process.
void startProfiler(const std::string& addr);

// The listener itself, for tests: binds at once and serves until destroyed.
class ProfilerServer {
 public:
  static Result<std::unique_ptr<ProfilerServer>> Listen(const std::string& addr);
  ~ProfilerServer();
  int Port() const;

  struct Impl;

 private:
  explicit ProfilerServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The answer of the profiling listener to a path: status and body.
struct ProfilePage {
  int status;
  std::string contentType;
  std::string body;
};
// target is the request's path with its query; body is a POST's body (the addresses of a
// symbol request); stop ends a running CPU profile early.
ProfilePage profilePage(std::string_view target, std::string_view body = {},
                        std::stop_token stop = {});

}  // namespace qm::cmd
