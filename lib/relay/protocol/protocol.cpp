/*
 * Turns relay messages into framed bytes and back. WriteMessage asks the message for its body
 * size, fills one buffer with header and body, and passes it to the stream. ReadMessage takes the
 * fixed header first, checks magic and length before it allocates the body, reads the body whole,
 * and only then picks a decoder by type number. A kind's XDRSize has to agree with what its
 * MarshalXDRInto writes, because both the buffer and the announced length come from it. No state
 * is kept between calls.
 */
#include "relay/protocol/protocol.h"

#include <algorithm>

#include "dialer/addr.h"
#include "protocol/deviceid.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::relay::protocol {

const qm::Error ErrUnknownMessageType("Unknown message type");
const qm::Error ErrMagicMismatch("magic mismatch");

namespace {

// XDR fills byte data up to a multiple of four, so 5 bytes take 8 and 32 bytes take 32.
constexpr int Padded(size_t n) { return static_cast<int>(n + xdr::Padding(n)); }
// The leading 4 is the length word: an empty field still takes 4 bytes, and a 32-byte key takes
// 36.
constexpr int BytesSize(const Bytes& b) { return 4 + Padded(b.size()); }

// A bounded byte field: the limit is checked before anything of it is written.
qm::Error MarshalBounded(xdr::Marshaller& m, const char* name, const Bytes& b) {
  // The name is there for the error text, as in "Key exceeds size limit; 33 > 32".
  if (b.size() > static_cast<size_t>(kMaxBytesField)) {
    return xdr::ElementSizeExceeded(name, static_cast<int64_t>(b.size()), kMaxBytesField);
  }
  m.MarshalBytes(b);
  return m.Error;
}

// A field that is too long or cut short leaves its error in u and is not reported here, so the
// caller has to check u.Error after its last field.
Bytes UnmarshalBounded(xdr::Unmarshaller& u) {
  auto s = u.UnmarshalBytesMax(kMaxBytesField);
  return Bytes(s.begin(), s.end());
}

template <typename M>
Result<Bytes> Marshal(const M& msg) {
  // The marshaller writes into this span, so the buffer needs its final length before encoding
  // starts.
  Bytes out(static_cast<size_t>(msg.XDRSize()));
  xdr::Marshaller m(out);
  if (qm::Error err = msg.MarshalXDRInto(m)) return Unexpected(err);
  return out;
}

template <typename M>
Bytes MustMarshal(const M& msg) {
  auto out = msg.MarshalXDR();
  if (!out) Panicf("bug: marshalling relay message: %v", out.error());
  return std::move(*out);
}

template <typename M>
qm::Error Unmarshal(M& msg, std::span<const uint8_t> bytes) {
  // The unmarshaller is dropped without a check that it reached the end, so bytes after the last
  // field are ignored.
  xdr::Unmarshaller u(bytes);
  return msg.UnmarshalXDRFrom(u);
}

// Reads a big-endian word: 00 00 00 24 gives 36. Each byte is widened to unsigned first, because a
// plain uint8_t promotes to signed int, which cannot hold 0x9E shifted left by 24.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

// The operations of the kinds without fields.
#define QM_EMPTY_MESSAGE(T)                                                        \
  int T::XDRSize() const { return 0; }                                             \
  Result<Bytes> T::MarshalXDR() const { return Bytes{}; }                          \
  Bytes T::MustMarshalXDR() const { return {}; }                                   \
  qm::Error T::MarshalXDRInto(xdr::Marshaller&) const { return {}; }               \
  qm::Error T::UnmarshalXDR(std::span<const uint8_t>) { return {}; }               \
  qm::Error T::UnmarshalXDRFrom(xdr::Unmarshaller&) { return {}; }
// Decoding these kinds succeeds whatever the body holds, since neither decoder looks at its
// argument.
QM_EMPTY_MESSAGE(Ping)
QM_EMPTY_MESSAGE(Pong)
QM_EMPTY_MESSAGE(JoinRelayRequest)
QM_EMPTY_MESSAGE(RelayFull)
#undef QM_EMPTY_MESSAGE

#define QM_COMMON_OPS(T)                                                                   \
  Result<Bytes> T::MarshalXDR() const { return Marshal(*this); }                           \
  Bytes T::MustMarshalXDR() const { return MustMarshal(*this); }                           \
  qm::Error T::UnmarshalXDR(std::span<const uint8_t> bytes) { return Unmarshal(*this, bytes); }
QM_COMMON_OPS(header)
QM_COMMON_OPS(JoinSessionRequest)
QM_COMMON_OPS(Response)
QM_COMMON_OPS(ConnectRequest)
QM_COMMON_OPS(SessionInvitation)
#undef QM_COMMON_OPS

int header::XDRSize() const { return kHeaderSize; }
qm::Error header::MarshalXDRInto(xdr::Marshaller& m) const {
  m.MarshalUint32(magic);
  // Signed fields travel as their two's complement bits, so -1 goes out as FFFFFFFF and the cast
  // in the decoder brings it back.
  m.MarshalUint32(static_cast<uint32_t>(messageType));
  m.MarshalUint32(static_cast<uint32_t>(messageLength));
  return m.Error;
}
qm::Error header::UnmarshalXDRFrom(xdr::Unmarshaller& u) {
  magic = u.UnmarshalUint32();
  messageType = static_cast<int32_t>(u.UnmarshalUint32());
  messageLength = static_cast<int32_t>(u.UnmarshalUint32());
  // The error is looked at once, after all three reads, so on failure the fields may already have
  // been overwritten.
  return u.Error;
}

int JoinSessionRequest::XDRSize() const { return BytesSize(Key); }
qm::Error JoinSessionRequest::MarshalXDRInto(xdr::Marshaller& m) const {
  return MarshalBounded(m, "Key", Key);
}
qm::Error JoinSessionRequest::UnmarshalXDRFrom(xdr::Unmarshaller& u) {
  Key = UnmarshalBounded(u);
  return u.Error;
}

// One word for the code, one for the text length, then the padded text: "abcde" takes 4 + 4 + 8 =
// 16 bytes.
int Response::XDRSize() const { return 4 + 4 + Padded(Message.size()); }
qm::Error Response::MarshalXDRInto(xdr::Marshaller& m) const {
  m.MarshalUint32(static_cast<uint32_t>(Code));
  m.MarshalString(Message);
  return m.Error;
}
qm::Error Response::UnmarshalXDRFrom(xdr::Unmarshaller& u) {
  Code = static_cast<int32_t>(u.UnmarshalUint32());
  // No limit is passed here, unlike for the byte fields. Within ReadMessage the text is bounded by
  // the body it lies in, at most kMaxBodyLength.
  Message = u.UnmarshalString();
  return u.Error;
}

int ConnectRequest::XDRSize() const { return BytesSize(ID); }
qm::Error ConnectRequest::MarshalXDRInto(xdr::Marshaller& m) const {
  return MarshalBounded(m, "ID", ID);
}
qm::Error ConnectRequest::UnmarshalXDRFrom(xdr::Unmarshaller& u) {
  ID = UnmarshalBounded(u);
  return u.Error;
}

int SessionInvitation::XDRSize() const {
  // Port and ServerSocket each fill a whole word. With 32-byte From and Key and a 16-byte Address
  // this is 36 + 36 + 20 + 4 + 4 = 100.
  return BytesSize(From) + BytesSize(Key) + BytesSize(Address) + 4 + 4;
}
qm::Error SessionInvitation::MarshalXDRInto(xdr::Marshaller& m) const {
  // The order of these calls is the wire order and has to match UnmarshalXDRFrom. The first field
  // over its limit ends the encoding.
  if (qm::Error err = MarshalBounded(m, "From", From)) return err;
  if (qm::Error err = MarshalBounded(m, "Key", Key)) return err;
  if (qm::Error err = MarshalBounded(m, "Address", Address)) return err;
  m.MarshalUint16(Port);
  m.MarshalBool(ServerSocket);
  return m.Error;
}
qm::Error SessionInvitation::UnmarshalXDRFrom(xdr::Unmarshaller& u) {
  From = UnmarshalBounded(u);
  Key = UnmarshalBounded(u);
  Address = UnmarshalBounded(u);
  Port = u.UnmarshalUint16();
  // The value sits in the lowest byte of a 4-byte word: 00000001 reads as true, 00000100 as false.
  ServerSocket = u.UnmarshalUint8() != 0;
  return u.Error;
}

std::string SessionInvitation::AddressString() const {
  std::string ip;
  // Ten zero bytes and two of 0xFF mark an IPv4 address in IPv6 form. This case comes before the
  // general 16-byte one so that just the last four bytes are formatted.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (Address.size() == 16 && std::equal(Address.begin(), Address.begin() + 12, kMappedPrefix)) {
    ip = dialer::IPString(dialer::IP(Address.begin() + 12, Address.end()));
  } else if (Address.size() == 4 || Address.size() == 16) {
    ip = dialer::IPString(Address);
  } else {
    // Other lengths print as hex after a question mark; an empty address with port 1 becomes
    // "?:1".
    ip = "?" + HexEncode(Address);
  }
  return Sprintf("%s:%d", ip, Port);
}

