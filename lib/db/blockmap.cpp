/*
 * Writes, removes and looks up the entries that lead from a block's hash to the files holding it.
 * KeyBuilder lays out a key as type, folder number, hash and file name, so a scan over the first
 * three finds the files with that hash. BlockMap and BlockFinder::Fix send their changes through a
 * Batch and run inside Guarded, while the readWriteTransaction methods only queue operations in
 * the transaction's own buffers.
 */
#include "db/blockmap.h"

#include <leveldb/write_batch.h>

#include <algorithm>

#include "db/internal/failure.h"
#include "db/internal/util.h"
#include "db/internal/store.h"
#include "db/internal/transactions.h"
#include "osutil/osutil.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

constexpr int kMaxBatchSize = 0x40000;  // operations; tested before each file
constexpr size_t kKeyPrefixLength = 1 + 4 + 32;

// Builds block keys for one folder in a buffer reused across the blocks of a call.
class KeyBuilder {
 public:
  explicit KeyBuilder(uint32_t folder) {
    key_.resize(5);
    key_[0] = char(KeyTypeBlock);
    PutUint32(key_.data() + 1, folder);
  }
  // The view points into key_ and holds only until the next call, so callers copy the bytes before
  // they ask for another key. Cutting back to 5 bytes keeps the type and folder number and drops
  // the previous hash and name.
  std::string_view Key(std::span<const uint8_t> hash, std::string_view name) {
    key_.resize(5);
    key_.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    key_.append(name);
    return key_;
  }

 private:
  std::string key_;
};

// Collects puts and deletes and counts them in ops_. Destruction writes nothing, so an operation
// has to end with Write or lose what came after the last flush.
class Batch {
 public:
  explicit Batch(leveldb::DB* db) : db_(db) {}
  void Put(std::string_view k, std::string_view v) {
    batch_.Put(leveldb::Slice(k.data(), k.size()), leveldb::Slice(v.data(), v.size()));
    ops_++;
  }
  void Delete(std::string_view k) {
    batch_.Delete(leveldb::Slice(k.data(), k.size()));
    ops_++;
  }
  // Writes and empties the batch once it holds more than the limit.
  void CheckFlush() {
    if (ops_ > kMaxBatchSize) Write();
  }
  void Write() {
    leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch_);
    // Cleared before the status is looked at, so the batch is empty and the count zero even when
    // the write failed.
    batch_.Clear();
    ops_ = 0;
    if (!s.ok()) internal::Fail(s);
  }

 private:
  leveldb::DB* db_;
  leveldb::WriteBatch batch_;
  int ops_ = 0;
};

std::string IndexValue(size_t index) {
  std::string v(4, '\0');
  PutUint32(v.data(), uint32_t(index));
  return v;
}

std::span<const uint8_t> HashOf(const protocol::BlockInfo& b) { return b.Hash; }

}  // namespace

BlockMap::BlockMap(std::shared_ptr<Instance> db, uint32_t folder)
    : db_(Of(db)), folder_(folder) {}

Error BlockMap::Add(const std::vector<protocol::FileInfo>& files) {
  return internal::Guarded(*db_, [&] {
    Batch batch(db_->store());
    KeyBuilder keys(folder_);
    for (const auto& f : files) {
      // Tested between files, so the entries of one file go out in a single write; a batch can
      // pass the limit by the blocks of the last file added.
      batch.CheckFlush();
      if (f.IsDirectory() || f.IsDeleted() || f.IsInvalid()) continue;
      for (size_t i = 0; i < f.Blocks.size(); i++) {
        // Blocks with equal hashes in one file share a key, and the later put replaces the earlier
        // one, so the last index stays.
        batch.Put(keys.Key(HashOf(f.Blocks[i]), f.Name), IndexValue(i));
      }
    }
    batch.Write();
  });
}

Error BlockMap::Update(const std::vector<protocol::FileInfo>& files) {
  std::vector<const protocol::FileInfo*> ptrs;
  ptrs.reserve(files.size());
  for (const auto& f : files) ptrs.push_back(&f);
  return Update(ptrs);
}

