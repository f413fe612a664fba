/*
 * Reads and changes the index kept in LevelDB: records per folder and device, the version list of
 * each file name, and the size and need counts that depend on them. A transaction reads from a
 * snapshot taken when it starts and queues its changes in a batch, so its reads through Get do not
 * show its own puts. checkFlush writes the batch once it has grown, directly or through the
 * batchWriter's thread, and close writes the rest before it lowers the need counts. Read errors
 * and undecodable records mostly leave through Fail and Damaged, which the code relies on not to
 * return.
 */
#include "db/internal/transactions.h"

#include <algorithm>

#include "db/internal/failure.h"
#include "db/internal/util.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db::internal {
namespace {

constexpr int kMaxBlockOps = 0x40000;  // the block map's own batch limit

// The view points into the device's own bytes and must not outlive it.
std::string_view DeviceBytes(const protocol::DeviceID& device) {
  return {reinterpret_cast<const char*>(device.bytes().data()), device.bytes().size()};
}

// The device in a stored entry is a string of any length, so its size is checked before it is
// taken as an ID.
protocol::DeviceID DeviceFromBytes(const std::string& bytes) {
  if (bytes.size() != protocol::DeviceID::kLength) {
    internal::Damaged("version list entry with a device of " + std::to_string(bytes.size()) + " bytes");
  }
  return protocol::DeviceIDFromBytes(AsBytes(bytes));
}

}  // namespace

// True when the local device is missing from the list or its version does not cover the first
// entry's. With {1:3} at the head, a local {1:2} is needed and a local {1:3} is not; a concurrent
// version is needed too.
bool localNeedsList(const VersionList& vl) {
  if (vl.Versions.empty()) return false;
  // As the need walk reads a list: the device's first entry is its version.
  const std::string_view local = DeviceBytes(protocol::LocalDeviceID);
  for (const auto& v : vl.Versions) {
    if (v.Device == local) return !v.Version.GreaterEqual(vl.Versions[0].Version);
  }
  return true;
}

// PrefixIterator

PrefixIterator::PrefixIterator(leveldb::DB* db, const leveldb::Snapshot* snap, std::string prefix)
    : prefix_(std::move(prefix)) {
  leveldb::ReadOptions ro = internal::Reading();
  ro.snapshot = snap;
  it_.reset(db->NewIterator(ro));
  it_->Seek(prefix_);
}

bool PrefixIterator::Valid() const {
  // A walk that meets a read error must not pass for a complete one. The store's iterator
  // passes over a table block it cannot read and stays valid, so the status is asked at
  // every step.
  if (!it_->status().ok()) internal::Fail(it_->status());
  // Keys are sorted, so the first one without the prefix ends the range. An empty prefix walks the
  // whole store.
  return it_->Valid() && it_->key().starts_with(leveldb::Slice(prefix_));
}

// Both views point into the iterator's current entry and are good until it moves; callers that
// keep them make a copy.
std::string_view PrefixIterator::key() const { return AsView(it_->key()); }
std::string_view PrefixIterator::value() const { return AsView(it_->value()); }

// orderedReader

leveldb::Status orderedReader::Get(std::string_view key, std::string* value) {
  // Version lists share a range per folder, records one per folder and device.
  const size_t prefix_len = !key.empty() && key[0] == char(KeyTypeGlobal) ? 5 : 9;
  // The ranges are keyed by the first 5 or 9 bytes, so a shorter key fits none and is answered
  // without touching an iterator.
  if (key.size() < prefix_len) return leveldb::Status::NotFound(leveldb::Slice());
  std::string_view prefix = key.substr(0, prefix_len);
  const leveldb::Slice target(key.data(), key.size());
  auto found = its_.find(prefix);
  if (found == its_.end()) {
    leveldb::ReadOptions ro = internal::Reading();
    ro.snapshot = snap_;
    found = its_.emplace(std::string(prefix), Cursor{}).first;
    found->second.it.reset(db_->NewIterator(ro));
    found->second.it->Seek(target);
  } else {
    Cursor& c = found->second;
    leveldb::Iterator* it = c.it.get();
    // Keys at or above the previous one lie at or after the iterator's position, so moving forward
    // suffices. A smaller key needs a new search, as the iterator has passed it.
    if (target.compare(leveldb::Slice(c.last)) >= 0) {
      // The iterator stands at the first key at or after the previous one: a few steps reach
      // a key close ahead, a search one further away.
      for (int steps = 0; it->Valid() && it->key().compare(target) < 0; steps++) {
        // Up to four Next calls are made before a search replaces them, and the search ends the
        // loop since it lands at or after the target.
        if (steps == 4) {
          it->Seek(target);
          break;
        }
        it->Next();
      }
    } else {
      it->Seek(target);
    }
  }
  Cursor& c = found->second;
  // The key asked for is kept, not the one found. If "b" was asked and the iterator stands at "d",
  // a later "c" is still not below "b", takes no step and is correctly reported missing.
  c.last.assign(key.data(), key.size());
  leveldb::Iterator* it = c.it.get();
  // An unreadable block is passed over by the iterator, which stays valid: ask the status.
  if (!it->status().ok()) {
    // Copied before the erase, which destroys the iterator.
    leveldb::Status s = it->status();
    its_.erase(found);  // a later read starts afresh
    return s;
  }
  // The iterator is at the first key not below the target, so any other key here means the target
  // is not stored.
  if (!it->Valid() || it->key().compare(target) != 0) return leveldb::Status::NotFound(target);
  value->assign(it->value().data(), it->value().size());
  return leveldb::Status::OK();
}

