/*
 * Turns a 32-byte device identity into dashed, checksummed base32 text and back, and copies it to
 * and from raw bytes. Going out, the bytes become 52 base32 characters, gain four check characters
 * and are cut into groups of seven. Coming in, the text is normalised first, then its length
 * decides whether check characters are expected, and the ID is overwritten only once decoding has
 * succeeded. Bad text and short buffers come back as errors, while a broken precondition panics.
 */
#include "protocol/deviceid.h"

#include <algorithm>
#include <cstring>

#include "luhn/luhn.h"
#include "protocol/base32.h"
#include "sha256/sha256.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::protocol {

namespace {

// 52 characters in, 56 out: a check character after each group of 13.
std::string Luhnify(std::string_view s) {
  if (s.size() != 52) Panic("unsupported string length");
  std::string out;
  out.reserve(56);
  for (size_t i = 0; i < 4; i++) {
    std::string_view group = s.substr(i * 13, 13);
    auto check = luhn::Base32.Generate(group);
    if (!check) Panic(check.error().message());
    out += group;
    out += *check;
  }
  return out;
}

// 56 characters in, 52 out, every check character verified.
Result<std::string> Unluhnify(std::string_view s) {
  if (s.size() != 56) return Unexpected(Errorf("unsupported string length %d", s.size()));
  std::string out;
  out.reserve(52);
  for (size_t i = 0; i < 4; i++) {
    // Each stored group spans 14 characters with its check character last, so for i = 1 the data
    // is at 14 to 26 and the check at 27.
    std::string_view group = s.substr(i * 14, 13);
    auto check = luhn::Base32.Generate(group);
    if (!check) return Unexpected(check.error());
    if (*check != s[i * 14 + 13]) return Unexpected(Error("check digit incorrect"));
    out += group;
  }
  return out;
}

// Groups of 7 joined by "-".
std::string Chunkify(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 7) {
    if (!out.empty()) out += '-';
    out += s.substr(i, 7);
  }
  return out;
}

std::string Unchunkify(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '-' && c != ' ') out += c;
  }
  return out;
}

// The digits people type for the letters O, I and B, none of which base32 uses.
std::string Untypeoify(std::string s) {
  for (char& c : s) {
    if (c == '0') c = 'O';
    if (c == '1') c = 'I';
    if (c == '8') c = 'B';
  }
  return s;
}

std::string_view TrimEquals(std::string_view s) {
  while (!s.empty() && s.front() == '=') s.remove_prefix(1);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ShortID::String() const {
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  // Seven characters show 35 of the 64 bits, so two short IDs that differ in the low 29 bits alone
  // print the same.
  return Base32Encode(bytes).substr(0, 7);
}

std::string DeviceID::String() const {
  if (*this == EmptyDeviceID) return "";
  std::string text = Base32Encode(bytes_);
  // The 256 bits fill 52 characters and four '=' pad them to 56; the padding must go, as Luhnify
  // panics on any length but 52.
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return Chunkify(Luhnify(text));
}

ShortID DeviceID::Short() const {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | bytes_[i];
  return ShortID(v);
}

int DeviceID::Compare(const DeviceID& other) const {
  int c = std::memcmp(bytes_.data(), other.bytes_.data(), kLength);
  // memcmp promises just the sign of its result, not its size.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Error DeviceID::UnmarshalText(std::string_view text) {
  // Trimming touches the two ends alone, so an '=' in the middle stays and counts toward the
  // length. Upper-casing comes before the digits are replaced and the text is checked and decoded
  // as capitals.
  std::string s = Unchunkify(Untypeoify(ToUpper(TrimEquals(text))));
  switch (s.size()) {
    // Text made of nothing but dashes and blanks ends up here too.
    case 0:
      *this = EmptyDeviceID;
      return Error();
    case 56: {
      auto stripped = Unluhnify(s);
      if (!stripped) return stripped.error();
      s = std::move(*stripped);
      break;
    }
    case 52:
      break;
    default:
      return Error("device ID invalid: incorrect length");
  }
  // The padding brings 52 characters to 56, a multiple of 8 as padded base32 requires. They hold
  // 260 bits, so 4 are left over after the 32 bytes.
  auto decoded = Base32Decode(s + "====");
  if (!decoded) return decoded.error();
  // 52 characters always carry 32 bytes; a guard all the same, since the text is outside input.
  if (decoded->size() < kLength) return Error("device ID invalid: incorrect length");
  std::copy_n(decoded->begin(), kLength, bytes_.begin());
  return Error();
}

Result<size_t> DeviceID::MarshalTo(std::span<uint8_t> dst) const {
  if (dst.size() < kLength) return Unexpected(Error("destination too short"));
  std::copy(bytes_.begin(), bytes_.end(), dst.begin());
  return kLength;
}

Error DeviceID::Unmarshal(std::span<const uint8_t> src) {
  if (src.size() < kLength) return Error("not enough data");
  std::copy_n(src.begin(), kLength, bytes_.begin());
  return Error();
}

DeviceID NewDeviceID(std::span<const uint8_t> raw_cert) {
  auto h = sha256::New();
  h->Write(raw_cert);
  return DeviceID(h->Sum());
}

Result<DeviceID> DeviceIDFromString(std::string_view text) {
  DeviceID id;
  if (Error err = id.UnmarshalText(text)) return Unexpected(err);
  return id;
}

DeviceID DeviceIDFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != DeviceID::kLength) {
    Panic("incorrect length of byte slice representing device ID");
  }
  std::array<uint8_t, DeviceID::kLength> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return DeviceID(b);
}

}  // namespace qm::protocol
