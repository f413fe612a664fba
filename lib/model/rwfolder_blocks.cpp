// The filter of a folder's own block map that a pass's copiers consult before they search it.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "db/blockhashes.h"
#include "model/rwfolder.h"

namespace qm::model {

namespace {

constexpr size_t kHashBytes = 32;
constexpr size_t kBitsPerHash = 16;  // with four positions, about two false answers in 1000
constexpr size_t kMinBits = size_t{1} << 16;

// The filters of the passes that have one, by store and folder. Its lock is held while a
// filter is filled and while an entry is repointed, so no repoint falls between the two.
struct registry {
  std::mutex mu;
  std::map<std::pair<const db::Instance*, std::string>, ownBlocks*> filters;
};
registry& filters() {
  static registry r;
  return r;
}

// The four bit positions of a hash: its 32 bytes, which are digest bytes of the block, read as
// four words.
std::array<uint64_t, 4> positions(std::span<const uint8_t> hash) {
  std::array<uint64_t, 4> w;
  std::memcpy(w.data(), hash.data(), kHashBytes);
  return w;
}

}  // namespace

ownBlocks::ownBlocks(const db::Instance* db, std::string folder, size_t expected)
    : db_(db),
      folder_(std::move(folder)),
      mask_(std::bit_ceil(std::max(kMinBits, expected * kBitsPerHash)) - 1),
      bits_((mask_ + 1) / 64) {}

std::shared_ptr<ownBlocks> ownBlocks::Load(const std::shared_ptr<db::Instance>& db,
                                           const std::string& folder, size_t maxEntries,
                                           size_t expected) {
  if (!db) return nullptr;
  std::shared_ptr<ownBlocks> f(new ownBlocks(db.get(), folder, expected));
  registry& r = filters();
  std::lock_guard lock(r.mu);
  size_t n = 0;
  Error err = db::ForEachBlockHash(db, folder, [&](std::span<const uint8_t> hash) {
    f->add(hash);
    return ++n <= maxEntries;
  });
  if (err || n > maxEntries) return nullptr;
  // One pass of a folder runs at a time; a filter left by one that ended is replaced.
  r.filters[{db.get(), folder}] = f.get();
  return f;
}

ownBlocks::~ownBlocks() {
  registry& r = filters();
  std::lock_guard lock(r.mu);
  auto it = r.filters.find({db_, folder_});
  if (it != r.filters.end() && it->second == this) r.filters.erase(it);
}

void ownBlocks::add(std::span<const uint8_t> hash) {
  if (hash.size() != kHashBytes) return;  // such a hash is always searched for
  for (uint64_t p : positions(hash)) {
    p &= mask_;
    bits_[p / 64].fetch_or(uint64_t{1} << (p % 64));
  }
}

bool ownBlocks::mayHold(std::span<const uint8_t> hash) const {
  if (hash.size() != kHashBytes) return true;
  for (uint64_t p : positions(hash)) {
    p &= mask_;
    if ((bits_[p / 64].load() & (uint64_t{1} << (p % 64))) == 0) return false;
  }
  return true;
}

Error ownBlocks::repoint(const db::Instance* db, const std::string& folder,
                         std::span<const uint8_t> newHash, const std::function<Error()>& fix) {
  registry& r = filters();
  std::lock_guard lock(r.mu);
  if (auto it = r.filters.find({db, folder}); it != r.filters.end()) it->second->add(newHash);
  return fix();
}

}  // namespace qm::model
