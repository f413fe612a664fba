// The block map: for every block of every local file, an entry keyed by folder, block hash and
// file name whose value is the block's index in the file. The block finder answers where a
// block with a given hash exists, across folders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/instance.h"
#include "protocol/messages.h"
#include "util/error.h"

namespace qm::db {

// The entries of one folder. Each operation returns the first write error; batches written
// before it stay written.
class BlockMap {
 public:
  BlockMap(std::shared_ptr<Instance> db, uint32_t folder);

  // Puts one entry per block of every record that is not a directory, deleted or invalid.
  Error Add(const std::vector<protocol::FileInfo>& files);
  // Directories are skipped; deleted or invalid records delete their listed blocks' entries,
  // others put theirs.
  Error Update(const std::vector<protocol::FileInfo>& files);
  // The same over records held elsewhere (the file set passes the changed records of an
  // update without copying them).
  Error Update(const std::vector<const protocol::FileInfo*>& files);
  // Deletes the entries of every listed block.
  Error Discard(const std::vector<protocol::FileInfo>& files);
  // Deletes every entry of the folder.
  Error Drop();

 private:
  std::shared_ptr<internal::Store> db_;
  uint32_t folder_;
};

// Called with a candidate place of a block: folder ID, file name (platform form), block
// index; returns true to stop.
using BlockFinderFunc =
    std::function<bool(std::string_view folder, std::string_view file, int32_t index)>;

class BlockFinder {
 public:
  explicit BlockFinder(std::shared_ptr<Instance> db);

  // Offers fn every known place of a block with this hash, folder by folder in the given
  // order, names in byte order; true as soon as fn returned true. A store failure on the way
  // ends the search with false (and shows in the store's Damage when it is damage).
  bool Iterate(const std::vector<std::string>& folders, std::span<const uint8_t> hash,
               const BlockFinderFunc& fn) const;
  // Moves one entry from old_hash to new_hash (file as handed out by Iterate).
  Error Fix(std::string_view folder, std::string_view file, int32_t index,
            std::span<const uint8_t> old_hash, std::span<const uint8_t> new_hash);
  std::string String() const;

 private:
  bool IterateFolders(const std::vector<std::string>& folders, std::span<const uint8_t> hash,
                      const BlockFinderFunc& fn) const;
  std::shared_ptr<internal::Store> db_;
};

}  // namespace qm::db
