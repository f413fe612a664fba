/*
 * Implements the device's calls to a relay: building a client for a listen address, asking a relay
 * for a session and joining one. NewClient picks the kind of client by URL scheme, while the
 * internal helpers dial, check the relay's certificate and convert addresses. A session takes two
 * connections: GetInvitationFromRelay fetches the invitation over TLS and closes that connection,
 * then JoinSession opens a plain stream to the invitation's address and port and presents its key.
 * Both put a deadline on the exchange, which JoinSession lifts before handing the stream over.
 */
#include "relay/client/client.h"

#include "dialer/addr.h"
#include "dialer/dialer.h"
#include "relay/client/internal/internal.h"
#include "relay/client/internal/session.h"
#include "osutil/net.h"
#include "util/format.h"

namespace qm::relay::client {

namespace internal {

const logger::Logger& l() {
  // No description: the facility is not listed among the described ones.
  static const logger::Logger fl = logger::NewPackageFacility("relay", "");
  return fl;
}

namespace {
// Calling l() here creates the facility during static initialisation instead of at the first log
// line.
[[maybe_unused]] const bool kRegistered = (l(), true);
}  // namespace

protocol::Bytes RemoteIP(const std::string& addr) {
  auto hp = dialer::SplitHostPort(addr);
  if (!hp) return {};
  auto ip = dialer::ParseIP(hp->first);
  if (!ip) return {};
  if (ip->size() == 4) {
    protocol::Bytes mapped(10, 0);
    mapped.push_back(0xFF);
    mapped.push_back(0xFF);
    mapped.insert(mapped.end(), ip->begin(), ip->end());
    return mapped;
  }
  return *ip;
}

// Works for 4-byte and 16-byte addresses alike; an empty list also counts as unspecified, since
// all_of holds on an empty range.
bool Unspecified(const protocol::Bytes& ip) {
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

Result<std::unique_ptr<Stream>> DialStream(const std::string& address, Clock::Duration timeout) {
  auto c = dialer::DialTimeout("tcp", address, timeout);
  if (!c) return Unexpected(c.error());
  auto s = FdStream::New(c->Release());
  if (!s) return Unexpected(s.error());
  return std::unique_ptr<Stream>(std::move(*s));
}

// The order matters: the negotiated protocol and the peer's certificates are known once the
// handshake is done, and the protocol is checked before the certificate is compared with the URL's
// id.
qm::Error performHandshakeAndValidation(tlsutil::Conn& conn, const util::URL& uri) {
  if (qm::Error err = conn.Handshake()) return err;
  tlsutil::ConnectionState cs = conn.State();
  if (cs.negotiated_protocol != kRelayProtocol || !cs.negotiated_protocol_is_mutual) {
    return qm::Error("protocol negotiation error");
  }
  const std::string id_text = uri.Query().Get("id");
  if (id_text.empty()) {
    // Nothing pins this relay: any certificate is taken. Device connections made through it
    // still check the other device's certificate.
    l().Warnf("Relay %s has no id to verify its certificate; using it unverified", uri.String());
    return {};
  }
  auto id = qm::protocol::DeviceIDFromString(id_text);
  if (!id) return Errorf("relay address contains invalid verification id: %s", id.error());
  // The id below is computed from the first certificate alone, so there must be exactly one; the
  // check also keeps the index valid when the list is empty.
  if (cs.peer_certificates.size() != 1) {
    return Errorf("unexpected certificate count: %d", cs.peer_certificates.size());
  }
  qm::protocol::DeviceID got = qm::protocol::NewDeviceID(cs.peer_certificates[0]);
  if (got != *id) {
    return Errorf("relay id does not match. Expected %v got %v", id->String(), got.String());
  }
  return {};
}

Result<std::shared_ptr<tlsutil::Config>> RelayConfig(const std::vector<tlsutil::Certificate>& certs) {
  auto cfg = tlsutil::NewConfig(RelaySettings(certs));
  if (!cfg) return Unexpected(cfg.error());
  return *cfg;
}

}  // namespace internal

using internal::l;

tlsutil::Settings RelaySettings(std::vector<tlsutil::Certificate> certs) {
  tlsutil::Settings s;
  s.certificates = std::move(certs);
  s.next_protos = {std::string(internal::kRelayProtocol)};
  s.request_client_cert = false;
  s.min_version = TLS1_2_VERSION;
  s.cipher_suites = {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256",
                     "ECDHE-RSA-AES128-SHA",        "ECDHE-ECDSA-AES128-SHA",
                     "ECDHE-RSA-AES256-SHA",        "ECDHE-ECDSA-AES256-SHA"};
  s.session_tickets = false;
  return s;
}

Result<std::shared_ptr<RelayClient>> NewClient(const util::URL& uri,
                                               std::vector<tlsutil::Certificate> certs,
                                               std::optional<Chan<SessionInvitation>> invitations,
                                               Clock::Duration timeout, Options options) {
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  if (uri.Scheme == "relay") {
    return internal::newStaticClient(uri, std::move(certs), std::move(invitations), timeout, clock);
  }
  if (uri.Scheme == "dynamic+http" || uri.Scheme == "dynamic+https") {
    return internal::newDynamicClient(uri, std::move(certs), std::move(invitations), timeout, clock,
                                      osutil::GetLatencyForURL);
  }
  return Unexpected(Errorf("Unsupported scheme: %s", uri.Scheme));
}

Result<SessionInvitation> GetInvitationFromRelay(const util::URL& uri,
                                                 const qm::protocol::DeviceID& id,
                                                 const std::vector<tlsutil::Certificate>& certs,
                                                 Clock::Duration timeout) {
  // Pool addresses are refused too, because the request has to go to one particular relay.
  if (uri.Scheme != "relay") return Unexpected(Errorf("Unsupported relay scheme: %v", uri.Scheme));
  auto raw = internal::DialStream(uri.Host, timeout);
  if (!raw) return Unexpected(raw.error());
  auto cfg = internal::RelayConfig(certs);
  if (!cfg) {
    (void)(*raw)->Close();
    return Unexpected(cfg.error());
  }
  auto tls = tlsutil::Conn::Client(*cfg, std::move(*raw));
  if (!tls) return Unexpected(tls.error());
  std::unique_ptr<tlsutil::Conn> conn = std::move(*tls);
  // Closed on every way out: the relay's connection serves this one request only.
  struct Closer {
    tlsutil::Conn& c;
    // closer is declared after conn and is therefore destroyed before it, while c still refers to
    // a live connection.
    ~Closer() { (void)c.Close(); }
  } closer{*conn};
  // The dial had the timeout to itself. This deadline starts afresh and covers handshake, request
  // and answer together, so the whole call can take about twice the timeout.
  conn->SetDeadline(std::chrono::steady_clock::now() + timeout);

  if (qm::Error err = internal::performHandshakeAndValidation(*conn, uri)) return Unexpected(err);
  const auto& bytes = id.bytes();
  if (qm::Error err = protocol::WriteMessage(
          *conn, protocol::ConnectRequest{protocol::Bytes(bytes.begin(), bytes.end())})) {
    return Unexpected(err);
  }
  auto msg = protocol::ReadMessage(*conn);
  if (!msg) return Unexpected(msg.error());
  if (auto* inv = std::get_if<SessionInvitation>(&*msg)) {
    l().Debugln("Received invitation", inv->String(), "via", conn->LocalAddr());
    // An absent or all-zero address stands for the relay itself, so the IP of this connection is
    // filled in; the port stays as the relay sent it.
    if (inv->Address.empty() || internal::Unspecified(inv->Address)) {
      inv->Address = internal::RemoteIP(conn->RemoteAddr());
    }
    return std::move(*inv);
  }
  // Success is an invitation, so a Response is a failure here whatever its code, 0 included.
  if (auto* r = std::get_if<protocol::Response>(&*msg)) {
    return Unexpected(Errorf("Incorrect response code %d: %q", r->Code, r->Message));
  }
  return Unexpected(
      Errorf("protocol error: unexpected message %v", protocol::MessageString(*msg)));
}

Result<std::unique_ptr<Stream>> JoinSession(const SessionInvitation& invitation) {
  std::string ip = dialer::IPString(invitation.Address);
  std::string addr = dialer::JoinHostPort(ip, std::to_string(invitation.Port));
  // A black-holed session address must not hold the caller for the system's connect time-out.
  auto conn = internal::DialStream(addr, kJoinSessionTimeout);
  if (!conn) return Unexpected(conn.error());
  std::unique_ptr<Stream> s = std::move(*conn);
  // Failures after the dial go through here, so the stream is closed before the error is returned.
  auto fail = [&](qm::Error err) -> Result<std::unique_ptr<Stream>> {
    (void)s->Close();
    return Unexpected(std::move(err));
  };
  s->SetDeadline(std::chrono::steady_clock::now() + kJoinSessionTimeout);
  if (qm::Error err = protocol::WriteMessage(*s, protocol::JoinSessionRequest{invitation.Key})) {
    return fail(err);
  }
  auto msg = protocol::ReadMessage(*s);
  if (!msg) return fail(msg.error());
  // The deadline is a fixed point in time; left in place it would cut off the session's own reads
  // and writes ten seconds after it was set.
  s->SetDeadline(Stream::kNoDeadline);
  if (auto* r = std::get_if<protocol::Response>(&*msg)) {
    // Code 0 accepts the join; what follows on the stream belongs to the other device.
    if (r->Code == 0) return s;
    return fail(Errorf("Incorrect response code %d: %q", r->Code, r->Message));
  }
  return fail(
      Errorf("protocol error: expecting response got %v", protocol::MessageString(*msg)));
}

}  // namespace qm::relay::client
