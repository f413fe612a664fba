// Block lists: a file cut into fixed-size blocks, each with its SHA-256.
//
// Every block has the full block size except the last, which holds the remainder; empty input
// is the single block {0, 0, SHA256OfNothing}.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "fs/root.h"
#include "protocol/messages.h"
#include "util/error.h"

namespace qm::scanner {

using protocol::BlockInfo;

// The SHA-256 of empty input.
inline constexpr std::array<uint8_t, 32> SHA256OfNothing = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// "file changed during hashing": the size or modification time changed while it was read.
extern const Error ErrChangedDuringHashing;

// Told the size of every block as soon as it is hashed. Called from several hashers at once.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Update(int64_t bytes) = 0;
};

// A byte source: fills up to buf.size() bytes and returns how many; 0 at the end.
using Reader = std::function<qm::Result<size_t>(std::span<uint8_t> buf)>;

// The block list of everything the reader yields; with size_hint >= 0 no more than that many
// bytes are read. counter may be null. block_size must be positive.
qm::Result<std::vector<BlockInfo>> Blocks(const Reader& r, int block_size, int64_t size_hint,
                                          Counter* counter);
qm::Result<std::vector<BlockInfo>> Blocks(std::string_view data, int block_size, Counter* counter);

// The block list of a file, refusing one whose size or modification time changed while it was
// read ("file changed during hashing"). The rooted form resolves name beneath the folder
// without following links.
qm::Result<std::vector<BlockInfo>> HashFile(std::string_view path, int block_size,
                                            Counter* counter);
qm::Result<std::vector<BlockInfo>> HashFile(const fs::Root& root, std::string_view name,
                                            int block_size, Counter* counter);
// The same, resolving name's directory through dirs (see fs::ParentCache).
qm::Result<std::vector<BlockInfo>> HashFile(const fs::Root& root, std::string_view name,
                                            int block_size, Counter* counter,
                                            fs::ParentCache& dirs);

// Sets each block's offset to the sum of the sizes before it.
void PopulateOffsets(std::vector<BlockInfo>& blocks);

// The target blocks that the source already has at the same index with the same hash (have),
// and the others (need), in target order.
struct BlockDiffResult {
  std::vector<BlockInfo> have;
  std::vector<BlockInfo> need;
};
BlockDiffResult BlockDiff(const std::vector<BlockInfo>& src, const std::vector<BlockInfo>& tgt);

// The SHA-256 of data, checked against block: "length mismatch %d != %d" (no hash) or
// "hash mismatch %x != %x" (with the computed hash).
struct VerifyResult {
  std::vector<uint8_t> hash;  // empty when the length did not match
  Error err;
};
VerifyResult VerifyBuffer(std::span<const uint8_t> data, const BlockInfo& block);

// Equal lengths and equal hashes index by index; offsets and sizes are not compared.
bool BlocksEqual(const std::vector<BlockInfo>& a, const std::vector<BlockInfo>& b);

}  // namespace qm::scanner
