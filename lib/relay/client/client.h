// The device's side of a relay: staying reachable through one (or a pool of relays), asking
// a relay for a session with another device, and joining a session.
//
//   auto c = relay::client::NewClient(*ParseURL("relay://192.0.2.1:22067/?id=..."), certs,
//                                     std::nullopt, 10s);
//   auto invitations = (*c)->Invitations();   // taken before Serve; closed when Serve ends
//   std::jthread t([&] { (*c)->Serve(); });
//   for (auto inv = invitations.Recv(); inv; inv = invitations.Recv()) {
//     auto stream = relay::client::JoinSession(*inv);   // the raw bytes of the other device
//   }
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/deviceid.h"
#include "relay/protocol/protocol.h"
#include "tlsutil/cert.h"
#include "tlsutil/tls.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/stream.h"
#include "util/supervisor.h"
#include "util/url.h"

namespace qm::relay::client {

using protocol::SessionInvitation;
using URLPtr = std::shared_ptr<const util::URL>;

// A client that keeps this device reachable through a relay. Serve connects, joins and passes
// on invitations until the relay is lost or Stop is called; nothing reconnects inside it.
class RelayClient : public qm::Service {
 public:
  // The last error, or none.
  virtual qm::Error Error() const = 0;
  // The channel invitations arrive on. A client that made its own channel closes it when Serve
  // ends and hands out a new one for the next Serve.
  virtual Chan<SessionInvitation> Invitations() const = 0;
  // How long the last successful dial of the relay took (an hour for a pool between relays).
  virtual Clock::Duration Latency() const = 0;
  // The relay in use, or null. The same relay keeps the same record, so a change of relay is
  // seen by comparing the pointers.
  virtual URLPtr URI() const = 0;
};

struct Options {
  Clock* clock = nullptr;  // SystemClock()
};

// A client for a listen address: "relay" makes one for that relay, "dynamic+http" and
// "dynamic+https" one for a pool. Without a channel the client makes its own.
Result<std::shared_ptr<RelayClient>> NewClient(const util::URL& uri,
                                               std::vector<tlsutil::Certificate> certs,
                                               std::optional<Chan<SessionInvitation>> invitations,
                                               Clock::Duration timeout, Options options = {});

// The TLS settings of relay connections: our certificates, "bep-relay" only, no tickets, no
// chain verification (the id pin stands in for it), TLS 1.2 at least, the six ECDHE suites.
tlsutil::Settings RelaySettings(std::vector<tlsutil::Certificate> certs);

// Asks the relay for a session with the device; the relay's connection is closed on return.
Result<SessionInvitation> GetInvitationFromRelay(const util::URL& uri,
                                                 const qm::protocol::DeviceID& id,
                                                 const std::vector<tlsutil::Certificate>& certs,
                                                 Clock::Duration timeout);

// Joins the session of the invitation; the stream then carries the other device's bytes.
Result<std::unique_ptr<Stream>> JoinSession(const SessionInvitation& invitation);

// How long the relay may stay silent, and the longest a session join may take (the dial and the
// answer, each).
inline constexpr auto kMessageTimeout = std::chrono::minutes(2);
inline constexpr auto kJoinSessionTimeout = std::chrono::seconds(10);
// The pool request: its time-out and the largest answer read.
inline constexpr auto kPoolRequestTimeout = std::chrono::seconds(10);
inline constexpr size_t kMaxPoolAnswer = 1 << 20;

}  // namespace qm::relay::client
