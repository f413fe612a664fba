// Watchers that end the process when one of the model's locks cannot be taken in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/sync.h"

namespace qm::model {

class deadlockDetector {
 public:
  // Called with the report when a lock stays taken for the whole time-out. The default
  // raises an unrecoverable error on the watcher's thread, which ends the process.
  using Report = std::function<void(const std::string& report)>;

  explicit deadlockDetector(std::chrono::nanoseconds timeout, Report report = {});
  // Stops the watchers and joins their threads.
  ~deadlockDetector();
  deadlockDetector(const deadlockDetector&) = delete;
  deadlockDetector& operator=(const deadlockDetector&) = delete;

  // Registers the lock under name and starts its watcher: every timeout/4 one probe takes
  // and releases the exclusive lock; a probe that has not managed within the time-out makes
  // the report "deadlock detected at <name>", followed by the holders of every watched lock
  // that can name them.
  void Watch(const std::string& name, sync::RWMutex* lock);

 private:
  struct watcher;
  void run(watcher& w, std::stop_token stop);
  void probe(watcher& w, std::stop_token stop);
  std::string report(const std::string& name);

  const std::chrono::nanoseconds timeout_;
  const Report report_;
  std::mutex mu_;  // guards lockers_
  std::map<std::string, sync::RWMutex*> lockers_;
  std::vector<std::unique_ptr<watcher>> watchers_;
};

}  // namespace qm::model
