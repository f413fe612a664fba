// Random values from the system's cryptographic generator.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qm::rand {

// Fills out with secure random bytes; a failure of the generator is an unrecoverable fault.
void Read(std::span<uint8_t> out);
// A text of n characters from the fixed 55-character alphabet of digits and letters.
std::string String(int n);
// A non-negative 63-bit integer.
int64_t Int63();
// A 64-bit integer (any sign).
int64_t Int64();
// An integer in [0, n), n > 0.
int64_t Intn(int64_t n);

}  // namespace qm::rand
