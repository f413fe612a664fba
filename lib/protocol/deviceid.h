// Device identities: the SHA-256 of a device's certificate, with a text form built to survive
// transcription (groups, check characters, case and look-alike digits forgiven).
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qm::protocol {

// The first 8 bytes of a device ID read big-endian; it keys the counters of version vectors.
struct ShortID {
  uint64_t value = 0;

  constexpr ShortID() = default;
  constexpr ShortID(uint64_t v) : value(v) {}  // NOLINT: a ShortID is a number
  constexpr operator uint64_t() const { return value; }

  // The first 7 base32 characters of the 8 bytes: the first group of the device ID's text.
  std::string String() const;
};

class DeviceID {
 public:
  static constexpr size_t kLength = 32;

  constexpr DeviceID() = default;  // EmptyDeviceID
  explicit constexpr DeviceID(const std::array<uint8_t, kLength>& bytes) : bytes_(bytes) {}

  const std::array<uint8_t, kLength>& bytes() const { return bytes_; }

  // The 63-character text form (eight groups of seven joined by "-"); "" for the empty ID.
  std::string String() const;
  std::string GoString() const { return String(); }
  ShortID Short() const;

  // Bytewise unsigned comparison: -1, 0 or 1.
  int Compare(const DeviceID& other) const;
  bool Equals(const DeviceID& other) const { return bytes_ == other.bytes_; }
  friend bool operator==(const DeviceID&, const DeviceID&) = default;
  friend std::strong_ordering operator<=>(const DeviceID& a, const DeviceID& b) {
    return a.bytes_ <=> b.bytes_;
  }

  std::string MarshalText() const { return String(); }
  // Parses the text form into this ID; on failure the ID is left as it was.
  Error UnmarshalText(std::string_view text);

  // The byte form inside protocol messages: always 32 bytes.
  size_t ProtoSize() const { return kLength; }
  // Writes the 32 bytes at the start of dst; "destination too short" when dst is smaller.
  Result<size_t> MarshalTo(std::span<uint8_t> dst) const;
  // Takes the first 32 bytes of src; "not enough data" when there are fewer.
  Error Unmarshal(std::span<const uint8_t> src);

 private:
  std::array<uint8_t, kLength> bytes_{};
};

inline constexpr DeviceID EmptyDeviceID{};
// Stands for the local device in the index database.
inline constexpr DeviceID LocalDeviceID{[] {
  std::array<uint8_t, DeviceID::kLength> b{};
  b.fill(0xFF);
  return b;
}()};

// The device ID of a certificate: the SHA-256 of its DER bytes.
DeviceID NewDeviceID(std::span<const uint8_t> raw_cert);
// Parses the text form leniently; "" gives EmptyDeviceID.
Result<DeviceID> DeviceIDFromString(std::string_view text);
// Copies exactly 32 bytes; any other length is a programming error (panics). Callers holding
// bytes from outside check the length first.
DeviceID DeviceIDFromBytes(std::span<const uint8_t> bytes);

// A list of device IDs that sorts ascending by Compare.
using DeviceIDs = std::vector<DeviceID>;

}  // namespace qm::protocol

template <>
struct std::hash<qm::protocol::DeviceID> {
  size_t operator()(const qm::protocol::DeviceID& id) const noexcept {
    // The bytes are a SHA-256 digest: any eight of them are well mixed already.
    size_t h = 0;
    for (size_t i = 0; i < sizeof(size_t); i++) h = h << 8 | id.bytes()[i];
    return h ^ id.bytes()[31];
  }
};

template <>
struct std::hash<qm::protocol::ShortID> {
  size_t operator()(qm::protocol::ShortID id) const noexcept {
    return std::hash<uint64_t>()(id.value);
  }
};

// fmt prints device IDs and short IDs in their text forms.
template <>
struct fmt::formatter<qm::protocol::DeviceID> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qm::protocol::DeviceID& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};

template <>
struct fmt::formatter<qm::protocol::ShortID> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(qm::protocol::ShortID id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
