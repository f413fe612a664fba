#include "db/blockhashes.h"

#include "db/internal/failure.h"
#include "db/internal/store.h"
#include "db/internal/transactions.h"
#include "db/internal/util.h"

namespace qm::db {
using namespace internal;  // the package's own internals

Error ForEachBlockHash(const std::shared_ptr<Instance>& handle, std::string_view folder,
                       const std::function<bool(std::span<const uint8_t> hash)>& fn) {
  std::shared_ptr<Store> db = Of(handle);
  bool short_key = false;
  // A failure is the caller's alone to act on: nothing is noted on the store, whose damage
  // the searches that meet it report as before.
  try {
    // Block keys: type, folder number, the 32-byte hash, then the file name.
    constexpr size_t kFolderPrefix = 1 + 4;
    constexpr size_t kHash = 32;
    std::string prefix(kFolderPrefix, '\0');
    prefix[0] = char(KeyTypeBlock);
    PutUint32(prefix.data() + 1, db->folderIdx().ID(folder));
    for (PrefixIterator it(db->store(), nullptr, prefix); it.Valid(); it.Next()) {
      const std::string_view key = it.key();
      if (key.size() <= kFolderPrefix + kHash) {
        short_key = true;
        break;
      }
      if (!fn(AsBytes(key.substr(kFolderPrefix, kHash)))) break;
    }
  } catch (const StoreFailure& f) {
    return f.error();
  }
  return short_key ? Error("block map entry without a hash") : Error();
}

}  // namespace qm::db
