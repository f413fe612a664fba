// The index sorter: in memory, then once on disk.
#include "model/indexsorter.h"

#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "model/model.h"
#include "util/panic.h"

namespace qm::model {

namespace {

// An encoding failure here is treated as a programming error, so it panics instead of returning an
// Error the way a failed store write does.
std::vector<uint8_t> mustMarshal(const protocol::FileInfo& f) {
  auto bytes = f.Marshal();
  if (!bytes) Panic("bug: marshalling FileInfo should never fail: " + bytes.error().message());
  return std::move(*bytes);
}

}  // namespace

// The size is added after the record is stored, and full() is asked only before the next append.
// The total can therefore pass the limit by part of one record, and a first record larger than the
// whole limit is still accepted.
Error inMemoryIndexSorter::Append(const protocol::FileInfo& f) {
  files_.push_back(f);
  bytes_ += f.ProtoSize();
  return {};
}

// Sorts files_ in place, so a repeated call works on a list already in order. The visitor must not
// append to this sorter, because growing files_ would invalidate the loop's iterators.
Error inMemoryIndexSorter::Sorted(const std::function<bool(const protocol::FileInfo&)>& fn) {
  std::sort(files_.begin(), files_.end(),
            [](const auto& a, const auto& b) { return a.Sequence < b.Sequence; });
  for (const auto& f : files_) {
    if (!fn(f)) break;
  }
  return {};
}

// Copies in whatever order files_ has at the moment, since the destination does its own sorting.
// The first failed append ends the copy, and files_ is left intact.
Error inMemoryIndexSorter::copyTo(IndexSorter& dst) {
  for (const auto& f : files_) {
    if (Error err = dst.Append(f)) return err;
  }
  return {};
}

class onDiskIndexSorter final : public internalIndexSorter {
 public:
  onDiskIndexSorter(std::unique_ptr<leveldb::DB> db, std::string dir)
      : db_(std::move(db)), dir_(std::move(dir)) {}
  ~onDiskIndexSorter() override { Close(); }

  Error Append(const protocol::FileInfo& f) override {
    const std::vector<uint8_t> value = mustMarshal(f);
    const auto seq = static_cast<uint64_t>(f.Sequence);
    char key[8];
    // LevelDB's default comparator orders keys byte by byte, so the most significant byte must
    // come first for key order to equal numeric order. Sequence 255 ends in bytes 0, 255 and
    // sequence 256 in 1, 0, so 256 sorts later; with the low byte first it would sort before 1.
    // Two records with one sequence share a key, and the later replaces the earlier.
    for (int i = 0; i < 8; i++) key[i] = static_cast<char>(seq >> (56 - 8 * i));
    leveldb::Status st =
        db_->Put(leveldb::WriteOptions(), leveldb::Slice(key, 8),
                 leveldb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
    if (!st.ok()) return Error("writing to temporary database: " + st.ToString());
    return {};
  }

  void Close() override {
    // Close may run twice, once by the owner and again from the destructor; the empty db_ marks
    // the second call. Append and Sorted use db_ unchecked, so neither may follow Close.
    if (!db_) return;
    l().Debugf("onDiskIndexSorter %p closes", static_cast<const void*>(this));
    // The database is closed before its directory goes, so LevelDB no longer has files open there.
    // The error_code form of remove_all reports file system errors without throwing, which matters
    // when the destructor is the caller.
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Error Sorted(const std::function<bool(const protocol::FileInfo&)>& fn) override {
    // LevelDB requires iterators to be gone before their database is deleted. The local owner
    // ensures that on each return path, but the visitor must not call Close on this sorter.
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      protocol::FileInfo f;
      const leveldb::Slice v = it->value();
      if (Error err = f.Unmarshal({reinterpret_cast<const uint8_t*>(v.data()), v.size()})) {
        return Error("unmarshal failed: " + err.message());
      }
      if (!fn(f)) return {};
    }
    // Valid() turns false at the end of the data and also on a read error; only the status tells a
    // complete visit from one cut short.
    if (!it->status().ok()) return Error("reading temporary database: " + it->status().ToString());
    return {};
  }

  // Not reached through autoSwitchingIndexSorter, which copies only when full() is true, and here
  // it is always false.
  Error copyTo(IndexSorter&) override { Panic("unsupported"); }
  bool full() const override { return false; }

 private:
  std::unique_ptr<leveldb::DB> db_;
  const std::string dir_;
};

Result<std::unique_ptr<internalIndexSorter>> newOnDiskIndexSorter(const std::string& location) {
  std::string tmpl = (std::filesystem::path(location) / "tmp-index-sorter.XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl, so from here on tmpl holds the real directory
  // name. It does not create parents: location must already exist.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Unexpected(Error("creating temporary directory: " + std::string(std::strerror(errno))));
  }
  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.max_open_files = 10;
  opts.write_buffer_size = 524288;
  leveldb::DB* raw = nullptr;
  leveldb::Status st = leveldb::DB::Open(opts, tmpl, &raw);
  if (!st.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return Unexpected(Error("creating temporary database: " + st.ToString()));
  }
  // From here the sorter owns both the database and the directory, and its destructor cleans up;
  // before this point the failure path has to remove the directory itself.
  auto s = std::make_unique<onDiskIndexSorter>(std::unique_ptr<leveldb::DB>(raw), tmpl);
  l().Debugf("onDiskIndexSorter %p created at %s", static_cast<const void*>(s.get()), tmpl);
  return std::unique_ptr<internalIndexSorter>(std::move(s));
}

autoSwitchingIndexSorter::autoSwitchingIndexSorter(std::string location)
    : current_(std::make_unique<inMemoryIndexSorter>(kMaxInMemoryIndexSorterBytes)),
      location_(std::move(location)) {}

// The check comes before the add: the record that brings the total to exactly 524288 bytes stays
// in memory, and the next one causes the spill.
Error autoSwitchingIndexSorter::Append(const protocol::FileInfo& f) {
  if (current_->full()) {
    l().Debugf("sorter %p spills to disk", static_cast<const void*>(this));
    auto next = newOnDiskIndexSorter(location_);
    if (!next) return next.error();
    if (Error err = current_->copyTo(**next)) {
      (*next)->Close();
      return err;
    }
    // The switch happens only after a complete copy. If creating or filling the store fails,
    // current_ is still the in-memory sorter with its earlier records, though the new record was
    // not added. The assignment frees the in-memory copy.
    current_ = std::move(*next);
    onDisk_ = true;
  }
  return current_->Append(f);
}

std::unique_ptr<autoSwitchingIndexSorter> NewIndexSorter(const std::string& location) {
  return std::make_unique<autoSwitchingIndexSorter>(location);
}

}  // namespace qm::model
