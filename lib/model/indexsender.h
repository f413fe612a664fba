// Sending our index of a folder to one peer: a first pass with what the peer lacks, then one
// pass per local change, each in ascending sequence order and in bounded batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/set.h"
#include "protocol/connection.h"
#include "util/error.h"

namespace qm::model {

inline constexpr size_t kMaxBatchRecords = 1000;
inline constexpr size_t kMaxBatchBytes = 256000;
inline constexpr auto kIndexSenderPause = std::chrono::milliseconds(250);
inline constexpr auto kIndexSenderWait = std::chrono::seconds(60);

struct indexPass {
  int64_t maxSequence = 0;  // the highest sequence taken
  Error err;                // the first send or sorter error
  bool sorterFailed = false;  // err came from the sorter's temporary store
  bool storeFailed = false;   // err came from the walk of the index (a damaged store)
};

// One pass: every local record above minSequence, sorted by sequence and sent in batches; an
// Index first when minSequence is 0 (even an empty one), IndexUpdates otherwise.
indexPass sendIndexTo(int64_t minSequence, protocol::Connection& conn, const std::string& folder,
                      db::FileSet& fs, const std::string& location);

// Waits until something may have changed (or the time-out passed), given the wake-up
// generation seen before looking; answers the current generation.
using indexWaiter = std::function<uint64_t(uint64_t seen, std::chrono::milliseconds timeout)>;

// The sender task: passes until the connection closes or a pass fails; the pass that ended it.
indexPass sendIndexes(protocol::Connection& conn, const std::string& folder, db::FileSet& fs,
                      int64_t startSequence, const std::string& location,
                      const indexWaiter& wait, std::chrono::milliseconds pause = kIndexSenderPause);

}  // namespace qm::model
