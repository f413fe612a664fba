// Mutexes, read-write mutexes and wait groups from factories that pick their kind once, at
// start, from the environment:
//
//   QMDEADLOCK set          deadlock-detecting mutexes (time-out in seconds, default 30; 0 or
//                           less keeps only the lock-order test); wait groups as below
//   VUVOZAR names "sync"    logging locks: holds of at least QMLOCKTHRESHOLD ms (default 100)
//                           and slower write locks are reported on the "sync" facility
//   otherwise               plain locks
//
// Which mutex to use where:
//   - NewMutex / NewRWMutex (this header) for the locks of services and shared state whose
//     holds matter when something hangs: the model, connections, the configuration wrapper,
//     the event bus, the store. They become logging or deadlock-detecting locks from the
//     environment, at the price of a virtual call per lock.
//   - sync::BasicMutex (sync/basic_mutex.h) for short leaf sections that call nothing else
//     while held, for locks waited on with a std::condition_variable, and in the packages
//     below this one (util, logger), which cannot use the factories.
//   - Deadlock detection is not a kind to choose in code: QMDEADLOCK turns the factories'
//     locks into it.
// Every mutex member is annotated (sync/annotations.h): the data it guards GUARDED_BY, the
// functions that expect it held REQUIRES.
//
// Locks are not re-entrant and must be unlocked by the thread that took them. The lower-case
// operations make them usable with std::unique_lock, std::shared_lock and
// std::condition_variable_any; the guards below also record the caller's location.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

#include "sync/annotations.h"

namespace qm::sync {

using Location = std::source_location;

class CAPABILITY("mutex") Mutex {
 public:
  virtual ~Mutex() = default;
  virtual void Lock(Location loc = Location::current()) ACQUIRE() = 0;
  virtual void Unlock(Location loc = Location::current()) RELEASE() = 0;
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }
};

class CAPABILITY("mutex") RWMutex {
 public:
  virtual ~RWMutex() = default;
  virtual void Lock(Location loc = Location::current()) ACQUIRE() = 0;
  virtual void RLock(Location loc = Location::current()) ACQUIRE_SHARED() = 0;
  virtual void RUnlock(Location loc = Location::current()) RELEASE_SHARED() = 0;
  virtual void Unlock(Location loc = Location::current()) RELEASE() = 0;
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }
  void lock_shared() ACQUIRE_SHARED() { RLock(); }
  void unlock_shared() RELEASE_SHARED() { RUnlock(); }
};

class WaitGroup {
 public:
  virtual ~WaitGroup() = default;
  // Adds delta (may be negative) to the counter; a counter below zero is a bug.
  virtual void Add(int64_t delta) = 0;
  virtual void Done() = 0;
  // Blocks until the counter is zero.
  virtual void Wait(Location loc = Location::current()) = 0;
};

// Offered by the logging locks: who holds the lock now, for deadlock reports.
class Holdable {
 public:
  virtual ~Holdable() = default;
  virtual std::string Holders() const = 0;
};

std::unique_ptr<Mutex> NewMutex();
std::unique_ptr<RWMutex> NewRWMutex();
std::unique_ptr<WaitGroup> NewWaitGroup();
// A read-write mutex of the same kind whose waiting writer holds off new readers, so that
// exclusive lockers are never starved by a steady stream of readers, and which is not
// re-entrant in any mode: a thread that takes it again while holding it is a bug (a panic
// naming the lock; the deadlock-detecting kind reports it and ends the process). Holders
// names its writer or counts its readers and waiting writers.
std::unique_ptr<RWMutex> NewWriterPreferringRWMutex(std::string name);

// Scoped guards that pass their own caller's location to the lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m, Location loc = Location::current()) ACQUIRE(m) : m_(m), loc_(loc) {
    m_.Lock(loc);
  }
  // The unlock is reported at the place the guard was made.
  ~MutexLock() RELEASE() { m_.Unlock(loc_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
  Location loc_;
};

class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(RWMutex& m, Location loc = Location::current()) ACQUIRE(m) : m_(m), loc_(loc) {
    m_.Lock(loc);
  }
  ~WriteLock() RELEASE() { m_.Unlock(loc_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RWMutex& m_;
  Location loc_;
};

class SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(RWMutex& m, Location loc = Location::current()) ACQUIRE_SHARED(m)
      : m_(m), loc_(loc) {
    m_.RLock(loc);
  }
  ~ReadLock() RELEASE() { m_.RUnlock(loc_); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RWMutex& m_;
  Location loc_;
};

}  // namespace qm::sync
