// The local discovery announcement: a 4-byte magic followed by the Announce message in the
// Protocol Buffers wire format (schema "discover.Announce"):
//
//   message Announce {
//     bytes  id          = 1;  // the 32 bytes of the device ID
//     repeated string addresses = 2;
//     int64  instance_id = 3;
//   }
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/deviceid.h"
#include "util/error.h"

namespace qm::discover {

inline constexpr uint32_t Magic = 0x2EA7D90B;
// The magic of the incompatible format of old versions.
inline constexpr uint32_t v13Magic = 0x7D79BC40;

struct Announce {
  protocol::DeviceID ID;
  std::vector<std::string> Addresses;
  int64_t InstanceID = 0;

  size_t ProtoSize() const;
  // Appends the encoding to out.
  void AppendTo(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> Marshal() const;
  // Decodes into this record, which should be fresh; on error it is partly filled.
  Error Unmarshal(std::span<const uint8_t> data);
  // The compact text form: id:"..." addresses:"..." instance_id:N
  std::string String() const;

  friend bool operator==(const Announce&, const Announce&) = default;
};

// The whole datagram: magic and message.
std::vector<uint8_t> AnnouncementPacket(const Announce& ann);

}  // namespace qm::discover
