// The state one file shares between the copier, the pullers, the finisher and the progress
// emitter while it is pulled: the open temporary file, the block counters, the first failure
// and the list of blocks already in the temporary file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fs/root.h"
#include "model/progressemitter.h"
#include "protocol/messages.h"
#include "sync/sync.h"
#include "util/error.h"

namespace qm::model {

// A block count as bytes, the last block counted as half a block.
int64_t pullerProgressSize(int64_t blocks);

class sharedPullerState;

// The positional writer over a state's temporary file; every write holds the state's lock,
// and a write after the final close fails without touching any descriptor.
class lockedWriterAt {
 public:
  explicit lockedWriterAt(sharedPullerState* state) : state_(state) {}
  Error WriteAt(std::span<const uint8_t> data, int64_t offset) const;

 private:
  sharedPullerState* state_;
};

// Set once by the planner before the state is shared.
struct sharedPullerStateInit {
  protocol::FileInfo file;
  std::string folder;
  std::string tempRel;      // folder-relative temporary name
  std::string tempName;     // full paths, for messages
  std::string realName;
  std::vector<int32_t> reused;  // indexes of the blocks a leftover temporary file holds
  int blocksToFetch = 0;
  bool ignorePerms = false;
  protocol::Vector version;
  bool sparse = false;
};

class sharedPullerState {
 public:
  // root: the folder's root; every file operation goes through it.
  sharedPullerState(fs::Root root, sharedPullerStateInit init);

  // The writer over the temporary file, opening (or creating) it on first use.
  Result<lockedWriterAt> tempFile();

  // Records the first failure (logged once); later ones are dropped.
  void fail(std::string_view context, const Error& err);
  Error failed() const;

  void copyDone(const protocol::BlockInfo& block);
  void copiedFromOrigin();
  void pullStarted();
  void pullDone(const protocol::BlockInfo& block);
  // Closes the temporary file once every block is in or the state failed: (true, failure)
  // the first time that holds, (false, none) before and after.
  std::pair<bool, Error> finalClose();

  pullerProgress Progress() const;
  std::chrono::system_clock::time_point Updated() const;
  std::chrono::system_clock::time_point AvailableUpdated() const;
  std::vector<int32_t> Available() const;

  // The version, which the finisher may replace while the emitter reads it.
  protocol::Vector Version() const;
  void setVersion(protocol::Vector v);

  // Fixed before the state is shared.
  const protocol::FileInfo file;
  const std::string folder;
  const fs::Root root;
  const std::string tempRel;
  const std::string tempName;
  const std::string realName;
  const int reused;
  const bool ignorePerms;
  const bool sparse;
  const std::chrono::system_clock::time_point created;

 private:
  friend class lockedWriterAt;
  void failLocked(std::string_view context, const Error& err);
  Error openLocked();

  mutable std::unique_ptr<sync::RWMutex> mut_;
  protocol::Vector version_;  // guarded by mut_ after sharing
  Error err_;
  std::optional<fs::File> fd_;
  int copyTotal_ = 0;
  int pullTotal_ = 0;
  int copyOrigin_ = 0;
  int copyNeeded_ = 0;
  int pullNeeded_ = 0;
  std::chrono::system_clock::time_point updated_{};
  bool closed_ = false;
  std::vector<int32_t> available_;
  std::chrono::system_clock::time_point availableUpdated_{};
};

}  // namespace qm::model
