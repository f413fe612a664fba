/*
 * Splits and joins host and port, and turns IP addresses and networks from text to bytes and back.
 * ParseIP reduces IPv4-mapped addresses to 4 bytes, and the rest builds on that: ParseCIDR adjusts
 * the prefix to the shorter form, and Contains can then tell the families apart by length alone.
 */
#include "dialer/addr.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/format.h"

namespace qm::dialer {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Unexpected(Errorf("address %s: %s", address, why));
  };
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (address[close + 1] != ':') return fail("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon ends the host. A second colon means a bare IPv6 address, which is refused
    // because its port can't be told from its last group.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  // Addresses with a zone, such as fe80::1%eth0, are refused: an IP has no room for the zone.
  if (s.find('%') != std::string::npos) return std::nullopt;
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return IP(buf, buf + 4);
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return IP(buf + 12, buf + 16);
    return IP(buf, buf + 16);
  }
  return std::nullopt;
}

std::string IPString(const IP& ip) {
  char out[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    ::inet_ntop(AF_INET, ip.data(), out, sizeof out);
  } else if (ip.size() == 16) {
    ::inet_ntop(AF_INET6, ip.data(), out, sizeof out);
  } else {
    return "?";
  }
  return out;
}

bool IPNet::Contains(const IP& other) const {
  // A network never contains an address of the other family, nor any address when its mask has the
  // wrong length.
  if (other.size() != ip.size() || mask.size() != ip.size()) return false;
  for (size_t i = 0; i < ip.size(); ++i) {
    if ((ip[i] & mask[i]) != (other[i] & mask[i])) return false;
  }
  return true;
}

std::string IPNet::String() const {
  int ones = 0;
  bool canonical = true, seen_zero = false;
  for (uint8_t b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      if (b & (1 << bit)) {
        if (seen_zero) canonical = false;
        ++ones;
      } else {
        seen_zero = true;
      }
    }
  }
  // A one bit after a zero bit has no prefix length, so such a mask is printed as hex: bytes ff 00
  // ff 00 instead of a count of 16.
  if (!canonical) return IPString(ip) + "/" + HexEncode(mask);
  return IPString(ip) + "/" + std::to_string(ones);
}

Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] { return Unexpected(Errorf("invalid CIDR address: %s", text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  // At most three digits keep bits at 999 or less, so the sum below can't overflow.
  if (!ip || bits_text.empty() || bits_text.size() > 3) return bad();
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  // An IPv4 address written in IPv6 form keeps IPv6 prefix lengths.
  const bool v6_text = text.substr(0, slash).find(':') != std::string_view::npos;
  if (v6_text && ip->size() == 4) {
    // The first 96 bits are the mapped prefix that ParseIP dropped: /104 becomes /8 on the 4
    // bytes, and anything under 96 has no IPv4 counterpart.
    if (bits < 96) return bad();
    bits -= 96;
  }
  if (bits > static_cast<int>(ip->size()) * 8) return bad();
  IPNet net;
  net.mask.assign(ip->size(), 0);
  // Sets bits from the top of each byte: /12 gives ff f0 00 00.
  for (int i = 0; i < bits; ++i) net.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  net.ip = *ip;
  for (size_t i = 0; i < net.ip.size(); ++i) net.ip[i] &= net.mask[i];
  return net;
}

}  // namespace qm::dialer
