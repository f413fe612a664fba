// The hashes a folder's block map has entries for, for a caller that keeps its own account of
// which blocks the folder can offer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "db/instance.h"
#include "util/error.h"

namespace qm::db {

// Hands fn the hash of every entry of the folder's block map, in key order (a hash once per
// file that has it); fn returns false to stop early. An entry too short to hold a hash ends the
// walk with an error. Failures are not noted on the store: the searches that meet them report
// them as before.
Error ForEachBlockHash(const std::shared_ptr<Instance>& db, std::string_view folder,
                       const std::function<bool(std::span<const uint8_t> hash)>& fn);

}  // namespace qm::db
