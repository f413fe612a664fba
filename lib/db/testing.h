// Helpers for the tests of the db package: a store in a temporary directory, records and
// device IDs made in one line, and a check of the store's own invariants.
#pragma once

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/instance.h"
#include "db/internal/failure.h"
#include "db/internal/store.h"
#include "db/internal/transactions.h"
#include "db/internal/util.h"
#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "testing/tempdir.h"
#include "util/panic.h"

namespace qm::db {
inline void PrintTo(const Counts& c, std::ostream* os) { *os << c.String(); }
}  // namespace qm::db

namespace qm::db::testing {

using qm::testing::TempDir;
using namespace qm::db::internal;  // the package's own internals

// A device ID whose 32 bytes are all b.
inline protocol::DeviceID Device(uint8_t b) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}

// A vector from (short ID, value) pairs, sorted by ID as vectors are kept.
inline protocol::Vector Vec(std::initializer_list<std::pair<uint64_t, uint64_t>> counters) {
  protocol::Vector v;
  for (auto [id, value] : counters) v.Counters.push_back({protocol::ShortID(id), value});
  std::sort(v.Counters.begin(), v.Counters.end(),
            [](const auto& a, const auto& b) { return a.ID.value < b.ID.value; });
  return v;
}

inline protocol::FileInfo File(std::string name, protocol::Vector version, int64_t size = 0) {
  protocol::FileInfo f;
  f.Name = std::move(name);
  f.Version = std::move(version);
  f.Size = size;
  f.ModifiedS = 1000;
  return f;
}

// What fn ended with: the message of a store failure, "panic: <text>" for a panic, or "none".
inline std::string FailureText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const internal::StoreFailure& f) {
    return f.error().message();
  } catch (const PanicError& e) {
    return std::string("panic: ") + e.what();
  }
  return "none";
}

// A store in a temporary directory of its own.
class TempStore {
 public:
  TempStore() { Reopen(); }
  std::string path() const { return dir_.Join("index-v0.14.0.db"); }
  const std::shared_ptr<Instance>& db() const { return db_; }
  internal::Store* operator->() const { return &internal::Of(*db_); }
  // Closes and opens the store again (other holders of the old Instance must be gone).
  void Reopen() {
    db_.reset();
    auto db = Open(path());
    if (!db) throw std::runtime_error(db.error().message());
    db_ = *db;
  }
  void Close() { db_.reset(); }

 private:
  TempDir dir_;
  std::shared_ptr<Instance> db_;
};

// Overwrites the stored record of name with bytes that do not decode, as a damaged table reads
// back: every walk that reaches the record fails with a store error.
inline void DamageRecord(Instance& handle, std::string_view folder,
                         const protocol::DeviceID& device, std::string_view name) {
  internal::Store& db = internal::Of(handle);
  leveldb::Status s =
      db.store()->Put(leveldb::WriteOptions(), db.deviceKey(folder, device, name), "\xff\xff\xff");
  ASSERT_TRUE(s.ok()) << s.ToString();
}

// Every key of the store with its value, in key order.
inline std::map<std::string, std::string> Dump(Instance& handle) {
  internal::Store& db = internal::Of(handle);
  std::map<std::string, std::string> out;
  PrefixIterator it(db.store(), nullptr, "");
  for (; it.Valid(); it.Next()) out.emplace(std::string(it.key()), std::string(it.value()));
  return out;
}

inline VersionList ReadList(Instance& handle, std::string_view folder, std::string_view name) {
  internal::Store& db = internal::Of(handle);
  std::string bytes;
  VersionList vl;
  if (db.Get(db.globalKey(folder, name), &bytes).ok()) {
    EXPECT_FALSE(vl.Unmarshal(AsBytes(bytes)));
  }
  return vl;
}

