// The pool of hasher tasks that completes file records with their size and block list.
// Internal to the scanner; the walker feeds it.
#pragma once

#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "fs/root.h"
#include "protocol/messages.h"
#include "scanner/blocks.h"
#include "util/chan.h"

namespace qm::scanner {

// Closed channels that tell tasks to give up; any one of them closed is enough.
using CancelSet = std::vector<Chan<std::monostate>>;

// True when one of the channels is closed.
bool IsCancelled(const CancelSet& cancel);

// Starts workers tasks that take records from inbox, hash the named files beneath root and
// hand the completed records to outbox. A file that cannot be hashed is dropped. When every
// worker has ended (inbox closed, or a cancel channel closed) and also_wait is closed, done is
// closed (when given) and then outbox. The destructor waits for all of its tasks.
class parallelHasher {
 public:
  parallelHasher(fs::Root root, int block_size, int workers, Chan<protocol::FileInfo> outbox,
                 Chan<protocol::FileInfo> inbox, Counter* counter,
                 std::optional<Chan<std::monostate>> done, CancelSet cancel,
                 Chan<std::monostate> also_wait);
  ~parallelHasher();
  parallelHasher(const parallelHasher&) = delete;
  parallelHasher& operator=(const parallelHasher&) = delete;

 private:
  std::jthread closer_;
};

// Hands f to ch unless cancelled first; false when cancelled.
bool HandOn(const Chan<protocol::FileInfo>& ch, protocol::FileInfo f, const CancelSet& cancel);

// Records of directories or deleted files are a bug of the caller.
void hashFiles(const fs::Root& root, int block_size, const Chan<protocol::FileInfo>& outbox,
               const Chan<protocol::FileInfo>& inbox, Counter* counter, const CancelSet& cancel);

}  // namespace qm::scanner
