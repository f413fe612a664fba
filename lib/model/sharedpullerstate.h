// The state one file shares between the copier, the pullers, the finisher and the progress
// emitter while it is pulled: the open temporary file, the block counters, the first failure
// and the list of blocks already in the temporary file.
#pragma once

#include <atomic>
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
#include "util/clock.h"
#include "util/error.h"

namespace qm::model {

// The length of what the entry's blocks make: the file's size, or a link's target length.
int64_t contentSize(const protocol::FileInfo& file);

// A block count as bytes, the last block counted as half a block.
int64_t pullerProgressSize(int64_t blocks);

class sharedPullerState;

// The positional writer over a state's temporary file. A write after the final close fails
// without touching any descriptor; the final close waits for the writes already running.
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
  // The times the progress emitter compares; the process's monotonic clock when unset.
  Clock* clock = nullptr;
};

// The emitter reads a file in flight straight from its state, so what it compares between two
// looks (creation and update times) are the values the pipeline set, not copies of them.
class sharedPullerState final : public pullerStateReader {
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
  // Done by the stage that settles a file's last block, before it hands the state over: the
  // complete temporary file (of at most 1 MiB) gets its final modification time on its
  // descriptor, which is then closed, so the finishers have less to do by name. Nothing
  // happens to a failed or incomplete state, or a second time.
  void settle();
  // What settle did: whether the temporary file has its final permission bits, the
  // modification time it showed afterwards (none when settle did not set it) and its length.
  struct settledTemp {
    bool mode = false;
    std::optional<fs::Time> mtime;
    std::optional<int64_t> size;  // the temporary file's length when it was closed
  };
  settledTemp settled() const;
  // Whether finalClose would close the file now. A stage that just settled a block of the
  // file hands the state to the finisher only then: the stage whose change made this true
  // always looks after making it, so no file is left unclosed.
  bool closeDue() const;

  // --- pullerStateReader ---
  const protocol::FileInfo& file() const override { return file_; }
  const std::string& folder() const override { return folder_; }
  Clock::TimePoint created() const override { return created_; }
  pullerProgress Progress() const override;
  Clock::TimePoint Updated() const override;
  std::vector<int32_t> Available() const override;
  Clock::TimePoint AvailableUpdated() const override;

  // The version, which the finisher may replace while the emitter reads it.
  protocol::Vector Version() const;
  void setVersion(protocol::Vector v);

  // Fixed before the state is shared.
  const fs::Root root;
  const std::string tempRel;
  const std::string tempName;
  const std::string realName;
  const int reused;
  const bool ignorePerms;
  const bool sparse;

 private:
  friend class lockedWriterAt;
  void failLocked(std::string_view context, const Error& err);
  Error openLocked();
  // Waits for the writes running outside the lock (none can start while it is held).
  void awaitWritesLocked();
  // Sets the mode of a new file, pre-sizes it and keeps it as the open temporary file.
  Error keepOpenLocked(fs::File f, mode_t mode);

  const protocol::FileInfo file_;
  const std::string folder_;
  Clock& clock_;
  const Clock::TimePoint created_;

  mutable std::unique_ptr<sync::RWMutex> mut_;
  protocol::Vector version_;  // guarded by mut_ after sharing
  Error err_;
  std::optional<fs::File> fd_;
  int copyTotal_ = 0;
  int pullTotal_ = 0;
  int copyOrigin_ = 0;
  int copyNeeded_ = 0;
  int pullNeeded_ = 0;
  Clock::TimePoint updated_{};
  bool closed_ = false;
  bool settledDone_ = false;
  settledTemp settled_;
  // The mode the temporary file was created or opened with.
  std::optional<uint32_t> tempMode_;
  // Writes running outside the lock. Each starts under the lock while the file is open and
  // not closed, so once finalClose holds the lock for writing none can start, and it waits
  // for this to drop to zero before it closes the descriptor.
  std::atomic<int> writing_{0};
  std::vector<int32_t> available_;
  Clock::TimePoint availableUpdated_{};
};

}  // namespace qm::model