std::string SessionInvitation::String() const {
  // Only kLength bytes can form a device ID, so the length is tested before the conversion. A From
  // of 01 02 prints as "?0102".
  std::string from = From.size() == qm::protocol::DeviceID::kLength
                         ? qm::protocol::DeviceIDFromBytes(From).String()
                         : "?" + HexEncode(From);
  return Sprintf("%s@%s", from, AddressString());
}

// Every alternative of the variant needs its own branch here, as the lambda has no fallback value.
int32_t TypeOf(const Message& msg) {
  return std::visit(
      [](const auto& m) -> int32_t {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Ping>) return messageTypePing;
        if constexpr (std::is_same_v<T, Pong>) return messageTypePong;
        if constexpr (std::is_same_v<T, JoinRelayRequest>) return messageTypeJoinRelayRequest;
        if constexpr (std::is_same_v<T, JoinSessionRequest>) return messageTypeJoinSessionRequest;
        if constexpr (std::is_same_v<T, Response>) return messageTypeResponse;
        if constexpr (std::is_same_v<T, ConnectRequest>) return messageTypeConnectRequest;
        if constexpr (std::is_same_v<T, SessionInvitation>) return messageTypeSessionInvitation;
        if constexpr (std::is_same_v<T, RelayFull>) return messageTypeRelayFull;
      },
      msg);
}

