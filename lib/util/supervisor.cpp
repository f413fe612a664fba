/*
 * Runs each added service on a thread of its own and restarts it when its Serve ends, pausing
 * restarts once the decayed failure count passes the threshold. Service threads decide nothing:
 * they record their exit in a Run and signal cv_, and the Serve loop wakes, counts the failure and
 * starts the next run. A Run moves from its Child to a local list or retired_ and is dropped with
 * mu_ free, because its destructor joins threads that need mu_ to finish. Log lines wait in
 * pending_logs_ until mu_ can be released around the hook.
 */
#include "util/supervisor.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <utility>

#include "util/clock.h"
#include "util/errors.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm {

std::string Service::String() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

// One run of a service's Serve, on its own thread. The supervisor keeps it until the thread
// has ended; dropping the last reference joins the threads, so that never happens under mu_.
struct Supervisor::Run {
  std::shared_ptr<Service> service;
  std::string name;
  bool exited = false;  // Serve has returned or thrown
  std::string failure;  // why, once exited
  bool stop_requested = false;
  bool stopper_running = false;
  std::jthread stopper;  // calls Stop, so a slow Stop never blocks the supervisor
  std::jthread thread;   // declared last: joined first, while the rest is intact
};

Supervisor::Supervisor(std::string name, SupervisorSpec settings)
    : name_(std::move(name)), settings_(std::move(settings)) {}

Supervisor::~Supervisor() {
  if (background_.joinable()) {
    Stop();
    background_.join();
  }
  // Taken out under mu_ but joined without it, since a thread that is ending locks mu_ to record
  // its exit; joining under the lock would deadlock.
  std::vector<std::shared_ptr<Run>> runs;
  {
    sync::BasicLock lock(mu_);
    for (auto& [id, child] : children_) {
      if (child.run) runs.push_back(std::move(child.run));
    }
    for (auto& run : retired_) runs.push_back(std::move(run));
    children_.clear();
    retired_.clear();
  }
  runs.clear();  // joins; every one of them has been asked to stop
}

void Supervisor::LogLocked(std::string message) {
  // Without a hook nothing is queued, so FlushLogs never reaches an empty std::function, whose
  // call would throw.
  if (settings_.log) pending_logs_.push_back(std::move(message));
}

void Supervisor::FlushLogs() {
  if (pending_logs_.empty()) return;
  std::vector<std::string> lines;
  // Swapped out before unlocking, so a line queued by another thread meanwhile goes to a later
  // flush and none is logged twice. Callers must expect guarded state to have changed on return.
  lines.swap(pending_logs_);
  mu_.unlock();
  for (const auto& line : lines) settings_.log(line);
  mu_.lock();
}

ServiceToken Supervisor::Add(std::shared_ptr<Service> service) {
  if (!service) Panic("bug: adding a null service to supervisor " + name_);
  std::string name = service->String();
  sync::BasicLock lock(mu_);
  // Ids start at 1 and are not reused, so a default ServiceToken matches no service.
  uint64_t id = next_id_++;
  Child& child = children_[id];
  child.service = std::move(service);
  child.name = std::move(name);
  if (serving_ && !stop_requested_) StartLocked(id, child);
  return ServiceToken{id};
}

// The caller must have moved out child.run or never set it: overwriting the last reference here
// would join its thread under mu_.
void Supervisor::StartLocked(uint64_t /*id*/, Child& child) {
  auto run = std::make_shared<Run>();
  run->service = child.service;
  run->name = child.name;
  child.awaiting_restart = false;
  child.run = run;
  // The thread gets a raw pointer: with a shared one it could drop the last reference itself and
  // so try to join itself. Run's destructor joins before the other fields go.
  run->thread = std::jthread([this, r = run.get()] { RunService(r); });
}

void Supervisor::RunService(Run* run) {
  std::string failure;
  // An exception that leaves a thread's function ends the process, so every kind is turned into
  // text for the log.
  try {
    run->service->Serve();
    failure = "Serve returned";
  } catch (const PanicError& e) {
    failure = Sprintf("panic: %s", e.what());
  } catch (const std::exception& e) {
    failure = Sprintf("exception: %s", e.what());
  } catch (...) {
    failure = "unknown exception";
  }
  sync::BasicLock lock(mu_);
  run->exited = true;
  run->failure = std::move(failure);
  cv_.notify_all();
}

