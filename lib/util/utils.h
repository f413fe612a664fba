// Small shared helpers: lists of unique texts, URL addresses and RFC 3339 times.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Each element trimmed of blanks (the space character only) at both ends, duplicates removed,
// sorted in ascending byte order. The input is not changed.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& list);

// What may stand unescaped in a URL host: unreserved and sub-delimiter characters, ":" for
// ports and IPv6, and the brackets around an IPv6 address.
bool IsURLHostChar(unsigned char c);

// The URL of scheme network and host alone: "tcp://0.0.0.0:22000". Characters a URL host may not
// hold are %-escaped; host names, IP addresses, ports and bracketed IPv6 addresses pass unchanged.
std::string Address(std::string_view network, std::string_view host);

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, in local time with its
// offset ("Z" for a zero offset): "2024-01-02T15:04:05.5+01:00". utc forces the UTC zone.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc = false);

// Appends the UTF-8 encoding of the code point r (r <= 0x10FFFF).
void AppendUTF8(std::string& out, char32_t r);

}  // namespace qm
