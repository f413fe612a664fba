// Stored records decode from any bytes without crashing, and what decodes as a registered
// record type encodes back to bytes that decode to the same record. Bytes that decode as a
// full file record give the same block list when only the block list is decoded.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <vector>

#include "db/structs.h"
#include "protocol/messages.h"
#include "util/panic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (const auto& type : qm::db::RegisteredRecords()) {
    auto once = type.reencode(in);
    if (!once) continue;
    auto span = std::span(reinterpret_cast<const uint8_t*>(once->data()), once->size());
    auto twice = type.reencode(span);
    if (!twice || *twice != *once) {
      qm::Panic(std::string(type.schema->name) + " does not survive its own encoding");
    }
    if (!type.text(in)) qm::Panic(std::string(type.schema->name) + " decodes once only");
  }
  qm::protocol::FileInfo full;
  if (!full.Unmarshal(in)) {
    // Kept across inputs: what an earlier input left in the elements must not show.
    static std::vector<qm::protocol::BlockInfo> blocks;
    qm::db::FileInfoTruncated truncated;
    if (truncated.Unmarshal(in)) qm::Panic("a full record fails as a truncated one");
    if (qm::db::UnmarshalBlocks(in, blocks)) qm::Panic("a full record's blocks fail alone");
    if (blocks != full.Blocks) qm::Panic("the blocks decoded alone differ");
  }
  return 0;
}