std::string MessageKind(const Message& msg) {
  // Indexed by the variant's alternative, so the names have to stay in the order of the Message
  // declaration.
  static constexpr const char* kNames[] = {
      "protocol.Ping",           "protocol.Pong",           "protocol.JoinRelayRequest",
      "protocol.JoinSessionRequest", "protocol.Response",   "protocol.ConnectRequest",
      "protocol.SessionInvitation",  "protocol.RelayFull"};
  return kNames[msg.index()];
}

std::string MessageString(const Message& msg) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, JoinSessionRequest>) return "{" + HexEncode(m.Key) + "}";
        if constexpr (std::is_same_v<T, ConnectRequest>) return "{" + HexEncode(m.ID) + "}";
        // %q escapes control characters, which keeps a text containing a line break on one line of
        // output.
        if constexpr (std::is_same_v<T, Response>) return Sprintf("{%d %q}", m.Code, m.Message);
        if constexpr (std::is_same_v<T, SessionInvitation>) return m.String();
        return "{}";
      },
      msg);
}

qm::Error WriteMessage(Stream& w, const Message& msg) {
  Bytes buf;
  qm::Error err = std::visit(
      [&](const auto& m) -> qm::Error {
        // Computed once and used for both the buffer and the header, so the announced length and
        // the bytes sent agree.
        const int size = m.XDRSize();
        buf.resize(static_cast<size_t>(kHeaderSize + size));
        header h{kMagic, TypeOf(msg), size};
        xdr::Marshaller hm(std::span<uint8_t>(buf).first(kHeaderSize));
        if (qm::Error e = h.MarshalXDRInto(hm)) return e;
        xdr::Marshaller bm(std::span<uint8_t>(buf).subspan(kHeaderSize));
        return m.MarshalXDRInto(bm);
      },
      msg);
  if (err) return err;
  return w.Write(buf);
}

Result<Message> ReadMessage(Stream& r) {
  uint8_t hbuf[kHeaderSize];
  // A stream that ends before the first byte gives "EOF"; one that ends after 6 of the 12 bytes
  // gives "unexpected EOF".
  if (qm::Error err = ReadFull(r, hbuf)) return Unexpected(err);
  header h{Get32(hbuf), static_cast<int32_t>(Get32(hbuf + 4)), static_cast<int32_t>(Get32(hbuf + 8))};
  if (h.magic != kMagic) return Unexpected(ErrMagicMismatch);
  // Has to come before the cast to size_t below, which would turn -1 into an enormous size.
  if (h.messageLength < 0) {
    return Unexpected(Errorf("negative message length %d", h.messageLength));
  }
  if (h.messageLength > kMaxBodyLength) {
    return Unexpected(
        Errorf("message length %d exceeds the limit of %d", h.messageLength, kMaxBodyLength));
  }
  Bytes body(static_cast<size_t>(h.messageLength));
  // The reader's error as it gives it: EOF when the stream ends right after the header.
  if (qm::Error err = ReadFull(r, body)) return Unexpected(err);
  // m arrives as an empty message of the wanted kind, is filled from body and moved into the
  // variant. On an error the half-filled message is dropped.
  auto decode = [&](auto m) -> Result<Message> {
    if (qm::Error err = m.UnmarshalXDR(body)) return Unexpected(err);
    return Message(std::move(m));
  };
  switch (h.messageType) {
    // For the four kinds without fields the body has been read just to keep the stream in step;
    // its content is discarded.
    case messageTypePing: return Message(Ping{});
    case messageTypePong: return Message(Pong{});
    case messageTypeJoinRelayRequest: return Message(JoinRelayRequest{});
    case messageTypeRelayFull: return Message(RelayFull{});
    case messageTypeJoinSessionRequest: return decode(JoinSessionRequest{});
    case messageTypeResponse: return decode(Response{});
    case messageTypeConnectRequest: return decode(ConnectRequest{});
    case messageTypeSessionInvitation: return decode(SessionInvitation{});
    default: return Unexpected(ErrUnknownMessageType);
  }
}

}  // namespace qm::relay::protocol