// Records

std::string mustMarshal(const protocol::FileInfo& f) {
  std::string out(f.ProtoSize(), '\0');
  auto n = f.MarshalTo(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!n) Panic(n.error().message());
  // Trimmed to the bytes written, so no padding zeros are stored after the record.
  out.resize(*n);
  return out;
}

std::string mustMarshal(const VersionList& vl) { return vl.Marshal(); }

// An empty result means that the key is absent; a read error or bytes that do not decode end in
// Fail or Damaged instead.
std::optional<protocol::FileInfo> getFile(const dbReader& reader, std::string_view key) {
  std::string value;
  leveldb::Status s = reader.Get(key, &value);
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) internal::Fail(s);
  protocol::FileInfo f;
  if (Error err = f.Unmarshal(AsBytes(value))) internal::Damaged(err.message());
  return f;
}

// The same stored bytes serve both forms, and truncate picks the decoder. A decoding error is
// returned, which leaves the reaction to the caller.
Result<FileIntf> unmarshalTrunc(std::string_view bytes, bool truncate) {
  if (truncate) {
    FileInfoTruncated tf;
    if (Error err = tf.Unmarshal(AsBytes(bytes))) return Unexpected(err);
    return FileIntf(std::move(tf));
  }
  protocol::FileInfo f;
  if (Error err = f.Unmarshal(AsBytes(bytes))) return Unexpected(err);
  return FileIntf(std::move(f));
}

// readOnlyTransaction

readOnlyTransaction::readOnlyTransaction(Store* db)
    : snap_(db->store()->GetSnapshot()), db_(db) {}

readOnlyTransaction::~readOnlyTransaction() { close(); }

// Clearing snap_ makes a second close harmless, as when the destructor follows an explicit one. A
// read after close would carry no snapshot and see the store's current state.
void readOnlyTransaction::close() {
  if (snap_ != nullptr) {
    db_->store()->ReleaseSnapshot(snap_);
    snap_ = nullptr;
  }
}

leveldb::Status readOnlyTransaction::Get(std::string_view key, std::string* value) const {
  leveldb::ReadOptions ro = internal::Reading();
  ro.snapshot = snap_;
  return db_->store()->Get(ro, leveldb::Slice(key.data(), key.size()), value);
}

PrefixIterator readOnlyTransaction::Iterate(std::string prefix) const {
  return PrefixIterator(db_->store(), snap_, std::move(prefix));
}

std::optional<protocol::FileInfo> readOnlyTransaction::getFile(std::string_view folder,
                                                               const protocol::DeviceID& device,
                                                               std::string_view name) {
  return internal::getFile(*this, db_->deviceKey(folder, device, name));
}

// readWriteTransaction

readWriteTransaction::readWriteTransaction(Store* db) : readOnlyTransaction(db) {}

// Uses the ordered reader when one is set, which pays off when keys are asked for in rising order.
// getFile and getTruncated go through Get instead.
leveldb::Status readWriteTransaction::GetRecord(std::string_view key, std::string* value) {
  if (ordered_) return ordered_->Get(key, value);
  return Get(key, value);
}

