#include "util/threadset.h"

namespace qm {

std::list<ThreadSet::Entry> ThreadSet::takeFinishedLocked() {
  std::list<Entry> finished;
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  return finished;
}

void ThreadSet::Go(std::function<void()> fn) {
  std::list<Entry> finished;
  {
    std::lock_guard g(mu_);
    finished = takeFinishedLocked();
    auto it = threads_.emplace(threads_.end());
    // The new thread marks its entry under the lock, which is held until the entry holds it.
    try {
      it->thread = std::thread([this, it, fn = std::move(fn)] {
        fn();
        std::lock_guard done(mu_);
        it->done = true;
      });
    } catch (...) {
      // No thread to join: the entry goes, and the caller learns of the failure.
      threads_.erase(it);
      throw;
    }
  }
  for (auto& e : finished) e.thread.join();
}

void ThreadSet::JoinAll() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard g(mu_);
      if (threads_.empty()) return;
      all.swap(threads_);
    }
    for (auto& e : all) e.thread.join();
  }
}

size_t ThreadSet::Size() const {
  std::lock_guard g(mu_);
  return threads_.size();
}

}  // namespace qm
