// A name's global record read together with the devices that hold its version: one read of
// its version list, in one snapshot, answers what FileSet::GetGlobal and FileSet::Availability
// answer of that moment.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/instance.h"
#include "protocol/deviceid.h"
#include "protocol/messages.h"

namespace qm::db {

struct GlobalWithHolders {
  protocol::FileInfo file;                   // name in the platform's form
  std::vector<protocol::DeviceID> holders;  // in version-list order
  // Whether the local device has a record of the name (of any version, invalid ones too):
  // without one, the local lookup that follows a read can be spared.
  bool localListed = false;
};

// Nothing when the name has no global record, or on a store failure (noted on the store).
// Names are given and returned in the platform's form, as by the file set.
std::optional<GlobalWithHolders> GetGlobalWithHolders(const std::shared_ptr<Instance>& db,
                                                      std::string_view folder,
                                                      std::string_view name);

}  // namespace qm::db
