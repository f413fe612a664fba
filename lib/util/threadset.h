// Short-lived threads owned by the object that starts them.
//
// A service that answers events with a thread of its own (a connection closing, an index to
// send) must not leave those threads running unowned: at shut-down they would outlive what
// they use. A ThreadSet keeps every thread it started, joins the finished ones whenever a new
// one starts, and joins the rest in JoinAll and in its destructor.
//
//   qm::ThreadSet tasks;
//   tasks.Go([conn] { conn->Wait(); });
//   ...
//   tasks.JoinAll();   // from a thread that is not one of the set's own
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qm {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { JoinAll(); }

  // Runs fn on a new thread. May be called from one of the set's own threads. Throws
  // std::system_error, with the set as it was, when no thread can start.
  void Go(std::function<void()> fn);
  // Waits for every thread, including ones started meanwhile by the set's own threads. Must
  // not be called from one of them.
  void JoinAll();
  // Threads started and not yet joined.
  size_t Size() const;

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  // Moves the finished threads out of the list; the caller joins them without the lock.
  std::list<Entry> takeFinishedLocked();

  mutable std::mutex mu_;
  std::list<Entry> threads_;  // guarded by mu_
};

}  // namespace qm