void readWriteTransaction::Put(std::string_view key, std::string_view value) {
  // The batch copies key and value, so a caller may reuse their storage at once, as insertFile
  // does with the shared buffer behind encode.
  batch_.Put(leveldb::Slice(key.data(), key.size()), leveldb::Slice(value.data(), value.size()));
  ops_++;
}

void readWriteTransaction::Delete(std::string_view key) {
  batch_.Delete(leveldb::Slice(key.data(), key.size()));
  ops_++;
}

// batchWriter

batchWriter::batchWriter(Store* db) : db_(db), thread_([this] { Run(); }) {}

batchWriter::~batchWriter() {
  {
    sync::BasicLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();  // after the batch in flight
}

void batchWriter::Run() {
  sync::BasicLock lock(mu_);
  for (;;) {
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return busy_ || stop_; });
    // The stop flag ends the loop only when no batch is waiting; one already handed over is
    // written first.
    if (!busy_) return;
    // The write runs without the lock. pending_ and pendingOps_ belong to this thread while busy_
    // is set, because Hand waits for it to clear before filling them.
    lock.Unlock();
    leveldb::Status s = db_->store()->Write(leveldb::WriteOptions(), &pending_);
    if (s.ok()) db_->addCommitted(pendingOps_);
    pending_.Clear();
    lock.Lock();
    // The first failure is kept for good: Hand refuses further batches, and Wait reports it.
    if (!s.ok() && status_.ok()) status_ = s;
    busy_ = false;
    cv_.notify_all();
  }
}

leveldb::Status batchWriter::Hand(leveldb::WriteBatch& batch, int64_t ops) {
  {
    sync::BasicLock lock(mu_);
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return !busy_; });
    if (!status_.ok()) return status_;
    pending_ = batch;  // copies into storage kept from the batches before
    pendingOps_ = ops;
    busy_ = true;
  }
  cv_.notify_all();
  // The caller's batch is emptied only once it has been taken; after an earlier failure it is left
  // as it was.
  batch.Clear();
  return leveldb::Status::OK();
}

leveldb::Status batchWriter::Wait() {
  sync::BasicLock lock(mu_);
  lock.Wait(cv_, [&]() REQUIRES(mu_) { return !busy_; });
  return status_;
}

void readWriteTransaction::checkFlush() {
  // Writes from the 65th operation on, or past 262144 block operations. Between two checks
  // everything stays in one batch, which LevelDB applies as a whole, so related puts belong on the
  // same side of a call.
  if (ops_ <= 64 && blockOps_.size() <= size_t(kMaxBlockOps)) return;
  write(writeBehind_);
  batch_.Clear();
  ops_ = 0;
}

void readWriteTransaction::flush() { write(false); }

void readWriteTransaction::write(bool handing) {
  if (writer_ && !handing) {
    // The batches handed over come first, and a failure among them ends the transaction.
    leveldb::Status s = writer_->Wait();
    writer_.reset();
    if (!s.ok()) internal::Fail(s);
  }
  // Comes after the wait, so a direct write with nothing queued still reports a failure among the
  // batches handed over.
  if (ops_ == 0 && blockOps_.empty()) return;
  // Stable: a deletion and a put of one key (a block kept at another index) stay in order.
  std::stable_sort(blockOps_.begin(), blockOps_.end(), [this](const BlockOp& a, const BlockOp& b) {
    return blockKey(a) < blockKey(b);
  });
  char value[4];
  for (const BlockOp& op : blockOps_) {
    std::string_view key = blockKey(op);
    if (op.remove) {
      batch_.Delete(leveldb::Slice(key.data(), key.size()));
    } else {
      PutUint32(value, op.index);
      batch_.Put(leveldb::Slice(key.data(), key.size()), leveldb::Slice(value, 4));
    }
  }
  // Counts both kinds for addCommitted: 60 puts and 10 block operations give 70.
  int64_t n = ops_ + int64_t(blockOps_.size());
  ops_ += int(blockOps_.size());
  blockOps_.clear();
  blockKeys_.clear();
  if (handing) {
    if (!writer_) writer_.emplace(db_);
    leveldb::Status s = writer_->Hand(batch_, n);
    if (!s.ok()) internal::Fail(s);
    // Nothing is counted as committed here; the writer's thread does so once the batch is in the
    // store.
    return;
  }
  leveldb::Status s = db_->store()->Write(leveldb::WriteOptions(), &batch_);
  if (!s.ok()) internal::Fail(s);
  db_->addCommitted(n);
}

