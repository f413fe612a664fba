// The queue of files a send-receive folder pulls: the queued entries in the order they will be
// taken, and the names taken and not yet finished. Names need not be unique; the operations
// that search act on the first occurrence.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sync/sync.h"

namespace qm::model {

struct jobQueueEntry {
  std::string name;
  int64_t size = 0;
  // The global version's modification time, to the nanosecond.
  std::chrono::system_clock::time_point modified{};
};

class jobQueue {
 public:
  jobQueue();

  void Push(std::string name, int64_t size, std::chrono::system_clock::time_point modified);
  // The head of the queue, now listed as in progress; ("", false) when nothing is queued.
  std::pair<std::string, bool> Pop();
  // Moves the first queued entry with this name to the head; the others keep their order.
  void BringToFront(const std::string& name);
  // Removes the first occurrence of the name from the in-progress list.
  void Done(const std::string& name);
  // Fresh copies: (in progress, in pop order; queued, head first).
  std::pair<std::vector<std::string>, std::vector<std::string>> Jobs() const;

  // Each position i exchanged with a position drawn from the whole list, using the shared
  // non-cryptographic generator.
  void Shuffle();
  // Unstable sorts of the queued entries.
  void SortSmallestFirst();
  void SortLargestFirst();
  void SortOldestFirst();
  void SortNewestFirst();

 private:
  std::unique_ptr<sync::Mutex> mut_;
  std::vector<std::string> progress_;   // guarded by mut_
  std::deque<jobQueueEntry> queued_;    // guarded by mut_; popped from the front
};

// The process-wide non-cryptographic generator with its fixed seed 1, shared by the queue
// shuffle and the block shuffle. Uniform in [0, n) for n > 0; thread-safe.
int64_t pullerRandIntn(int64_t n);

}  // namespace qm::model
