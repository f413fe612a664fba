// Local discovery: every device announces its ID, its addresses and a random instance ID on
// the local network (IPv4 broadcast or IPv6 multicast, through a beacon) and listens for the
// announcements of others, which it keeps for lookups and reports as DeviceDiscovered.
#pragma once

#include <memory>
#include <string>

#include "beacon/beacon.h"
#include "discover/discover.h"
#include "events/events.h"

namespace qm::discover {

inline constexpr auto BroadcastInterval = std::chrono::seconds(30);
inline constexpr auto CacheLifeTime = std::chrono::seconds(90);
// Bounds on what an unauthenticated sender can make us keep.
inline constexpr size_t kMaxCachedDevices = 1000;
inline constexpr size_t kMaxWarnedSenders = 1000;
inline constexpr size_t kMaxAnnouncedAddresses = 32;
inline constexpr size_t kMaxAddressLength = 256;
// After a send, requests for an immediate one wait this long and are then served together.
inline constexpr auto kForcedSendHoldOff = std::chrono::milliseconds(100);

struct LocalOptions {
  Clock* clock = nullptr;             // SystemClock()
  events::Logger* events = nullptr;   // events::Default()
  beacon::Options beacon;             // how the beacon learns about the host
  // When set, used instead of a beacon made for the address.
  std::shared_ptr<beacon::Interface> beacon_override;
};

// addr is ":port" for the IPv4 client ("IPv4 local") or "[group]:port" for the IPv6 client
// ("IPv6 local"). The client announces lister->AllAddresses().
Result<std::shared_ptr<FinderService>> NewLocal(const DeviceID& id, const std::string& addr,
                                                std::shared_ptr<AddressLister> lister,
                                                LocalOptions options = {});

// The addresses of an announcement as the receiver keeps them: unusable ones dropped, those
// without a host (or with an unspecified one) completed with the sender's IP, host names kept
// as they are. At most kMaxAnnouncedAddresses of at most kMaxAddressLength bytes are used.
std::vector<std::string> acceptedAddresses(const std::vector<std::string>& announced,
                                           const beacon::UDPAddr& sender);

// The lines of a hex dump: offset, 16 bytes in hexadecimal, their printable characters.
std::string hexDump(std::span<const uint8_t> data);

}  // namespace qm::discover