void readWriteTransaction::close() {
  // The flush below may fail and leave by an exception, in which case the ended needs stay in the
  // counts.
  ordered_.reset();
  flush();
  // flush leaves the batch and its count standing, so they are cleared here, or a second close
  // would write them again.
  batch_.Clear();
  ops_ = 0;
  // Everything is written: the needs that ended leave the counts.
  for (auto [needs, n] : ended_) needs->count.fetch_sub(n);
  ended_.clear();
  readOnlyTransaction::close();
}

// Raises the count at once but lowers it at close, so it may run high while the transaction is
// open. With 5 needs, one beginning and one ending show 6 until close brings it back to 5.
void readWriteTransaction::countLocalNeed(std::string_view folder, bool before, bool after) {
  if (before == after) return;
  if (needs_ == nullptr || needsFolder_ != folder) {
    needs_ = &db_->needsOf(folder);
    needsFolder_.assign(folder);
  }
  // While the folder's count is not known there is no figure to adjust.
  if (!needs_->known.load()) return;
  if (after) {
    // Before the batch that lists the need is written, so no walk can miss it.
    needs_->count.fetch_add(1);
    return;
  }
  // One entry per folder: three needs that end in the same folder become a single subtraction of
  // 3.
  for (auto& [needs, n] : ended_) {
    if (needs == needs_) {
      n++;
      return;
    }
  }
  ended_.emplace_back(needs_, 1);
}

void readWriteTransaction::insertFile(std::string_view folder, const protocol::DeviceID& device,
                                      const protocol::FileInfo& file) {
  l().Debugf("insert; folder=%q device=%v %v", folder, device, file);
  Put(db_->deviceKey(folder, device, file.Name), encode(file));
}

void readWriteTransaction::insertFile(std::string_view key, const protocol::FileInfo& file) {
  l().Debugf("insert; key=%x %v", key, file);
  Put(key, encode(file));
}

// The returned view points into encoded_ and holds until the next call.
std::string_view readWriteTransaction::encode(const protocol::FileInfo& f) {
  // Sized once: a buffer that held the records before mostly has room for this one too.
  auto n = f.MarshalTo(encoded_);
  if (!n) {
    // Reached when the buffer is too small for the record. It is then sized exactly, and a second
    // failure is no longer a matter of room.
    encoded_.resize(f.ProtoSize());
    n = f.MarshalTo(encoded_);
    if (!n) Panic(n.error().message());
  }
  return {reinterpret_cast<const char*>(encoded_.data()), *n};
}

std::optional<FileInfoTruncated> readWriteTransaction::getTruncated(
    std::string_view folder, const protocol::DeviceID& device, std::string_view name) {
  std::string bytes;
  leveldb::Status s = Get(db_->deviceKey(folder, device, name), &bytes);
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) internal::Fail(s);
  FileInfoTruncated f;
  if (Error err = f.Unmarshal(AsBytes(bytes))) internal::Damaged(err.message());
  return f;
}

