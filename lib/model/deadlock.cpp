#include "model/deadlock.h"

#include "util/panic.h"

namespace qm::model {

// One watched lock: the watcher thread asks the prober thread to take the lock and waits for
// it to say it did. The prober is a thread of its own so that the watcher can give up on a
// probe that hangs.
struct deadlockDetector::watcher {
  std::string name;
  sync::RWMutex* lock = nullptr;
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t asked = 0;     // probes requested
  uint64_t answered = 0;  // probes that took and released the lock
  std::jthread prober;
  std::jthread loop;
};

deadlockDetector::deadlockDetector(std::chrono::nanoseconds timeout, Report report)
    : timeout_(timeout),
      report_(report ? std::move(report) : Report([](const std::string& text) { Panic(text); })) {}

deadlockDetector::~deadlockDetector() {
  for (auto& w : watchers_) {
    w->loop.request_stop();
    w->prober.request_stop();
  }
  for (auto& w : watchers_) {
    w->cv.notify_all();
    if (w->loop.joinable()) w->loop.join();
    if (w->prober.joinable()) w->prober.join();
  }
}

void deadlockDetector::Watch(const std::string& name, sync::RWMutex* lock) {
  {
    std::lock_guard guard(mu_);
    lockers_[name] = lock;
  }
  auto w = std::make_unique<watcher>();
  w->name = name;
  w->lock = lock;
  watcher& ref = *w;
  watchers_.push_back(std::move(w));
  ref.prober = std::jthread([this, &ref](std::stop_token stop) { probe(ref, stop); });
  ref.loop = std::jthread([this, &ref](std::stop_token stop) { run(ref, stop); });
}

void deadlockDetector::probe(watcher& w, std::stop_token stop) {
  uint64_t done = 0;
  while (true) {
    {
      std::unique_lock lock(w.mu);
      if (!w.cv.wait(lock, stop, [&] { return w.asked > done; })) return;
      done = w.asked;
    }
    w.lock->Lock();
    w.lock->Unlock();
    {
      std::lock_guard lock(w.mu);
      w.answered = done;
    }
    w.cv.notify_all();
  }
}

void deadlockDetector::run(watcher& w, std::stop_token stop) {
  while (true) {
    std::unique_lock lock(w.mu);
    if (w.cv.wait_for(lock, stop, timeout_ / 4, [] { return false; }) || stop.stop_requested()) {
      return;
    }
    const uint64_t probe = ++w.asked;
    w.cv.notify_all();
    const bool taken = w.cv.wait_for(lock, stop, timeout_, [&] { return w.answered >= probe; });
    if (stop.stop_requested()) return;
    if (!taken) {
      lock.unlock();
      report_(report(w.name));
      return;
    }
  }
}

std::string deadlockDetector::report(const std::string& name) {
  std::string text = "deadlock detected at " + name;
  std::lock_guard guard(mu_);
  for (const auto& [other, lock] : lockers_) {
    if (auto* holdable = dynamic_cast<const sync::Holdable*>(lock)) {
      text += "\n===" + other + "===\n" + holdable->Holders();
    }
  }
  return text;
}

}  // namespace qm::model
