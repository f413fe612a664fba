// Random values from the system's cryptographic generator (getrandom). Nothing here can be
// seeded; a failure of the generator is an unrecoverable fault ("randomness failure: ...").
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace qm::rand {

// The alphabet of String: digits and letters without the look-alikes 0, 1, 8, l, B, I and O.
inline constexpr std::string_view kAlphabet =
    "2345679abcdefghijkmnopqrstuvwxyzACDEFGHJKLMNPQRSTUVWXYZ";

// The system random reader itself: fills out straight from the generator.
void Read(std::span<uint8_t> out);
// A text of n characters (n >= 0), each drawn independently from kAlphabet.
std::string String(int n);
// A non-negative 63-bit integer, uniform in [0, 2^63).
int64_t Int63();
// A 64-bit integer uniform over all values, from 8 bytes read straight from the reader.
int64_t Int64();
// An integer uniform in [0, n), n > 0, without modulo bias.
int64_t Intn(int64_t n);

// The 63-bit source behind Int63, Intn and String: the reader seen through a 4096-byte buffer,
// so most draws cost no system call.
class SecureSource {
 public:
  int64_t Int63();
  // Always panics: the source is not seedable.
  [[noreturn]] void Seed(int64_t seed);

 private:
  std::mutex mut_;
  uint8_t buf_[4096];
  size_t pos_ = sizeof(buf_);
};

}  // namespace qm::rand
