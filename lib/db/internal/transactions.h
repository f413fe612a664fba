// Transactions over the index database and the global version lists they keep.
//
// Every read of a transaction, read-write ones included, comes from the snapshot taken when it
// was opened: it never sees the transaction's own writes. A read-write transaction collects
// its writes in a batch that checkFlush writes out once it holds more than 64 operations;
// writers call checkFlush only between files, so each written batch holds whole files (a
// record together with its version list). close writes the rest. A transaction left without
// close (an unrecoverable error on the way) drops its pending batch.
#pragma once

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/counts.h"
#include "db/internal/store.h"
#include "db/structs.h"
#include "protocol/messages.h"
#include "sync/annotations.h"
#include "sync/basic_mutex.h"

namespace qm::db::internal {

// A prefix walk over a store or a snapshot: the keys that begin with prefix, in key order.
// Key and value stay valid only until Next.
class PrefixIterator {
 public:
  PrefixIterator(leveldb::DB* db, const leveldb::Snapshot* snap, std::string prefix);
  bool Valid() const;
  void Next() { it_->Next(); }
  std::string_view key() const;
  std::string_view value() const;
  leveldb::Status status() const { return it_->status(); }

 private:
  std::unique_ptr<leveldb::Iterator> it_;
  std::string prefix_;
};

// Point reads of a snapshot in rising key order per device or per folder's version lists
// (the records named by version lists walked in name order, or an update's files taken in
// name order): each key range is read with an iterator of its own that mostly only steps
// forward, instead of a search from the top for every read. A key at or past the previous
// one of its range and before the iterator's position is absent without any search, so
// reading absent keys in order (new files) costs next to nothing. Reads out of order are
// answered too, with a search.
class orderedReader {
 public:
  orderedReader(leveldb::DB* db, const leveldb::Snapshot* snap) : db_(db), snap_(snap) {}
  // The value of a device-record or version-list key; NotFound when absent.
  leveldb::Status Get(std::string_view key, std::string* value);

 private:
  struct Cursor {
    std::unique_ptr<leveldb::Iterator> it;  // at the first key at or after last
    std::string last;
  };
  leveldb::DB* db_;
  const leveldb::Snapshot* snap_;
  std::map<std::string, Cursor, std::less<>> its_;  // by key prefix
};

// Writes batches on a thread of its own, one at a time and in the order handed over, so that
// a writer builds its next batch while the store takes the last one (most of an update's time
// is the store putting operations into its memory table).
class batchWriter {
 public:
  explicit batchWriter(Store* db);
  // Waits for the batch in flight to be written.
  ~batchWriter();
  batchWriter(const batchWriter&) = delete;
  batchWriter& operator=(const batchWriter&) = delete;

  // Waits for the batch in flight, then takes over batch (left empty), which holds ops
  // operations. When the write before failed, nothing is taken and its status is returned.
  leveldb::Status Hand(leveldb::WriteBatch& batch, int64_t ops);
  // Waits for the batch in flight; the status of the first failed write, or OK.
  leveldb::Status Wait();

 private:
  void Run();

  Store* db_;
  sync::BasicMutex mu_;
  std::condition_variable cv_;
  // Owned by the thread while busy_, by Hand otherwise.
  leveldb::WriteBatch pending_;
  int64_t pendingOps_ = 0;
  bool busy_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  leveldb::Status status_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: started once the rest is ready
};

class readOnlyTransaction : public dbReader {
 public:
  explicit readOnlyTransaction(Store* db);
  ~readOnlyTransaction() override;
  readOnlyTransaction(const readOnlyTransaction&) = delete;
  readOnlyTransaction& operator=(const readOnlyTransaction&) = delete;

  // Releases the snapshot.
  void close();

  leveldb::Status Get(std::string_view key, std::string* value) const override;
  PrefixIterator Iterate(std::string prefix) const;
  // Reads of this snapshot for keys that rise per device.
  orderedReader Ordered() const { return orderedReader(db_->store(), snap_); }
  // The device's record of name as of the snapshot.
  std::optional<protocol::FileInfo> getFile(std::string_view folder,
                                            const protocol::DeviceID& device,
                                            std::string_view name);
  Store* db() const { return db_; }

 protected:
  const leveldb::Snapshot* snap_;
  Store* db_;
};

class readWriteTransaction : public readOnlyTransaction {
 public:
  explicit readWriteTransaction(Store* db);

  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  int Len() const { return ops_; }

  // From now on the transaction's reads of records and version lists go through one
  // orderedReader: for a writer that takes its names in rising order.
  void readInKeyOrder() { ordered_.emplace(db_->store(), snap_); }
  // From now on the batches that checkFlush writes are written by a batchWriter while the
  // transaction goes on: for a writer of many files. A failed write then shows at the next
  // checkFlush or at close, and the batch built in between is dropped.
  void writeBehind() { writeBehind_ = true; }
  // A read of the snapshot, through the ordered reader once there is one.
  leveldb::Status GetRecord(std::string_view key, std::string* value);

