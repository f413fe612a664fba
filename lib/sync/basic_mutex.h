// BasicMutex is a plain std::mutex that clang's thread-safety analysis can follow, with its
// scoped guard BasicLock (which also waits on a std::condition_variable). It depends on nothing
// but the standard library and sync/annotations.h, so the packages below lib/sync (util, logger)
// use it too. See sync/sync.h for which mutex to use where.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sync/annotations.h"

namespace qm::sync {

class CAPABILITY("mutex") BasicMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class BasicLock;
  std::mutex m_;
};

// Holds the mutex from construction to destruction, apart from explicit Unlock/Lock pairs and
// the waits, which release it while they block and hold it again when they return. A predicate
// that reads guarded state is written as a lambda marked REQUIRES(mu), since the analysis
// checks the lambda on its own:
//
//   BasicLock lock(mu_);
//   lock.Wait(cv_, [&]() REQUIRES(mu_) { return done_; });
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(BasicMutex& m) ACQUIRE(m) : lock_(m.m_) {}
  ~BasicLock() RELEASE() {}
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // The analysis cannot see into the standard library's waits; the lock is held again when
  // each returns, as the callers' annotations say.
  void Wait(std::condition_variable& cv) NO_THREAD_SAFETY_ANALYSIS { cv.wait(lock_); }
  template <typename Pred>
  void Wait(std::condition_variable& cv, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    cv.wait(lock_, std::move(pred));
  }
  // False when the deadline passed first (with the predicate still false).
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline,
                 Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(lock_, deadline, std::move(pred));
  }
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           std::chrono::time_point<Clock, Duration> deadline)
      NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qm::sync
