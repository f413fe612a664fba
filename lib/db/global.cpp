// Global and need queries over the version lists, and their repair.
#include "db/instance.h"
#include "db/internal/failure.h"
#include "db/internal/util.h"
#include "db/internal/transactions.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using protocol::DeviceID;

std::string Slashed(std::string_view prefix) {
  std::string s(prefix);
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

VersionList MustVersionList(std::string_view key, std::string_view bytes) {
  VersionList vl;
  if (Error err = vl.Unmarshal(AsBytes(bytes))) internal::Damaged(err.message());
  if (vl.Versions.empty()) {
    l().Debugf("%q", key);
    internal::Damaged("no versions?");
  }
  return vl;
}

DeviceID EntryDevice(const FileVersion& v) {
  if (v.Device.size() != DeviceID::kLength) internal::Damaged("bug: version list entry without a device ID");
  return protocol::DeviceIDFromBytes(AsBytes(v.Device));
}

const protocol::Vector kNoVersion;

// The devices that hold a list's global version, in the list's order.
void HoldersOfGlobal(const VersionList& vl, std::vector<DeviceID>& devices) {
  devices.clear();
  for (const auto& v : vl.Versions) {
    if (!v.Version.Equal(vl.Versions[0].Version)) break;
    devices.push_back(EntryDevice(v));
  }
}

// A failed read of a record that a version list names: a missing one is damage too.
[[noreturn]] void FailListed(const leveldb::Status& s) {
  if (s.IsNotFound()) internal::Damaged(s.ToString());
  internal::Fail(s);
}

// Whether an encoded vector holds only counters of an ID and a value, each once and in the
// form the store writes them.
bool PlainVector(std::string_view data) {
  size_t pos = 0;
  while (pos < data.size()) {
    std::string_view counter;
    if (data[pos++] != 0x0a || !ScanBytes(data, pos, counter)) return false;
    size_t cpos = 0;
    uint64_t v = 0;
    if (cpos < counter.size() && counter[cpos] == 0x08) {
      cpos++;
      if (!ScanVarint(counter, cpos, v)) return false;
    }
    if (cpos < counter.size() && counter[cpos] == 0x10) {
      cpos++;
      if (!ScanVarint(counter, cpos, v)) return false;
    }
    if (cpos != counter.size()) return false;
  }
  return true;
}

// Whether the stored version list bytes show, without decoding them, that device holds the
// global version: its first entry's version is encoded byte for byte as the first entry's,
// and the whole list is in the plain form the store writes (so the decoded list would say
// the same). False means "decode and look", never "needed".
bool HoldsGlobalAsStored(std::string_view list, std::string_view device) {
  std::string_view global;
  std::string_view held;
  bool first = true;
  bool found = false;
  size_t pos = 0;
  while (pos < list.size()) {
    std::string_view entry;
    if (list[pos++] != 0x0a || !ScanBytes(list, pos, entry)) return false;
    std::string_view version;
    std::string_view dev;
    size_t epos = 0;
    if (epos < entry.size() && entry[epos] == 0x0a) {
      epos++;
      if (!ScanBytes(entry, epos, version) || !PlainVector(version)) return false;
    }
    if (epos >= entry.size() || entry[epos] != 0x12) return false;
    epos++;
    if (!ScanBytes(entry, epos, dev) || epos != entry.size()) return false;
    if (dev.size() != DeviceID::kLength) return false;
    if (first) global = version;
    first = false;
    if (!found && dev == device) {
      held = version;
      found = true;
    }
  }
  return found && held == global;
}

}  // namespace

std::optional<FileIntf> Store::getGlobal(std::string_view folder, std::string_view name,
                                            bool truncate) {
  readOnlyTransaction t(this);
  std::string key = globalKey(folder, name);
  std::string bytes;
  leveldb::Status s = t.Get(key, &bytes);
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) internal::Fail(s);
  VersionList vl = MustVersionList(key, bytes);
  std::string fk = deviceKey(folder, EntryDevice(vl.Versions[0]), name);
  s = t.Get(fk, &bytes);
  if (!s.ok()) FailListed(s);
  auto f = unmarshalTrunc(bytes, truncate);
  if (!f) internal::Damaged(f.error().message());
  return std::move(*f);
}