  // Writes and empties the batch once it holds more than 64 operations (block-map
  // operations count against the block map's own, larger limit).
  void checkFlush();
  // Writes the batch (not emptying it) and counts it in Committed.
  void flush();
  // flush, then releases the snapshot.
  void close();

  void insertFile(std::string_view folder, const protocol::DeviceID& device,
                  const protocol::FileInfo& file);
  // The same under a key the caller built.
  void insertFile(std::string_view key, const protocol::FileInfo& file);

  // The device's stored record of a name as the caller already read it: nothing when the
  // device has none. Passed to the global list operations, it saves them reading it again.
  using Known = std::optional<FileInfoTruncated>;

  // Places the device's version of file in its name's version list; false when the device
  // already had that version listed.
  bool updateGlobal(std::string_view folder, const protocol::DeviceID& device,
                    const protocol::FileInfo& file, sizeTracker* global,
                    const Known* existing = nullptr);
  // Takes the device out of name's version list; global may be null.
  void removeFromGlobal(std::string_view folder, const protocol::DeviceID& device,
                        std::string_view name, sizeTracker* global,
                        const Known* existing = nullptr);
  // Counts a change of one of folder's lists in its local needs (when they are known): before
  // and after tell whether the list counted as read and as written. A new need counts at once,
  // an ended one at close, after the write.
  void countLocalNeed(std::string_view folder, bool before, bool after);

  // The block-map changes of a local record replacing the stored one of the same name, whose
  // block list is old_blocks; old_listed says whether the stored record has entries (it is a
  // valid, present file or link). The old entries go, the new record's are put when it is a
  // valid, present file or link. Between two such records only the entries that differ are
  // written: a block kept at its index needs neither a deletion nor a put. They join this
  // batch, so a record and its entries are written together.
  void changeBlocks(uint32_t folder, std::string_view name,
                    std::span<const protocol::BlockInfo> old_blocks, bool old_listed,
                    const protocol::FileInfo* now);
  int BlockLen() const { return int(blockOps_.size()); }

 private:
  struct BlockOp {
    size_t at;  // the key's place in blockKeys_
    size_t len;
    uint32_t index;
    bool remove;
  };
  // A block's hash and the index its entry holds.
  struct BlockPlace {
    std::span<const uint8_t> hash;
    uint32_t index;
  };
  std::optional<FileInfoTruncated> getTruncated(std::string_view folder,
                                                const protocol::DeviceID& device,
                                                std::string_view name);
  void addBlockOp(std::string_view key, uint32_t index, bool remove);
  // The encoding of f, valid until the next call.
  std::string_view encode(const protocol::FileInfo& f);
  std::string_view blockKey(const BlockOp& op) const {
    return std::string_view(blockKeys_).substr(op.at, op.len);
  }
  // The hashes of blocks with the index each one's entry holds (a hash listed twice keeps
  // its last index), sorted by hash.
  static void entriesOf(std::span<const protocol::BlockInfo> blocks,
                        std::vector<BlockPlace>& out);

  // Writes the batch (not emptying it), or hands it to the batch writer when handing is
  // set, and counts it in Committed.
  void write(bool handing);

  leveldb::WriteBatch batch_;
  int ops_ = 0;
  std::optional<orderedReader> ordered_;
  bool writeBehind_ = false;
  std::optional<batchWriter> writer_;  // made at the first batch handed over
  // Block-map operations, added to the batch in key order when it is written: the keys
  // begin with hashes, and the store takes sorted keys several times faster. The keys are
  // kept one after another in one buffer.
  std::vector<BlockOp> blockOps_;
  std::string blockKeys_;
  std::vector<BlockPlace> oldPlaces_, newPlaces_;
  std::vector<uint8_t> encoded_;
  // The local needs of the folder last counted in, and the ended needs of each folder that
  // leave its count at close.
  localNeeds* needs_ = nullptr;
  std::string needsFolder_;
  std::vector<std::pair<localNeeds*, int64_t>> ended_;
};

// The encoding of a record; an encoding error is unrecoverable.
std::string mustMarshal(const protocol::FileInfo& f);
std::string mustMarshal(const VersionList& vl);

// The stored record under key, read through reader; nothing when absent.
std::optional<protocol::FileInfo> getFile(const dbReader& reader, std::string_view key);
// Decodes stored bytes as a truncated or a full record.
Result<FileIntf> unmarshalTrunc(std::string_view bytes, bool truncate);

}  // namespace qm::db::internal
