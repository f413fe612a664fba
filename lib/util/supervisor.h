// Services and supervisors.
//
// A Service is a long-running part: Serve runs until Stop asks it to end. A Supervisor runs
// each of its services on a thread of its own and restarts a service whose Serve returns or
// throws (a qm::PanicError or any other exception: caught, logged, counted as a failure).
// Supervisors are services themselves, so they form a tree under the root supervisor.
//
// Failures are counted with exponential decay: each failure first halves the count once per
// failure_decay that passed since the previous failure, then adds 1. While the count exceeds
// failure_threshold, restarts wait until failure_backoff has passed.
//
//   auto sup = std::make_shared<qm::Supervisor>("model", qm::SupervisorSpec{.log = LogDebug});
//   qm::ServiceToken token = sup->Add(runner);   // runs now if sup is serving
//   ...
//   sup->Remove(token);                            // Stop is called; Serve is not awaited
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/basic_mutex.h"
#include "util/error.h"

namespace qm {

class Service {
 public:
  virtual ~Service() = default;
  // Does the service's work until Stop is called. Returning or throwing counts as a failure
  // for the supervisor, which restarts it.
  virtual void Serve() = 0;
  // Asks Serve to return soon. Called from another thread, normally once per run of Serve.
  virtual void Stop() = 0;
  // The name used in log lines; by default the dynamic type's name.
  virtual std::string String() const;
};

// Names a service added to a supervisor.
struct ServiceToken {
  uint64_t id = 0;
  friend bool operator==(ServiceToken, ServiceToken) = default;
};

struct SupervisorSpec {
  // Receives the supervisor's log messages; none are written when empty. It may be called
  // from several of the supervisor's threads, never with a lock of the supervisor held.
  std::function<void(const std::string&)> log;
  double failure_threshold = 5;
  std::chrono::steady_clock::duration failure_decay = std::chrono::seconds(30);
  std::chrono::steady_clock::duration failure_backoff = std::chrono::seconds(15);
  // How long a stopping service may take before the supervisor gives up waiting for it.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

class Supervisor : public Service {
 public:
  explicit Supervisor(std::string name, SupervisorSpec settings = {});
  // Stops a background Serve and waits for every service thread to end, including those
  // given up on after the stop time-out.
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Adds a service; it starts at once when the supervisor is serving, else when it starts.
  ServiceToken Add(std::shared_ptr<Service> service) EXCLUDES(mu_);
  // Forgets the service and calls its Stop (if it runs) without waiting for Serve to return.
  // A service still running after the stop time-out is logged and given up on.
  Error Remove(ServiceToken token) EXCLUDES(mu_);
  // As Remove, then waits up to timeout for Serve to return (an ErrTimeout error if not).
  // Not to be called from the removed service's own Serve.
  Error RemoveAndWait(ServiceToken token, std::chrono::steady_clock::duration timeout)
      EXCLUDES(mu_);

  // Runs the services until Stop; then stops them all, waits up to the stop time-out, and
  // returns. A Stop that arrives while the supervisor is not serving makes the next Serve
  // return at once.
  void Serve() override EXCLUDES(mu_);
  // Asks Serve to return; does not wait.
  void Stop() override EXCLUDES(mu_);
  std::string String() const override { return name_; }

  // Runs Serve on a thread owned by the supervisor (for the root, or a supervisor that runs
  // apart from any tree). The destructor stops and joins it.
  void ServeBackground() EXCLUDES(mu_);
  // Waits until a background Serve has returned (after Stop: its services have ended, or were
  // given up on after the stop time-out). Not to be called from one of its services.
  void WaitBackground() EXCLUDES(mu_);

 private:
  struct Run;
  struct Child {
    std::shared_ptr<Service> service;
    std::string name;
    std::shared_ptr<Run> run;  // the current run of Serve, if any
    bool awaiting_restart = false;
  };
  using Clock = std::chrono::steady_clock;

  void StartLocked(uint64_t id, Child& child) REQUIRES(mu_);
  Error RemoveLocked(ServiceToken token, std::shared_ptr<Run>* removed) REQUIRES(mu_);
  void RequestStopLocked(const std::shared_ptr<Run>& run, bool log_timeout) REQUIRES(mu_);
  void OnFailureLocked(uint64_t id, Child& child, const std::string& why) REQUIRES(mu_);
  void RunService(Run* run) EXCLUDES(mu_);
  // Log lines are queued under mu_ and handed to settings_.log only with mu_ released.
  void LogLocked(std::string message) REQUIRES(mu_);
  // Hands the queued lines to the log with mu_ released for the calls.
  void FlushLogs() REQUIRES(mu_);

  const std::string name_;
  const SupervisorSpec settings_;

  // Also guards the fields of every Run of this supervisor.
  mutable sync::BasicMutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Child> children_ GUARDED_BY(mu_);
  // Runs of removed or given-up services.
  std::vector<std::shared_ptr<Run>> retired_ GUARDED_BY(mu_);
  std::vector<std::string> pending_logs_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool serving_ GUARDED_BY(mu_) = false;
  bool stop_requested_ GUARDED_BY(mu_) = false;
  bool stop_pending_ GUARDED_BY(mu_) = false;
  double failures_ GUARDED_BY(mu_) = 0;
  bool failed_before_ GUARDED_BY(mu_) = false;
  Clock::time_point last_failure_ GUARDED_BY(mu_);
  bool paused_ GUARDED_BY(mu_) = false;
  Clock::time_point resume_at_ GUARDED_BY(mu_);
  std::jthread background_;  // set under mu_; joined by the destructor
};

}  // namespace qm
