/*
 * Admits one writer or many readers, with the counters guarded by a plain mutex and waiting done
 * on one condition variable. Taking the lock first enters it in a per-thread list, so a second
 * take panics before it can block. Releasing removes that entry, updates the counters and wakes
 * whoever may now proceed.
 */
#include "model/rwmutex.h"

#include <algorithm>
#include <vector>

#include "sync/locks.h"
#include "util/panic.h"

namespace qm::model {

namespace {
// The locks of this kind the calling thread holds now; a handful at most.
thread_local std::vector<const writerPreferringRWMutex*> held_by_thread;
}  // namespace

void writerPreferringRWMutex::noteHeld() {
  if (std::find(held_by_thread.begin(), held_by_thread.end(), this) != held_by_thread.end()) {
    Panic("bug: lock " + name_ + " taken again by the thread that holds it");
  }
  held_by_thread.push_back(this);
}

void writerPreferringRWMutex::noteReleased() {
  auto it = std::find(held_by_thread.begin(), held_by_thread.end(), this);
  if (it == held_by_thread.end())
    Panic("bug: lock " + name_ + " released by a thread not holding it");
  held_by_thread.erase(it);
}

void writerPreferringRWMutex::Lock(sync::Location loc) {
  noteHeld();
  std::unique_lock lock(mu_);
  // Counted before the wait, so RLock's condition turns false at once and the readers already
  // inside can drain.
  writers_waiting_++;
  cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  writers_waiting_--;
  writer_ = true;
  writer_task_ = sync::CurrentTaskID();
  writer_at_ = sync::ShortLocation(loc);
}

void writerPreferringRWMutex::Unlock(sync::Location) {
  noteReleased();
  {
    std::lock_guard lock(mu_);
    if (!writer_) Panic("bug: unlock of unlocked lock " + name_);
    writer_ = false;
    writer_task_ = -1;
    writer_at_.clear();
  }
  // Readers and writers wait on the same variable; waking a single thread could pick a reader that
  // must keep waiting for a queued writer.
  cv_.notify_all();
}

void writerPreferringRWMutex::RLock(sync::Location) {
  noteHeld();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !writer_ && writers_waiting_ == 0; });
  readers_++;
}

void writerPreferringRWMutex::RUnlock(sync::Location) {
  noteReleased();
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (readers_ <= 0) Panic("bug: read unlock of lock " + name_ + " without readers");
    readers_--;
    // With two readers and a waiting writer, the first release leaves one and stays quiet; the
    // second wakes.
    wake = readers_ == 0 && writers_waiting_ > 0;
  }
  if (wake) cv_.notify_all();
}

std::string writerPreferringRWMutex::Holders() const {
  std::lock_guard lock(mu_);
  if (writer_) return "task " + std::to_string(writer_task_) + " (writer) at " + writer_at_;
  return std::to_string(readers_) + " readers, " + std::to_string(writers_waiting_) +
         " writers waiting";
}

}  // namespace qm::model