void Store::withGlobal(std::string_view folder, std::string_view prefix, bool truncate,
                          const Iterator& fn) {
  readOnlyTransaction t(this);
  orderedReader records = t.Ordered();
  std::string slashed = Slashed(prefix);
  std::string fk;
  std::string bytes;
  for (auto it = t.Iterate(globalKey(folder, prefix)); it.Valid(); it.Next()) {
    std::string key(it.key());
    VersionList vl = MustVersionList(key, it.value());
    std::string_view name = globalKeyName(key);
    if (!prefix.empty() && name != prefix && !name.starts_with(slashed)) continue;
    deviceKeyInto(fk, folder, EntryDevice(vl.Versions[0]), name);
    leveldb::Status s = records.Get(fk, &bytes);
    if (!s.ok()) {
      l().Debugf("folder: %q (%x)", folder, folder);
      l().Debugf("key: %q (%x)", key, key);
      l().Debugf("vl: %v", vl);
      l().Debugf("vl.Versions[0].Device: %x", vl.Versions[0].Device);
      l().Debugf("name: %q (%x)", name, name);
      l().Debugf("fk: %q", fk);
      l().Debugf("fk: %x %x %x", fk.substr(1, 4), fk.substr(5, 4), fk.substr(9));
      FailListed(s);
    }
    auto f = unmarshalTrunc(bytes, truncate);
    if (!f) internal::Damaged(f.error().message());
    if (!fn(*f)) return;
  }
}

std::vector<DeviceID> Store::availability(std::string_view folder, std::string_view name) {
  std::string bytes;
  leveldb::Status s = Get(globalKey(folder, name), &bytes);
  if (s.IsNotFound()) return {};
  if (!s.ok()) internal::Fail(s);
  VersionList vl;
  if (Error err = vl.Unmarshal(AsBytes(bytes))) internal::Damaged(err.message());
  std::vector<DeviceID> devices;
  HoldersOfGlobal(vl, devices);
  return devices;
}

void Store::withNeed(std::string_view folder, const DeviceID& device, bool truncate,
                     const Iterator& fn, std::vector<DeviceID>* holders) {
  if (device == protocol::LocalDeviceID) {
    // No committed list holds a need: the walk would pass over every one.
    const localNeeds& needs = needsOf(folder);
    if (needs.known.load() && needs.count.load() == 0) return;
  }
  readOnlyTransaction t(this);
  orderedReader records = t.Ordered();
  std::string_view dev(reinterpret_cast<const char*>(device.bytes().data()), DeviceID::kLength);
  std::string fk;
  std::string bytes;
  for (auto it = t.Iterate(globalKey(folder, "")); it.Valid(); it.Next()) {
    // Most names of a device in sync are held at the global version: seen in the stored
    // bytes, they are passed over without decoding the list (most of a walk's time).
    if (HoldsGlobalAsStored(it.value(), dev)) continue;
    std::string key(it.key());
    VersionList vl = MustVersionList(key, it.value());
    const protocol::Vector& global = vl.Versions[0].Version;

    const protocol::Vector* have_version = nullptr;
    for (const auto& v : vl.Versions) {
      if (v.Device == dev) {
        have_version = &v.Version;
        break;
      }
    }
    bool have = have_version != nullptr;
    bool need = have && !have_version->GreaterEqual(global);
    if (have && !need) continue;

    std::string_view name = globalKeyName(key);
    for (size_t i = 0; i < vl.Versions.size(); i++) {
      if (!vl.Versions[i].Version.Equal(global)) break;
      deviceKeyInto(fk, folder, EntryDevice(vl.Versions[i]), name);
      leveldb::Status s = records.Get(fk, &bytes);
      if (!s.ok()) {
        l().Debugf("device: %v", device);
        l().Debugf("need: %v, have: %v", need, have);
        l().Debugf("key: %q (%x)", key, key);
        l().Debugf("vl: %v", vl);
        l().Debugf("i: %v", i);
        l().Debugf("fk: %q (%x)", fk, fk);
        l().Debugf("name: %q (%x)", name, name);
        FailListed(s);
      }
      auto f = unmarshalTrunc(bytes, truncate);
      if (!f) internal::Damaged(f.error().message());
      if (f->IsInvalid()) continue;
      // A deletion of a file the device never had is not needed.
      if (f->IsDeleted() && !have) break;
      l().Debugf("need folder=%q device=%v name=%q need=%v have=%v haveV=%v globalV=%v", folder,
                 device, name, need, have, vectorForm{have ? *have_version : kNoVersion},
                 vectorForm{global});
      if (holders != nullptr) HoldersOfGlobal(vl, *holders);
      if (!fn(*f)) return;
      break;
    }
  }
}

