// Hands file records back in ascending sequence order. Small sets are sorted in memory;
// past a byte limit the records move once into a temporary LevelDB store on disk, whose key
// order does the sorting, so a very large index is never held in memory at once.
//
//   auto s = NewIndexSorter(dir);
//   for (auto& f : files) if (Error err = s->Append(f)) return err;
//   s->Sorted([](const FileInfo& f) { send(f); return true; });
//   s->Close();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "util/error.h"

namespace qm::model {

// Encoded bytes an in-memory sorter holds before the next append spills to disk.
inline constexpr size_t kMaxInMemoryIndexSorterBytes = 524288;

class IndexSorter {
 public:
  virtual ~IndexSorter() = default;
  virtual Error Append(const protocol::FileInfo& f) = 0;
  // Releases what the sorter holds; a spilled sorter removes its directory.
  virtual void Close() = 0;
  // Visits the records in ascending sequence order until the visitor answers false; the
  // error is a failure of the store (the visit stops there).
  virtual Error Sorted(const std::function<bool(const protocol::FileInfo&)>& fn) = 0;
};

class internalIndexSorter : public IndexSorter {
 public:
  virtual Error copyTo(IndexSorter& dst) = 0;
  virtual bool full() const = 0;
};

class inMemoryIndexSorter final : public internalIndexSorter {
 public:
  explicit inMemoryIndexSorter(size_t maxBytes) : maxBytes_(maxBytes) {}
  Error Append(const protocol::FileInfo& f) override;
  void Close() override {}
  Error Sorted(const std::function<bool(const protocol::FileInfo&)>& fn) override;
  Error copyTo(IndexSorter& dst) override;
  bool full() const override { return bytes_ >= maxBytes_; }

 private:
  std::vector<protocol::FileInfo> files_;
  size_t bytes_ = 0;
  const size_t maxBytes_;
};

class onDiskIndexSorter;

// Made on disk in a new "tmp-index-sorter.*" directory inside location.
Result<std::unique_ptr<internalIndexSorter>> newOnDiskIndexSorter(const std::string& location);

// Starts in memory and spills once to disk at location.
class autoSwitchingIndexSorter final : public IndexSorter {
 public:
  explicit autoSwitchingIndexSorter(std::string location);
  ~autoSwitchingIndexSorter() override { Close(); }
  Error Append(const protocol::FileInfo& f) override;
  void Close() override { current_->Close(); }
  Error Sorted(const std::function<bool(const protocol::FileInfo&)>& fn) override {
    return current_->Sorted(fn);
  }
  bool onDisk() const { return onDisk_; }

 private:
  std::unique_ptr<internalIndexSorter> current_;
  const std::string location_;
  bool onDisk_ = false;
};

std::unique_ptr<autoSwitchingIndexSorter> NewIndexSorter(const std::string& location);

}  // namespace qm::model
