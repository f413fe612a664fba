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
  if (!canonical) return IPString(ip) + "/" + HexEncode(mask);
  return IPString(ip) + "/" + std::to_string(ones);
}

Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] { return Unexpected(Errorf("invalid CIDR address: %s", text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  if (!ip || bits_text.empty() || bits_text.size() > 3) return bad();
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  // An IPv4 address written in IPv6 form keeps IPv6 prefix lengths.
  const bool v6_text = text.substr(0, slash).find(':') != std::string_view::npos;
  if (v6_text && ip->size() == 4) {
    if (bits < 96) return bad();
    bits -= 96;
  }
  if (bits > static_cast<int>(ip->size()) * 8) return bad();
  IPNet net;
  net.mask.assign(ip->size(), 0);
  for (int i = 0; i < bits; ++i) net.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  net.ip = *ip;
  for (size_t i = 0; i < net.ip.size(); ++i) net.ip[i] &= net.mask[i];
  return net;
}

namespace {
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s, std::string_view whole) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) {
      return Unexpected(Errorf("parse %q: invalid URL escape", whole));
    }
    int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return Unexpected(Errorf("parse %q: invalid URL escape", whole));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}
}  // namespace

Result<URL> ParseURL(std::string_view text) {
  URL u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    // Without an authority there is no host to reach; keep the text as the path.
    if (text.find(':') == std::string_view::npos && !text.empty()) {
      u.rest = std::string(text);
      return u;
    }
    auto colon = text.find(':');
    if (colon == 0) return Unexpected(Errorf("parse %q: missing protocol scheme", text));
    u.scheme = ToLower(text.substr(0, colon));
    u.rest = std::string(text.substr(colon + 1));
    return u;
  }
  if (sep == 0) return Unexpected(Errorf("parse %q: missing protocol scheme", text));
  std::string_view scheme = text.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok)
      return Unexpected(Errorf("parse %q: first path segment in URL cannot contain colon", text));
  }
  u.scheme = ToLower(scheme);
  std::string_view rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) u.rest = std::string(rest.substr(end));
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon), text);
    if (!user) return Unexpected(user.error());
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = PercentDecode(userinfo.substr(colon + 1), text);
      if (!pass) return Unexpected(pass.error());
      u.password = *pass;
    }
  }
  for (char c : authority) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
      return Unexpected(Errorf("parse %q: invalid character in host name", text));
    }
  }
  u.host = std::string(authority);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(
        h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return std::string(h);
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  auto close = h.rfind(']');
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return "";
  }
  return std::string(h.substr(colon + 1));
}

}  // namespace qm::dialer
