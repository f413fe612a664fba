// The pool of hasher tasks that completes file records with their size and block list.
// Internal to the scanner; the walker feeds it.
#pragma once

#include <memory>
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

// Records handed to a hasher in one channel operation. Shared so that an offer nobody takes
// at once (Chan::TrySend drops what it could not send) leaves the batch with its sender.
using FileBatch = std::shared_ptr<std::vector<protocol::FileInfo>>;

// Collects the records for the hashers into batches. A batch is handed over once it is
// full, or (when eager) earlier whenever a hasher is waiting for work, so idle hashers are
// never kept waiting while the walk goes on, and busy ones take many records per hand-off.
class Batcher {
 public:
  // A batch is full at this many records or this many bytes to hash: small enough that
  // the last batches of a scan keep every hasher busy, large enough that one hand-off
  // serves many small files.
  static constexpr size_t kMaxFiles = 64;
  static constexpr int64_t kMaxBytes = int64_t{1} << 20;

  Batcher(Chan<FileBatch> to, bool eager) : to_(std::move(to)), eager_(eager) {}

  // Adds f; hands the batch over when it is full, waiting for a hasher (false when cancelled
  // first), or when eager and a hasher is waiting anyway.
  bool Add(protocol::FileInfo f, const CancelSet& cancel);
  // When eager, hands what is held to a hasher that is waiting now, if any.
  void Offer();
  // Hands what is held over, waiting for a hasher; false when cancelled first.
  bool Flush(const CancelSet& cancel);

 private:
  Chan<FileBatch> to_;
  const bool eager_;
  FileBatch held_;
  int64_t bytes_ = 0;
};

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
  // The same with an inbox of batches: each worker takes a whole batch at a time.
  parallelHasher(fs::Root root, int block_size, int workers, Chan<protocol::FileInfo> outbox,
                 Chan<FileBatch> inbox, Counter* counter, std::optional<Chan<std::monostate>> done,
                 CancelSet cancel, Chan<std::monostate> also_wait);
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
// The same over batches. Cancel is watched before each record of a batch is handed on, so a
// cancelled worker drops the rest of its batch.
void hashFiles(const fs::Root& root, int block_size, const Chan<protocol::FileInfo>& outbox,
               const Chan<FileBatch>& inbox, Counter* counter, const CancelSet& cancel);

}  // namespace qm::scanner
