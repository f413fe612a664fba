/*
 * Walks a name's version list from its head to collect the devices sharing the head's version,
 * then loads the head device's record through the same transaction. The result is assigned last,
 * so a failure thrown midway leaves it empty.
 */
#include "db/globalholders.h"

#include <algorithm>

#include "db/internal/failure.h"
#include "db/internal/transactions.h"
#include "db/internal/util.h"
#include "osutil/osutil.h"

namespace qm::db {
using namespace internal;  // the package's own internals

std::optional<GlobalWithHolders> GetGlobalWithHolders(const std::shared_ptr<Instance>& handle,
                                                      std::string_view folder,
                                                      std::string_view name) {
  std::shared_ptr<Store> db = Of(handle);
  std::optional<GlobalWithHolders> out;
  (void)Guarded(*db, [&] {
    // Both keys below need this form; the caller's spelling could miss the entry.
    const std::string stored = storedName(name);
    readOnlyTransaction t(db.get());
    std::string bytes;
    leveldb::Status s = t.Get(db->globalKey(folder, stored), &bytes);
    if (s.IsNotFound()) return;
    if (!s.ok()) Fail(s);
    VersionList vl;
    if (Error err = vl.Unmarshal(AsBytes(bytes))) Damaged(err.message());
    if (vl.Versions.empty()) Damaged("no versions?");
    GlobalWithHolders g;
    for (const FileVersion& v : vl.Versions) {
      // Versions 2, 2, 1 give two holders; the first entry equals itself, so holders cannot end up
      // empty.
      if (!v.Version.Equal(vl.Versions[0].Version)) break;
      if (v.Device.size() != protocol::DeviceID::kLength) {
        Damaged("bug: version list entry without a device ID");
      }
      g.holders.push_back(protocol::DeviceIDFromBytes(AsBytes(v.Device)));
    }
    const std::string_view local(
        reinterpret_cast<const char*>(protocol::LocalDeviceID.bytes().data()),
        protocol::DeviceID::kLength);
    // Searches past the holders too, so an older local version counts.
    g.localListed = std::any_of(vl.Versions.begin(), vl.Versions.end(),
                                [&](const FileVersion& v) { return v.Device == local; });
    // The record of the list's first entry is the global one.
    s = t.Get(db->deviceKey(folder, g.holders.front(), stored), &bytes);
    // Unlike an absent list, a listed record that is missing means damage.
    if (s.IsNotFound()) Damaged(s.ToString());
    if (!s.ok()) Fail(s);
    // Read untruncated, because AsFileInfo is dereferenced below.
    auto f = unmarshalTrunc(bytes, false);
    if (!f) Damaged(f.error().message());
    g.file = std::move(*f->AsFileInfo());
    g.file.Name = osutil::NativeFilename(g.file.Name);
    out = std::move(g);
  });
  return out;
}

}  // namespace qm::db
