// The relay transport: the dialer for "relay" addresses and the listener for "relay",
// "dynamic+http" and "dynamic+https" listen addresses.
#pragma once

#include <memory>

#include "connections/service.h"

namespace qm::connections::internal {

std::shared_ptr<DialerFactory> NewRelayDialerFactory();
std::shared_ptr<ListenerFactory> NewRelayListenerFactory();

// The time-out of the relay's invitation and of the relay client's connection.
inline constexpr auto kRelayTimeout = std::chrono::seconds(10);
// How long the listener waits without an invitation before it looks for a change of relay.
inline constexpr auto kRelayURIPoll = std::chrono::seconds(10);

}  // namespace qm::connections::internal