// Moves the device's entry to the place its new version deserves and adjusts the sizes if the head
// changes. Returns false, with nothing queued or counted, when the list already has this version
// for the device.
bool readWriteTransaction::updateGlobal(std::string_view folder, const protocol::DeviceID& device,
                                        const protocol::FileInfo& file, sizeTracker* global,
                                        const Known* existing) {
  l().Debugf("update global; folder=%q device=%v file=%q version=%v", folder, device, file.Name,
             vectorForm{file.Version});
  std::string gk = db_->globalKey(folder, file.Name);
  std::string stored;
  VersionList fl;
  leveldb::Status s = GetRecord(gk, &stored);
  if (s.ok()) {
    if (Error err = fl.Unmarshal(AsBytes(stored))) internal::Damaged(err.message());
  } else if (!s.IsNotFound()) {
    internal::Fail(s);
  }

  // Taken before the list changes, to be compared with the state after it.
  const bool needed = localNeedsList(fl);
  std::string_view dev = DeviceBytes(device);
  bool was_head = false;
  Known old_head;
  for (size_t i = 0; i < fl.Versions.size(); i++) {
    if (fl.Versions[i].Device != dev) continue;
    if (fl.Versions[i].Version.Equal(file.Version)) return false;
    if (i == 0) {
      was_head = true;
      // The replaced record is needed to take its size off. Without existing it is read at the
      // snapshot, which gives the old record even if the new one is already queued.
      old_head = existing != nullptr ? *existing : getTruncated(folder, device, file.Name);
    }
    fl.Versions.erase(fl.Versions.begin() + ptrdiff_t(i));
    break;
  }

  auto mustGet = [&](const FileVersion& v) {
    auto f = getFile(folder, DeviceFromBytes(v.Device), file.Name);
    if (!f) internal::Damaged("file referenced in version list does not exist");
    return std::move(*f);
  };

  // The default is the end of the list, for a file older than every entry.
  size_t at = fl.Versions.size();
  for (size_t i = 0; i < fl.Versions.size(); i++) {
    // Compares the entry with the file. For entries {1:3}, {1:1} and a file at {1:2}, the first is
    // greater and passed over, the second is lesser, so the file goes in at 1. An equal entry is
    // also placed behind the file.
    protocol::Ordering ord = fl.Versions[i].Version.Compare(file.Version);
    if (ord == protocol::OrderingEqual || ord == protocol::OrderingLesser) {
      at = i;
      break;
    }
    if (ord == protocol::OrderingConcurrentLesser || ord == protocol::OrderingConcurrentGreater) {
      // Concurrent versions have no order of their own, so the other device's full record is
      // loaded to settle the conflict.
      if (file.WinsConflict(mustGet(fl.Versions[i]))) {
        at = i;
        break;
      }
    }
  }
  fl.Versions.insert(fl.Versions.begin() + ptrdiff_t(at),
                     FileVersion{file.Version, std::string(dev)});

  if (global != nullptr) {
    if (at == 0) {
      global->addFile(file);
      // If the device led before, its own old record was the one counted. Otherwise the former
      // head has just moved to index 1, and a list of one entry had no head to take off.
      if (was_head) {
        if (old_head) global->removeFile(*old_head);
      } else if (fl.Versions.size() > 1) {
        global->removeFile(mustGet(fl.Versions[1]));
      }
    } else if (was_head) {
      // The device led and has fallen back, so the entry that moved up to the front is counted in
      // its place.
      if (old_head) global->removeFile(*old_head);
      global->addFile(mustGet(fl.Versions[0]));
    }
  }

  l().Debugf("new global after update: %v", fl);
  // Done before the changed list is queued, so that a new need is in the count before its batch
  // can be written.
  countLocalNeed(folder, needed, localNeedsList(fl));
  Put(gk, mustMarshal(fl));
  return true;
}

void readWriteTransaction::removeFromGlobal(std::string_view folder,
                                            const protocol::DeviceID& device, std::string_view name,
                                            sizeTracker* global, const Known* existing) {
  l().Debugf("remove from global; folder=%q device=%v file=%q", folder, device, name);
  std::string gk = db_->globalKey(folder, name);
  std::string stored;
  if (!GetRecord(gk, &stored).ok()) return;
  VersionList fl;
  if (Error err = fl.Unmarshal(AsBytes(stored))) internal::Damaged(err.message());

  const bool needed = localNeedsList(fl);
  std::string_view dev = DeviceBytes(device);
  bool removed_head = false;
  for (size_t i = 0; i < fl.Versions.size(); i++) {
    if (fl.Versions[i].Device != dev) continue;
    // Sizes cover the head's record alone, so removing a later entry leaves them as they are.
    if (i == 0 && global != nullptr) {
      Known f = existing != nullptr ? *existing : getTruncated(folder, device, name);
      if (!f) internal::Damaged("removing nonexistent file");
      global->removeFile(*f);
      removed_head = true;
    }
    fl.Versions.erase(fl.Versions.begin() + ptrdiff_t(i));
    break;
  }

  countLocalNeed(folder, needed, localNeedsList(fl));
  // An empty list is deleted, not stored, so a stored list has a first entry to serve as the
  // global version.
  if (fl.Versions.empty()) {
    Delete(gk);
    return;
  }
  l().Debugf("new global after remove: %v", fl);
  Put(gk, mustMarshal(fl));
  if (removed_head) {
    // After the erase the next entry stands first; its record takes over in the sizes and must
    // exist.
    auto f = getFile(folder, DeviceFromBytes(fl.Versions[0].Device), name);
    if (!f) internal::Damaged("new global is nonexistent file");
    global->addFile(*f);
  }
}

}  // namespace qm::db::internal