Error BlockMap::Update(const std::vector<const protocol::FileInfo*>& files) {
  return internal::Guarded(*db_, [&] {
    Batch batch(db_->store());
    KeyBuilder keys(folder_);
    for (const protocol::FileInfo* fp : files) {
      const protocol::FileInfo& f = *fp;
      batch.CheckFlush();
      if (f.IsDirectory()) continue;
      // Only blocks the record lists now are touched. Entries of blocks that just an earlier
      // version had stay until Discard is given that version.
      bool remove = f.IsDeleted() || f.IsInvalid();
      for (size_t i = 0; i < f.Blocks.size(); i++) {
        auto key = keys.Key(HashOf(f.Blocks[i]), f.Name);
        if (remove) {
          batch.Delete(key);
        } else {
          batch.Put(key, IndexValue(i));
        }
      }
    }
    batch.Write();
  });
}

Error BlockMap::Discard(const std::vector<protocol::FileInfo>& files) {
  return internal::Guarded(*db_, [&] {
    Batch batch(db_->store());
    KeyBuilder keys(folder_);
    for (const auto& f : files) {
      batch.CheckFlush();
      for (const auto& b : f.Blocks) batch.Delete(keys.Key(HashOf(b), f.Name));
    }
    batch.Write();
  });
}

Error BlockMap::Drop() {
  return internal::Guarded(*db_, [&] {
    Batch batch(db_->store());
    std::string prefix(5, '\0');
    prefix[0] = char(KeyTypeBlock);
    PutUint32(prefix.data() + 1, folder_);
    // A LevelDB iterator reads the store as it was when the iterator was made, so flushing deletes
    // halfway does not disturb the scan.
    for (PrefixIterator it(db_->store(), nullptr, prefix); it.Valid(); it.Next()) {
      batch.CheckFlush();
      batch.Delete(it.key());
    }
    batch.Write();
  });
}

void readWriteTransaction::addBlockOp(std::string_view key, uint32_t index, bool remove) {
  // The offset is taken before the key is appended. Offsets stay right when blockKeys_ grows and
  // moves its storage; views into it would not.
  blockOps_.push_back({blockKeys_.size(), key.size(), index, remove});
  blockKeys_.append(key);
}

