// Test pieces for frames: hand-made LZ4 bodies that our own compressor would not make.
#pragma once

#include <cstdint>
#include <vector>

namespace qm::protocol::testing {

// An LZ4 body (its 4-byte length prefix, then one block) that decompresses to plain bytes of
// repeated empty file entries ({0x12, 0x00}): one literal entry, one long match of distance 2,
// then the last literals. Close to the format's largest ratio, about 255 to 1.
inline std::vector<uint8_t> LZ4EmptyEntries(uint32_t plain) {
  const uint32_t match = plain - 2 - 6;
  std::vector<uint8_t> out = {uint8_t(plain >> 24), uint8_t(plain >> 16), uint8_t(plain >> 8),
                              uint8_t(plain)};
  out.insert(out.end(), {0x2F, 0x12, 0x00, 0x02, 0x00});  // 2 literals, match of 15 or more
  uint32_t rest = match - 4 - 15;
  for (; rest >= 255; rest -= 255) out.push_back(255);
  out.push_back(static_cast<uint8_t>(rest));
  out.insert(out.end(), {0x60, 0x12, 0x00, 0x12, 0x00, 0x12, 0x00});  // the last 6 literals
  return out;
}

}  // namespace qm::protocol::testing
