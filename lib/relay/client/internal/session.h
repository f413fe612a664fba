// Connection steps shared by the static client and the invitation request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "relay/client/client.h"

namespace qm::relay::client::internal {

inline constexpr std::string_view kRelayProtocol = "bep-relay";

// A TCP connection through the program's dialer.
Result<std::unique_ptr<Stream>> DialStream(const std::string& address, Clock::Duration timeout);
// The TLS handshake, the application protocol and, when the URL has an id, the relay's
// certificate against it.
qm::Error performHandshakeAndValidation(tlsutil::Conn& conn, const util::URL& uri);
Result<std::shared_ptr<tlsutil::Config>> RelayConfig(const std::vector<tlsutil::Certificate>& certs);
// True for an all-zero address.
bool Unspecified(const protocol::Bytes& ip);

}  // namespace qm::relay::client::internal