void Supervisor::RequestStopLocked(const std::shared_ptr<Run>& run, bool log_timeout) {
  if (run->stop_requested || run->exited) return;
  run->stop_requested = true;
  run->stopper_running = true;
  run->stopper = std::jthread([this, r = run.get(), log_timeout] {
    r->service->Stop();
    sync::BasicLock lock(mu_);
    // Counted from the return of Stop, so a slow Stop does not use up the service's time to end.
    const auto deadline = AddSaturating(Clock::now(), settings_.timeout);
    if (log_timeout && !lock.WaitUntil(cv_, deadline, [r] { return r->exited; })) {
      LogLocked(Sprintf("%s: service %s did not stop within %v, giving up on it", name_, r->name,
                        settings_.timeout));
    }
    FlushLogs();
    // Cleared only after the flush, which releases mu_; cleared earlier, the Serve loop could take
    // the run and wait on this thread while it is still in the hook.
    r->stopper_running = false;
    cv_.notify_all();
  });
}

Error Supervisor::RemoveLocked(ServiceToken token, std::shared_ptr<Run>* removed) {
  auto it = children_.find(token.id);
  if (it == children_.end()) {
    return Errorf("supervisor %s: unknown service token %d", name_, token.id);
  }
  // Once the child is gone the Serve loop no longer sees this run's exit as a failure, so nothing
  // is counted or restarted. A service without a run leaves removed untouched.
  if (auto run = std::move(it->second.run)) {
    RequestStopLocked(run, true);
    if (removed != nullptr) *removed = run;
    retired_.push_back(std::move(run));
  }
  children_.erase(it);
  cv_.notify_all();
  return Error();
}

Error Supervisor::Remove(ServiceToken token) {
  sync::BasicLock lock(mu_);
  return RemoveLocked(token, nullptr);
}

Error Supervisor::RemoveAndWait(ServiceToken token, std::chrono::steady_clock::duration timeout) {
  std::shared_ptr<Run> run;
  sync::BasicLock lock(mu_);
  if (Error err = RemoveLocked(token, &run)) return err;
  if (!run) return Error();
  if (!lock.WaitUntil(cv_, AddSaturating(Clock::now(), timeout), [&] { return run->exited; })) {
    Error err = Wrap(Sprintf("stopping service %s", run->name), ErrTimeout);
    lock.Unlock();
    run.reset();  // still held by retired_; joined once it ends
    return err;
  }
  std::erase(retired_, run);
  lock.Unlock();
  return Error();  // run is joined here, outside the lock
}

void Supervisor::OnFailureLocked(uint64_t id, Child& child, const std::string& why) {
  const auto now = Clock::now();
  // A zero or negative decay keeps the count at 1, which also avoids dividing by zero.
  if (!failed_before_ || settings_.failure_decay <= Clock::duration::zero()) {
    failures_ = 1;
  } else {
    double intervals = std::chrono::duration<double>(now - last_failure_) /
                       std::chrono::duration<double>(settings_.failure_decay);
    // With a count of 3 and a 30 s decay, a failure 60 s after the last one gives 3 * 0.25 + 1 =
    // 1.75.
    failures_ = failures_ * std::pow(0.5, intervals) + 1;
  }
  failed_before_ = true;
  last_failure_ = now;

  // A failure during a pause does not extend it. With the threshold at 5, six failures in quick
  // succession give just under 6 and pause.
  if (failures_ > settings_.failure_threshold && !paused_) {
    paused_ = true;
    resume_at_ = AddSaturating(now, settings_.failure_backoff);
    LogLocked(Sprintf("%s: too many failures (%.2f of %.2f), pausing restarts for %v", name_,
                      failures_, settings_.failure_threshold, settings_.failure_backoff));
  }
  if (paused_) {
    child.awaiting_restart = true;
    LogLocked(
        Sprintf("%s: service %s failed (%s), %.2f failures of %.2f, restarting after back-off",
                name_, child.name, why, failures_, settings_.failure_threshold));
  } else {
    LogLocked(Sprintf("%s: service %s failed (%s), %.2f failures of %.2f, restarting", name_,
                      child.name, why, failures_, settings_.failure_threshold));
    StartLocked(id, child);
  }
}

