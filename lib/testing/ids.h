// Device IDs made in one line for tests.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/deviceid.h"

namespace qm::testing {

// The device ID whose 32 bytes are all b.
inline protocol::DeviceID Device(uint8_t b) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}

}  // namespace qm::testing
