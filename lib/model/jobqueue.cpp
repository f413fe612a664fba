/*
 * Keeps two lists under one mutex: entries move from the queue to the in-progress list on Pop and
 * leave that list on Done. The reordering methods touch only the queued entries, so names already
 * taken are unaffected. Each method holds the lock for its whole run, so a caller of Jobs sees
 * both lists at one moment.
 */
#include "model/jobqueue.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace qm::model {

int64_t pullerRandIntn(int64_t n) {
  // Not seeded from the clock: every run draws the same sequence, as the shuffles' users
  // expect from a plain pseudo-random generator.
  static std::mutex mu;
  // The distribution includes both ends, hence n - 1 as the upper one. An n of 0 would give an
  // invalid range, so callers must have at least one element.
  static std::mt19937_64 gen(1);
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

jobQueue::jobQueue() : mut_(sync::NewMutex()) {}

void jobQueue::Push(std::string name, int64_t size,
                    std::chrono::system_clock::time_point modified) {
  sync::MutexLock lock(*mut_);
  queued_.push_back({std::move(name), size, modified});
}

std::pair<std::string, bool> jobQueue::Pop() {
  sync::MutexLock lock(*mut_);
  if (queued_.empty()) return {"", false};
  // The name is moved out before its entry is destroyed, then copied into progress_ before it is
  // moved to the caller.
  std::string name = std::move(queued_.front().name);
  queued_.pop_front();
  progress_.push_back(name);
  return {std::move(name), true};
}

void jobQueue::BringToFront(const std::string& name) {
  sync::MutexLock lock(*mut_);
  auto it = std::find_if(queued_.begin(), queued_.end(),
                         [&](const jobQueueEntry& e) { return e.name == name; });
  // Covers an empty queue too, where begin and end are equal.
  if (it == queued_.end() || it == queued_.begin()) return;
  // Only the range up to and including the entry turns: with a, b, c, d and c wanted, the result
  // is c, a, b, d.
  std::rotate(queued_.begin(), it, it + 1);
}

void jobQueue::Done(const std::string& name) {
  sync::MutexLock lock(*mut_);
  auto it = std::find(progress_.begin(), progress_.end(), name);
  if (it != progress_.end()) progress_.erase(it);
}

std::pair<std::vector<std::string>, std::vector<std::string>> jobQueue::Jobs() const {
  sync::MutexLock lock(*mut_);
  std::vector<std::string> queued;
  queued.reserve(queued_.size());
  for (const auto& e : queued_) queued.push_back(e.name);
  // The returned pair is built before the lock is released, so copying progress_ here is still
  // guarded.
  return {progress_, std::move(queued)};
}

void jobQueue::Shuffle() {
  sync::MutexLock lock(*mut_);
  const auto n = static_cast<int64_t>(queued_.size());
  // Takes the generator's mutex while holding mut_; the generator never takes a queue's lock, so
  // the order cannot reverse. An empty queue skips the loop and draws nothing.
  for (int64_t i = 0; i < n; ++i) std::swap(queued_[i], queued_[pullerRandIntn(n)]);
}

void jobQueue::SortSmallestFirst() {
  sync::MutexLock lock(*mut_);
  std::sort(queued_.begin(), queued_.end(),
            [](const jobQueueEntry& a, const jobQueueEntry& b) { return a.size < b.size; });
}

void jobQueue::SortLargestFirst() {
  sync::MutexLock lock(*mut_);
  // Swapping the operands gives descending order and stays a strict comparison, as std::sort
  // requires; a negated less-than would not be.
  std::sort(queued_.begin(), queued_.end(),
            [](const jobQueueEntry& a, const jobQueueEntry& b) { return b.size < a.size; });
}

void jobQueue::SortOldestFirst() {
  sync::MutexLock lock(*mut_);
  std::sort(queued_.begin(), queued_.end(), [](const jobQueueEntry& a, const jobQueueEntry& b) {
    return a.modified < b.modified;
  });
}

void jobQueue::SortNewestFirst() {
  sync::MutexLock lock(*mut_);
  std::sort(queued_.begin(), queued_.end(), [](const jobQueueEntry& a, const jobQueueEntry& b) {
    return b.modified < a.modified;
  });
}

}  // namespace qm::model
