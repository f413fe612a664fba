#include "protocol/base32.h"

#include <array>

#include "util/format.h"

namespace qm::protocol {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = 0xFF;
  for (size_t i = 0; i < kAlphabet.size(); i++) map[static_cast<uint8_t>(kAlphabet[i])] = i;
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error Corrupt(size_t pos) { return Errorf("illegal base32 data at input byte %d", pos); }

}  // namespace

std::string Base32Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    uint8_t block[5] = {};
    size_t n = std::min<size_t>(5, data.size() - i);
    for (size_t j = 0; j < n; j++) block[j] = data[i + j];
    uint64_t bits = 0;
    for (uint8_t b : block) bits = bits << 8 | b;
    // Characters that carry at least one bit of input: 2, 4, 5, 7 or 8.
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (size_t j = 0; j < 8; j++) {
      if (j < kChars[n]) {
        out += kAlphabet[(bits >> (35 - 5 * j)) & 31];
      } else {
        out += '=';
      }
    }
  }
  return out;
}

Result<std::vector<uint8_t>> Base32Decode(std::string_view text) {
  std::string src;
  src.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') src += c;
  }
  // Positions in errors count the input without its line breaks. Whatever follows a complete
  // padded quantum is not examined, as in the common decoders peers use.
  const size_t olen = src.size();
  std::vector<uint8_t> out;
  out.reserve(olen / 8 * 5);

  size_t pos = 0;
  bool end = false;
  while (pos < olen && !end) {
    uint8_t dbuf[8] = {};
    size_t dlen = 8;
    for (size_t j = 0; j < 8; j++) {
      if (pos == olen) {
        // The input ends inside a quantum: padding is required.
        return Unexpected(Corrupt(olen - j));
      }
      char in = src[pos++];
      size_t left = olen - pos;
      if (in == '=' && j >= 2 && left < 8) {
        // Padding: the rest of the quantum must be "=" and it must be a valid amount.
        if (left + j < 7) return Unexpected(Corrupt(olen));
        for (size_t k = 0; k < 7 - j; k++) {
          if (k < left && src[pos + k] != '=') return Unexpected(Corrupt(pos + k - 1));
        }
        dlen = j;
        end = true;
        if (dlen == 1 || dlen == 3 || dlen == 6) return Unexpected(Corrupt(pos - 1));
        break;
      }
      uint8_t v = kDecodeMap[static_cast<uint8_t>(in)];
      if (v == 0xFF) return Unexpected(Corrupt(pos - 1));
      dbuf[j] = v;
    }
    uint64_t bits = 0;
    for (uint8_t v : dbuf) bits = bits << 5 | v;
    // Bytes carried by 2, 4, 5, 7 or 8 characters.
    size_t bytes = 0;
    switch (dlen) {
      case 2:
        bytes = 1;
        break;
      case 4:
        bytes = 2;
        break;
      case 5:
        bytes = 3;
        break;
      case 7:
        bytes = 4;
        break;
      case 8:
        bytes = 5;
        break;
      default:
        bytes = 0;
        break;
    }
    for (size_t k = 0; k < bytes; k++) out.push_back(static_cast<uint8_t>(bits >> (32 - 8 * k)));
  }
  return out;
}

}  // namespace qm::protocol
