// The messages a device and a relay server exchange, and their framing.
//
// Every message is a 12-byte header (magic 0x9E79BC40, signed type, signed body length, all
// big-endian) followed by an XDR body. The same framing serves the relay's TLS protocol port
// (joining, pings, invitations) and its plain session port (joining a session by key).
//
//   if (Error err = relay::protocol::WriteMessage(conn, JoinRelayRequest{})) ...
//   auto msg = relay::protocol::ReadMessage(conn);
//   if (auto* r = std::get_if<Response>(&*msg)) ... r->Code ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/stream.h"
#include "xdr/xdr.h"

namespace qm::relay::protocol {

inline constexpr uint32_t kMagic = 0x9E79BC40;
inline constexpr int kHeaderSize = 12;
// The longest byte field (keys, device IDs, addresses).
inline constexpr int kMaxBytesField = 32;
// No message of this protocol comes near this; a longer body ends the connection unread, so a
// relay cannot make us allocate what it announces.
inline constexpr int32_t kMaxBodyLength = 64 * 1024;

enum MessageType : int32_t {
  messageTypePing = 0,
  messageTypePong = 1,
  messageTypeJoinRelayRequest = 2,
  messageTypeJoinSessionRequest = 3,
  messageTypeResponse = 4,
  messageTypeConnectRequest = 5,
  messageTypeSessionInvitation = 6,
  messageTypeRelayFull = 7,
};

using Bytes = std::vector<uint8_t>;

// The XDR operations every message kind carries. MarshalXDR returns the encoded body;
// MustMarshalXDR panics where MarshalXDR would fail.
#define QM_RELAY_XDR_OPS                                           \
  int XDRSize() const;                                             \
  Result<Bytes> MarshalXDR() const;                                \
  Bytes MustMarshalXDR() const;                                    \
  qm::Error MarshalXDRInto(xdr::Marshaller& m) const;              \
  qm::Error UnmarshalXDR(std::span<const uint8_t> bytes);          \
  qm::Error UnmarshalXDRFrom(xdr::Unmarshaller& u);

struct header {
  uint32_t magic = 0;
  int32_t messageType = 0;
  int32_t messageLength = 0;
  QM_RELAY_XDR_OPS
};

struct Ping {
  QM_RELAY_XDR_OPS
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  QM_RELAY_XDR_OPS
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct JoinRelayRequest {
  QM_RELAY_XDR_OPS
  friend bool operator==(const JoinRelayRequest&, const JoinRelayRequest&) = default;
};
struct RelayFull {
  QM_RELAY_XDR_OPS
  friend bool operator==(const RelayFull&, const RelayFull&) = default;
};

struct JoinSessionRequest {
  Bytes Key;
  QM_RELAY_XDR_OPS
  friend bool operator==(const JoinSessionRequest&, const JoinSessionRequest&) = default;
};

struct Response {
  int32_t Code = 0;
  std::string Message;
  QM_RELAY_XDR_OPS
  friend bool operator==(const Response&, const Response&) = default;
};

struct ConnectRequest {
  Bytes ID;
  QM_RELAY_XDR_OPS
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

struct SessionInvitation {
  Bytes From;     // the device ID of the other device of the session
  Bytes Key;      // the session key to present on the session port
  Bytes Address;  // the session endpoint's IP (4 or 16 bytes); empty for the relay's own
  uint16_t Port = 0;
  bool ServerSocket = false;  // this side is the TLS server of the session

  // "<device ID of From>@<AddressString>".
  std::string String() const;
  // "<IP>:<port>": dotted for IPv4 and IPv4-mapped addresses, IPv6 text without brackets.
  std::string AddressString() const;
  QM_RELAY_XDR_OPS
  friend bool operator==(const SessionInvitation&, const SessionInvitation&) = default;
};

#undef QM_RELAY_XDR_OPS

using Message = std::variant<Ping, Pong, JoinRelayRequest, JoinSessionRequest, Response,
                             ConnectRequest, SessionInvitation, RelayFull>;

// "Unknown message type": a header naming a type this protocol does not have.
extern const qm::Error ErrUnknownMessageType;
// "magic mismatch".
extern const qm::Error ErrMagicMismatch;

// Encodes msg and writes header and body with one Write call; nothing is written when the
// message cannot be encoded (a byte field over 32 bytes).
qm::Error WriteMessage(Stream& w, const Message& msg);

// Reads one whole message. The body is consumed whatever its type, so after an unknown type
// the next read starts at the next header. A wrong magic, a negative length or one above
// kMaxBodyLength fails without reading the body; the connection is then unusable.
Result<Message> ReadMessage(Stream& r);

// The type number of a message value.
int32_t TypeOf(const Message& msg);
// The default text of a message: its kind's field values in braces, "{1 \"x\"}" for a
// Response (outside texts quoted), the String form for an invitation.
std::string MessageString(const Message& msg);
// The kind of a message: "protocol.Ping", "protocol.SessionInvitation", ...
std::string MessageKind(const Message& msg);

}  // namespace qm::relay::protocol
