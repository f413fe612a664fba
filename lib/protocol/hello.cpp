/*
 * Writes our hello to the stream and reads the peer's, before any framed traffic. ExchangeHello
 * runs WriteHello and then ReadHello on the same stream, and a failed write ends the exchange
 * before anything is read. ReadHello picks the layout from the four magic bytes: the current one
 * has a 2-byte length, the XDR one a 4-byte length. Both lengths are checked before the body
 * buffer is allocated, and exactly that many bytes are read, so what follows the hello stays on
 * the stream for the next reader.
 */
#include "protocol/hello.h"

#include "util/panic.h"

namespace qm::protocol {

namespace {

// Three texts of the full 64 bytes, each with a 4-byte length, take 204 bytes, so this leaves
// ample room.
constexpr size_t kMaxVersion13HelloLength = 1024;

// Each byte is widened before the shift: a promoted int shifted by 24 could reach the sign bit.
uint32_t BigEndian32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

Error WriteHello(Stream& stream, const HelloIntf& hello) {
  auto msg = hello.Marshal();
  if (!msg) return msg.error();
  // Checked before the size is narrowed to two bytes below, where a larger one would be silently
  // truncated.
  if (msg->size() > kMaxHelloLength) Panic("bug: attempting to serialize too large hello message");
  const uint32_t magic = hello.Magic();
  std::vector<uint8_t> buf;
  buf.reserve(6 + msg->size());
  buf.push_back(static_cast<uint8_t>(magic >> 24));
  buf.push_back(static_cast<uint8_t>(magic >> 16));
  buf.push_back(static_cast<uint8_t>(magic >> 8));
  buf.push_back(static_cast<uint8_t>(magic));
  buf.push_back(static_cast<uint8_t>(msg->size() >> 8));
  buf.push_back(static_cast<uint8_t>(msg->size()));
  buf.insert(buf.end(), msg->begin(), msg->end());
  // One write, so the hello is never interleaved with anything else on the stream.
  return stream.Write(buf);
}

Error ReadHello(Stream& stream, HelloResult& result) {
  uint8_t magic_bytes[4];
  if (Error err = ReadFull(stream, magic_bytes)) return err;
  switch (BigEndian32(magic_bytes)) {
    case HelloMessageMagic: {
      uint8_t len_bytes[2];
      if (Error err = ReadFull(stream, len_bytes)) return err;
      const size_t len = static_cast<size_t>(len_bytes[0]) << 8 | len_bytes[1];
      if (len > kMaxHelloLength) return Error("hello message too big");
      // A zero length is valid: ReadFull returns at once for an empty buffer and the names decode
      // as empty.
      std::vector<uint8_t> buf(len);
      if (Error err = ReadFull(stream, buf)) return err;
      Hello hello;
      if (Error err = hello.Unmarshal(buf)) return err;
      result = {std::move(hello.DeviceName), std::move(hello.ClientName),
                std::move(hello.ClientVersion)};
      return Error();
    }
    case Version13HelloMagic: {
      uint8_t len_bytes[4];
      if (Error err = ReadFull(stream, len_bytes)) return err;
      const uint32_t len = BigEndian32(len_bytes);
      if (len > kMaxVersion13HelloLength) return Error("hello message too big");
      std::vector<uint8_t> buf(len);
      if (Error err = ReadFull(stream, buf)) return err;
      Version13HelloMessage hello;
      if (Error err = hello.UnmarshalXDR(buf)) return err;
      result = {std::move(hello.DeviceName), std::move(hello.ClientName),
                std::move(hello.ClientVersion)};
      return ErrTooOldVersion13;
    }
    // Known by the magic alone, so the rest is left unread and result is untouched.
    case 0x00010000:
    case 0x00010001:
      return ErrTooOldVersion12;
    default:
      return ErrUnknownMagic;
  }
}

// Cuts s to at most max bytes without splitting a UTF-8 sequence.
void cutAtCharacter(std::string& s, size_t max) {
  if (s.size() <= max) return;
  // s[n] is the first byte to be dropped, so a continuation byte there means the cut falls inside
  // a character. For C3 A9 and max 1, s[1] is A9, n steps back to 0 and the whole character goes.
  size_t n = max;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) n--;
  s.resize(n);
}

}  // namespace

Result<std::vector<uint8_t>> CurrentHello::Marshal() const {
  if (hello_.ProtoSize() <= kMaxHelloLength) return hello_.Marshal();
  // The cut is made on a copy, so hello() still returns the full names.
  Hello fitted = hello_;
  // The device name gives way first; ours are short, but any may be cut.
  for (std::string* name : {&fitted.DeviceName, &fitted.ClientName, &fitted.ClientVersion}) {
    // Measured again for each name, since the earlier cuts may already be enough. With a device
    // name of 40000 bytes, "qm" and "v1", the size is 40012 and over is 7245, so the name is cut
    // to at most 32755 bytes. A name no longer than over is emptied and the next one gives way.
    const size_t size = fitted.ProtoSize();
    if (size <= kMaxHelloLength) break;
    const size_t over = size - kMaxHelloLength;
    cutAtCharacter(*name, name->size() > over ? name->size() - over : 0);
  }
  return fitted.Marshal();
}

Error ExchangeHello(Stream& stream, const HelloIntf& hello, HelloResult& result) {
  if (Error err = WriteHello(stream, hello)) return err;
  return ReadHello(stream, result);
}

// Version13HelloMessage

size_t Version13HelloMessage::XDRSize() const {
  // The 12 is three 4-byte lengths; each text is then padded to a multiple of four.
  return 12 + DeviceName.size() + xdr::Padding(DeviceName.size()) + ClientName.size() +
         xdr::Padding(ClientName.size()) + ClientVersion.size() +
         xdr::Padding(ClientVersion.size());
}

Result<std::vector<uint8_t>> Version13HelloMessage::MarshalXDR() const {
  std::vector<uint8_t> buf(XDRSize());
  xdr::Marshaller m(buf);
  if (Error err = MarshalXDRInto(m)) return Unexpected(err);
  return buf;
}

std::vector<uint8_t> Version13HelloMessage::MustMarshalXDR() const {
  auto buf = MarshalXDR();
  if (!buf) Panic(buf.error().message());
  return std::move(*buf);
}

Error Version13HelloMessage::MarshalXDRInto(xdr::Marshaller& m) const {
  // The order here is the wire order and must match UnmarshalXDRFrom.
  const std::pair<const char*, const std::string*> fields[] = {
      {"DeviceName", &DeviceName}, {"ClientName", &ClientName}, {"ClientVersion", &ClientVersion}};
  for (const auto& [name, text] : fields) {
    if (text->size() > kMaxTextLength) {
      return xdr::ElementSizeExceeded(name, static_cast<int64_t>(text->size()), kMaxTextLength);
    }
    m.MarshalString(*text);
  }
  return m.Error;
}

Error Version13HelloMessage::UnmarshalXDR(std::span<const uint8_t> data) {
  xdr::Unmarshaller u(data);
  return UnmarshalXDRFrom(u);
}

Error Version13HelloMessage::UnmarshalXDRFrom(xdr::Unmarshaller& u) {
  // The error is looked at once, after all three reads, so on failure the fields must not be
  // relied on.
  DeviceName = u.UnmarshalStringMax(kMaxTextLength);
  ClientName = u.UnmarshalStringMax(kMaxTextLength);
  ClientVersion = u.UnmarshalStringMax(kMaxTextLength);
  return u.Error;
}

}  // namespace qm::protocol