// The store's invariants between records and version lists of one folder: every list is
// non-empty, names each device once, and each entry's record exists, is valid and has the
// entry's version; every valid record has its entry. Returns the problems found.
inline std::vector<std::string> CheckInvariants(Instance& handle, std::string_view folder) {
  internal::Store& db = internal::Of(handle);
  std::vector<std::string> problems;
  std::map<std::pair<std::string, std::string>, protocol::Vector> entries;  // (name, device)
  readOnlyTransaction t(&db);
  for (auto it = t.Iterate(db.globalKey(folder, "")); it.Valid(); it.Next()) {
    std::string name(Store::globalKeyName(it.key()));
    VersionList vl;
    if (Error err = vl.Unmarshal(AsBytes(it.value()))) {
      problems.push_back(name + ": " + err.message());
      continue;
    }
    if (vl.Versions.empty()) problems.push_back(name + ": empty list");
    for (const auto& v : vl.Versions) {
      if (!entries.emplace(std::pair(name, v.Device), v.Version).second) {
        problems.push_back(name + ": device listed twice");
      }
      auto f = t.getFile(folder, protocol::DeviceIDFromBytes(AsBytes(v.Device)), name);
      if (!f) {
        problems.push_back(name + ": entry without record");
      } else if (!f->Version.Equal(v.Version) || f->Invalid) {
        problems.push_back(name + ": entry differs from record");
      }
    }
  }
  std::string prefix(5, '\0');
  prefix[0] = char(KeyTypeDevice);
  PutUint32(prefix.data() + 1, db.folderIdx().ID(folder));
  for (auto it = t.Iterate(prefix); it.Valid(); it.Next()) {
    protocol::FileInfo f;
    if (Error err = f.Unmarshal(AsBytes(it.value()))) {
      problems.push_back("record: " + err.message());
      continue;
    }
    auto device = db.deviceKeyDevice(it.key());
    std::string dev(reinterpret_cast<const char*>(device.bytes().data()), 32);
    if (!f.Invalid && !entries.contains({f.Name, dev})) {
      problems.push_back(f.Name + ": valid record without entry");
    }
  }
  return problems;
}

// The local need count the store keeps for the folder against a count made afresh from its
// lists (a list counts unless it names the local device at a version at least the global
// one); CheckLocalNeeds is empty when they agree, else tells both figures. Only while no
// writer runs.
// The count kept (nothing when not known) and the count made afresh.
inline std::pair<std::optional<int64_t>, int64_t> LocalNeedCounts(Instance& handle,
                                                                  std::string_view folder) {
  internal::Store& db = internal::Of(handle);
  const std::string local(reinterpret_cast<const char*>(protocol::LocalDeviceID.bytes().data()),
                          32);
  int64_t counted = 0;
  readOnlyTransaction t(&db);
  for (auto it = t.Iterate(db.globalKey(folder, "")); it.Valid(); it.Next()) {
    VersionList vl;
    if (vl.Unmarshal(AsBytes(it.value())) || vl.Versions.empty()) continue;
    auto held = std::find_if(vl.Versions.begin(), vl.Versions.end(),
                             [&](const FileVersion& v) { return v.Device == local; });
    if (held == vl.Versions.end() || !held->Version.GreaterEqual(vl.Versions[0].Version)) {
      counted++;
    }
  }
  return {db.localNeedCount(folder), counted};
}
inline std::string CheckLocalNeeds(Instance& handle, std::string_view folder) {
  auto [kept, counted] = LocalNeedCounts(handle, folder);
  if (kept && *kept == counted) return "";
  return "kept " + (kept ? std::to_string(*kept) : std::string("nothing")) + ", counted " +
         std::to_string(counted);
}

// The block map of a folder against its local records: every block of every valid, present
// local file or link has its entry with the block's last index, and no other entry exists.
// Returns the problems found.
inline std::vector<std::string> CheckBlockMap(Instance& handle, std::string_view folder) {
  internal::Store& db = internal::Of(handle);
  std::map<std::string, uint32_t> want;
  readOnlyTransaction t(&db);
  std::string block_prefix(5, '\0');
  block_prefix[0] = char(KeyTypeBlock);
  PutUint32(block_prefix.data() + 1, db.folderIdx().ID(folder));
  for (auto it = t.Iterate(db.deviceKey(folder, protocol::LocalDeviceID, "")); it.Valid();
       it.Next()) {
    protocol::FileInfo f;
    if (f.Unmarshal(AsBytes(it.value()))) continue;
    if (f.IsDirectory() || f.IsDeleted() || f.IsInvalid()) continue;
    for (size_t i = 0; i < f.Blocks.size(); i++) {
      std::string key = block_prefix;
      key.append(f.Blocks[i].Hash.begin(), f.Blocks[i].Hash.end());
      key.append(f.Name);
      want[key] = uint32_t(i);
    }
  }
  std::vector<std::string> problems;
  size_t missing = 0, stale = 0, wrong = 0;
  for (auto it = t.Iterate(block_prefix); it.Valid(); it.Next()) {
    auto w = want.find(std::string(it.key()));
    if (w == want.end()) {
      stale++;
      continue;
    }
    if (it.value().size() != 4 || GetUint32(it.value().data()) != w->second) wrong++;
    want.erase(w);
  }
  missing = want.size();
  if (missing > 0) problems.push_back(std::to_string(missing) + " blocks without an entry");
  if (stale > 0) problems.push_back(std::to_string(stale) + " entries without a block");
  if (wrong > 0) problems.push_back(std::to_string(wrong) + " entries with a wrong index");
  return problems;
}

}  // namespace qm::db::testing
