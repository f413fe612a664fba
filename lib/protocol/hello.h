// The hello exchange: the first bytes on every device connection, before any frame. Each side
// sends its device name, client name and client version; peers of older protocol generations
// are recognised by their magic number.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "util/error.h"
#include "util/stream.h"
#include "xdr/xdr.h"

namespace qm::protocol {

inline constexpr uint32_t HelloMessageMagic = 0x2EA7D90B;
inline constexpr uint32_t Version13HelloMagic = 0x9F79BC40;

inline const Error ErrTooOldVersion12{
    "the remote device speaks an older version of the protocol (v0.12) not compatible with "
    "this version"};
inline const Error ErrTooOldVersion13{
    "the remote device speaks an older version of the protocol (v0.13) not compatible with "
    "this version"};
inline const Error ErrUnknownMagic{
    "the remote device speaks an unknown (newer?) version of the protocol"};

// A hello ready to be written: its magic and its encoded bytes.
class HelloIntf {
 public:
  virtual ~HelloIntf() = default;
  virtual uint32_t Magic() const = 0;
  virtual Result<std::vector<uint8_t>> Marshal() const = 0;
};

// The longest hello message after the magic and the length.
inline constexpr size_t kMaxHelloLength = 32767;

// The hello every device sends, as a HelloIntf. Names too long for one hello (a device name
// is whatever the user typed) are cut at a character boundary until the message fits.
class CurrentHello final : public HelloIntf {
 public:
  explicit CurrentHello(Hello hello) : hello_(std::move(hello)) {}
  uint32_t Magic() const override { return HelloMessageMagic; }
  Result<std::vector<uint8_t>> Marshal() const override;
  const Hello& hello() const { return hello_; }

 private:
  Hello hello_;
};

// The hello of the previous protocol generation, in XDR. Read to recognise old peers; never
// sent by this program.
class Version13HelloMessage final : public HelloIntf {
 public:
  static constexpr int kMaxTextLength = 64;

  std::string DeviceName{};
  std::string ClientName{};
  std::string ClientVersion{};

  uint32_t Magic() const override { return Version13HelloMagic; }
  Result<std::vector<uint8_t>> Marshal() const override { return MarshalXDR(); }

  size_t XDRSize() const;
  Result<std::vector<uint8_t>> MarshalXDR() const;
  std::vector<uint8_t> MustMarshalXDR() const;  // panics on error
  Error MarshalXDRInto(xdr::Marshaller& m) const;
  Error UnmarshalXDR(std::span<const uint8_t> data);
  Error UnmarshalXDRFrom(xdr::Unmarshaller& u);
};

// The peer's names.
struct HelloResult {
  std::string DeviceName{};
  std::string ClientName{};
  std::string ClientVersion{};
};

// Writes our hello, then reads the peer's into result, so both sides may call it at once. It
// sets no deadline and never closes the stream: the caller bounds it and closes the stream on
// failure. An old peer's names are filled in beside ErrTooOldVersion13.
Error ExchangeHello(Stream& stream, const HelloIntf& hello, HelloResult& result);

}  // namespace qm::protocol