void Store::checkGlobals(std::string_view folder, sizeTracker* global) {
  localNeeds& needs = needsOf(folder);
  sync::MutexLock writing(*needs.writers);
  // Until the lists are checked and counted, walks read them all.
  needs.known.store(false);
  int64_t needed = 0;
  readWriteTransaction t(this);
  orderedReader records = t.Ordered();
  std::string fk;
  std::string bytes;
  for (auto it = t.Iterate(globalKey(folder, "")); it.Valid(); it.Next()) {
    std::string key(it.key());
    VersionList vl;
    if (Error err = vl.Unmarshal(AsBytes(it.value()))) internal::Damaged(err.message());
    std::string_view name = globalKeyName(key);

    VersionList kept;
    for (const auto& v : vl.Versions) {
      deviceKeyInto(fk, folder, EntryDevice(v), name);
      leveldb::Status s = records.Get(fk, &bytes);
      if (s.IsNotFound()) continue;
      if (!s.ok()) internal::Fail(s);
      kept.Versions.push_back(v);
    }

    if (!kept.Versions.empty()) {
      auto head = t.getFile(folder, EntryDevice(kept.Versions[0]), name);
      if (!head) internal::Damaged("nonexistent global master file");
      global->addFile(*head);
    }
    if (localNeedsList(kept)) needed++;
    // An empty stored list (a damaged store) goes too: left in place it would stop every
    // walk that reaches it, and no later check would ever shorten it.
    if (kept.Versions.size() < vl.Versions.size() || kept.Versions.empty()) {
      if (kept.Versions.empty()) {
        t.Delete(key);
      } else {
        t.Put(key, mustMarshal(kept));
      }
      t.checkFlush();
    }
  }
  l().Debugf("db check completed for %q", folder);
  t.close();
  needs.count.store(needed);
  needs.known.store(true);
}

void Store::relinkLists() {
  // After a repair some version lists may be gone while their records survived: put every
  // valid record that its list does not name back into the list.
  readWriteTransaction t(this);
  std::string bytes;
  for (auto it = t.Iterate(std::string(1, char(KeyTypeDevice))); it.Valid(); it.Next()) {
    std::string_view key = it.key();
    if (key.size() < 9) continue;
    FileInfoTruncated tf;
    if (tf.Unmarshal(AsBytes(it.value())) || tf.Invalid) continue;
    std::string folder = deviceKeyFolder(key);
    DeviceID device = deviceKeyDevice(key);
    std::string name(deviceKeyName(key));
    leveldb::Status s = t.Get(globalKey(folder, name), &bytes);
    if (s.ok()) {
      VersionList vl;
      if (!vl.Unmarshal(AsBytes(bytes))) {
        std::string_view dev(reinterpret_cast<const char*>(device.bytes().data()), DeviceID::kLength);
        bool listed = false;
        for (const auto& v : vl.Versions) listed = listed || (v.Device == dev && v.Version.Equal(tf.Version));
        if (listed) continue;
      }
    } else if (!s.IsNotFound()) {
      internal::Fail(s);
    }
    protocol::FileInfo f;
    if (f.Unmarshal(AsBytes(it.value()))) continue;
    l().Debugf("relinking %q of %v in %q", name, device, folder);
    // Relinking reads the lists from the snapshot: write each one at once, so that a second
    // device's record of the same name sees the first one's entry.
    sync::MutexLock writing(*needsOf(folder).writers);
    readWriteTransaction one(this);
    one.updateGlobal(folder, device, f, nullptr);
    one.close();
  }
  t.close();
}

}  // namespace qm::db