// Reduces a block list to what the map holds for it: one place per distinct hash, at its last
// index, in hash order. Hashes 1, 1, 2 give 1 at index 1 and 2 at index 2. The places borrow the
// hash bytes, so the blocks must stay alive while out is in use.
void readWriteTransaction::entriesOf(std::span<const protocol::BlockInfo> blocks,
                                     std::vector<BlockPlace>& out) {
  out.clear();
  for (size_t i = 0; i < blocks.size(); i++) out.push_back({HashOf(blocks[i]), uint32_t(i)});
  auto less = [](const BlockPlace& a, const BlockPlace& b) {
    return std::lexicographical_compare(a.hash.begin(), a.hash.end(), b.hash.begin(),
                                        b.hash.end());
  };
  // Stable, so that of equal hashes the last index comes last: its put is the one that stays.
  std::stable_sort(out.begin(), out.end(), less);
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); i++) {
    // Of a run of equal hashes only the last passes. kept never runs ahead of i, so compacting in
    // place overwrites only entries already dealt with.
    if (i + 1 < out.size() && std::ranges::equal(out[i].hash, out[i + 1].hash)) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

// Queues the operations that take a file's entries from its old record to the new one. old_listed
// tells whether the old blocks have entries under name; a null now means that no record takes the
// old one's place.
void readWriteTransaction::changeBlocks(uint32_t folder, std::string_view name,
                                        std::span<const protocol::BlockInfo> old_blocks,
                                        bool old_listed, const protocol::FileInfo* now) {
  KeyBuilder keys(folder);
  const bool now_listed =
      now != nullptr && !now->IsDirectory() && !now->IsDeleted() && !now->IsInvalid();
  if (old_listed && now_listed && now->Name == name) {
    // Both records have entries under the same name: the stored entries are exactly the old
    // record's blocks at their last index, so only what differs is written.
    const auto& blocks = now->Blocks;
    if (blocks.size() == old_blocks.size() &&
        std::ranges::equal(blocks, old_blocks, [](const auto& a, const auto& b) {
          return std::ranges::equal(a.Hash, b.Hash);
        })) {
      return;
    }
    entriesOf(old_blocks, oldPlaces_);
    entriesOf(blocks, newPlaces_);
    auto o = oldPlaces_.begin();
    // Walks both sorted lists side by side. From 1, 2, 3 to 1, 9, 3: hash 1 matches at index 0,
    // hash 3 first deletes the smaller 2 and then matches at index 2, and 9 is put, which makes
    // two operations.
    for (const BlockPlace& n : newPlaces_) {
      auto before = [&](const BlockPlace& a) {
        return std::lexicographical_compare(a.hash.begin(), a.hash.end(), n.hash.begin(),
                                            n.hash.end());
      };
      for (; o != oldPlaces_.end() && before(*o); ++o) addBlockOp(keys.Key(o->hash, name), 0, true);
      if (o != oldPlaces_.end() && std::ranges::equal(o->hash, n.hash)) {
        // The key is the same, so a put with the new index overwrites the entry and no delete is
        // needed.
        if (o->index != n.index) addBlockOp(keys.Key(n.hash, name), n.index, false);
        ++o;
        continue;
      }
      addBlockOp(keys.Key(n.hash, name), n.index, false);
    }
    // What is left sorts after the last new hash, or is the whole old list when the new one is
    // empty.
    for (; o != oldPlaces_.end(); ++o) addBlockOp(keys.Key(o->hash, name), 0, true);
    return;
  }
  // Deletes are queued ahead of the puts below, so that with operations applied in order a key
  // found in both lists ends up present.
  for (const auto& b : old_blocks) addBlockOp(keys.Key(HashOf(b), name), 0, true);
  if (now == nullptr || now->IsDirectory()) return;
  // A deleted or invalid record takes away the entries of the blocks it still lists.
  const bool remove = !now_listed;
  for (size_t i = 0; i < now->Blocks.size(); i++) {
    addBlockOp(keys.Key(HashOf(now->Blocks[i]), now->Name), uint32_t(i), remove);
  }
}

BlockFinder::BlockFinder(std::shared_ptr<Instance> db) : db_(Of(db)) {}

bool BlockFinder::Iterate(const std::vector<std::string>& folders, std::span<const uint8_t> hash,
                          const BlockFinderFunc& fn) const {
  // A store failure ends the search as "not found" (the block is fetched from a peer
  // instead); the failure is noted on the store.
  bool found = false;
  (void)internal::Guarded(*db_, [&] { found = IterateFolders(folders, hash, fn); });
  return found;
}

bool BlockFinder::IterateFolders(const std::vector<std::string>& folders,
                                 std::span<const uint8_t> hash, const BlockFinderFunc& fn) const {
  for (const auto& folder : folders) {
    KeyBuilder keys(db_->folderIdx().ID(folder));
    // Copied, because Key returns a view into the builder's buffer. The empty name leaves type,
    // folder number and hash as the prefix.
    std::string prefix(keys.Key(hash, ""));
    for (PrefixIterator it(db_->store(), nullptr, prefix); it.Valid(); it.Next()) {
      std::string_view key = it.key();
      // A usable key has at least one byte of file name after the 37 bytes of prefix.
      if (key.size() <= kKeyPrefixLength) internal::Damaged("Incorrect key length");
      if (key[0] != char(KeyTypeBlock)) Panic("Incorrect key type");
      std::string_view value = it.value();
      if (value.size() < 4) continue;  // never written by the block map
      std::string name = osutil::NativeFilename(key.substr(kKeyPrefixLength));
      if (fn(folder, name, int32_t(GetUint32(value.data())))) return true;
    }
  }
  return false;
}

Error BlockFinder::Fix(std::string_view folder, std::string_view file, int32_t index,
                       std::span<const uint8_t> old_hash, std::span<const uint8_t> new_hash) {
  return internal::Guarded(*db_, [&] {
    KeyBuilder keys(db_->folderIdx().ID(folder));
    // Iterate hands out names in platform form, while keys hold the normalized form.
    std::string name = osutil::NormalizedFilename(file);
    Batch batch(db_->store());
    // Delete and put share one batch, so the entry cannot be lost between them. With equal hashes
    // the put, coming second, still leaves the entry in place.
    batch.Delete(keys.Key(old_hash, name));
    batch.Put(keys.Key(new_hash, name), IndexValue(size_t(uint32_t(index))));
    batch.Write();
  });
}

std::string BlockFinder::String() const {
  return fmt::format("BlockFinder@{}", static_cast<const void*>(this));
}

}  // namespace qm::db
