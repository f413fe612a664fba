// The read-write lock behind the model's folder and connection locks.
//
// A waiting writer blocks new readers, so exclusive lockers (configuration changes, the
// deadlock watcher's probe) are never starved by a steady stream of readers. The lock is not
// re-entrant: a thread that takes it again in any mode, while it already holds it, is a bug
// and panics instead of deadlocking silently.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "sync/sync.h"

namespace qm::model {

class writerPreferringRWMutex final : public sync::RWMutex, public sync::Holdable {
 public:
  explicit writerPreferringRWMutex(std::string name) : name_(std::move(name)) {}

  void Lock(sync::Location loc = sync::Location::current()) override;
  void RLock(sync::Location loc = sync::Location::current()) override;
  void RUnlock(sync::Location loc = sync::Location::current()) override;
  void Unlock(sync::Location loc = sync::Location::current()) override;

  // The writer's thread and location, or the number of readers.
  std::string Holders() const override;

 private:
  void noteHeld();
  void noteReleased();

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
  int64_t writer_task_ = -1;
  std::string writer_at_;
};

}  // namespace qm::model