void Supervisor::Serve() {
  std::vector<std::shared_ptr<Run>> finished;  // dropped (joined) with the lock released
  sync::BasicLock lock(mu_);
  if (serving_) Panic("bug: supervisor " + name_ + " is already serving");
  if (stop_pending_) {
    stop_pending_ = false;
    return;
  }
  serving_ = true;
  stop_requested_ = false;
  for (auto& [id, child] : children_) {
    if (!child.run) StartLocked(id, child);
  }

  while (!stop_requested_) {
    for (auto& [id, child] : children_) {
      if (child.run && child.run->exited) {
        std::string why = child.run->failure;
        finished.push_back(std::move(child.run));
        OnFailureLocked(id, child, why);
      }
    }
    if (paused_ && Clock::now() >= resume_at_) {
      // The count is kept and goes on decaying: a service that fails again at once is still
      // past the threshold and waits for the next back-off.
      paused_ = false;
      LogLocked(Sprintf("%s: back-off over, resuming restarts", name_));
      for (auto& [id, child] : children_) {
        if (child.awaiting_restart && !child.run) StartLocked(id, child);
      }
    }
    std::erase_if(retired_, [&](std::shared_ptr<Run>& run) {
      if (!run->exited || run->stopper_running) return false;
      finished.push_back(std::move(run));
      return true;
    });
    if (!finished.empty() || !pending_logs_.empty()) {
      lock.Unlock();
      finished.clear();
      lock.Lock();
      FlushLogs();
      continue;
    }

    // Each condition here must be one the loop body acts on: if ready held for a retired run whose
    // stopper still works, the loop would spin without waiting.
    auto ready = [&]() REQUIRES(mu_) {
      if (stop_requested_) return true;
      if (paused_ && Clock::now() >= resume_at_) return true;
      for (auto& [id, child] : children_) {
        if (child.run && child.run->exited) return true;
      }
      for (auto& run : retired_) {
        if (run->exited && !run->stopper_running) return true;
      }
      return false;
    };
    if (paused_) {
      lock.WaitUntil(cv_, resume_at_, ready);
    } else {
      lock.Wait(cv_, ready);
    }
  }

  // Stop every running service and give them the stop time-out, together, to end.
  std::vector<std::shared_ptr<Run>> stopping;
  for (auto& [id, child] : children_) {
    child.awaiting_restart = false;
    if (!child.run) continue;
    RequestStopLocked(child.run, false);
    stopping.push_back(std::move(child.run));
  }
  // One deadline for all: with a 10 s time-out, three stuck services cost 10 s, not 30. An Add
  // during this wait starts nothing, as stop_requested_ is still set.
  const auto deadline = AddSaturating(Clock::now(), settings_.timeout);
  lock.WaitUntil(cv_, deadline, [&] {
    for (auto& run : stopping) {
      if (!run->exited) return false;
    }
    return true;
  });
  for (auto& run : stopping) {
    if (run->exited) {
      finished.push_back(std::move(run));
    } else {
      LogLocked(Sprintf("%s: service %s did not stop within %v, giving up on it", name_, run->name,
                        settings_.timeout));
      retired_.push_back(std::move(run));
    }
  }
  serving_ = false;
  stop_requested_ = false;
  cv_.notify_all();
  FlushLogs();
  lock.Unlock();
  finished.clear();
}

void Supervisor::Stop() {
  sync::BasicLock lock(mu_);
  if (serving_) {
    stop_requested_ = true;
  } else {
    // Covers a Stop that lands after the thread was created but before its Serve took mu_; if it
    // were lost, the destructor's join would never return.
    stop_pending_ = true;
  }
  cv_.notify_all();
}

void Supervisor::ServeBackground() {
  sync::BasicLock lock(mu_);
  if (background_.joinable()) Panic("bug: supervisor " + name_ + " already serves in background");
  background_ = std::jthread([this] { Serve(); });
}

void Supervisor::WaitBackground() {
  std::jthread background;
  {
    sync::BasicLock lock(mu_);
    background = std::move(background_);
  }
  if (background.joinable()) background.join();
}

}  // namespace qm
