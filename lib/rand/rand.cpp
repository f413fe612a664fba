#include "rand/rand.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "util/panic.h"

namespace qm::rand {

namespace {
// Digits and letters without the look-alikes 0, 1, 8, l, B, I and O.
constexpr std::string_view kAlphabet = "2345679abcdefghijkmnopqrstuvwxyzACDEFGHJKLMNPQRSTUVWXYZ";
}  // namespace

void Read(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    Panic(fmt::format("randomness failure: {}", ERR_error_string(ERR_get_error(), nullptr)));
  }
}

int64_t Int64() {
  uint8_t b[8];
  Read(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return static_cast<int64_t>(v);
}

int64_t Int63() { return static_cast<int64_t>(static_cast<uint64_t>(Int64()) & ~(uint64_t{1} << 63)); }

int64_t Intn(int64_t n) {
  if (n <= 0) Panic("bug: invalid argument to Intn");
  // Rejection sampling so every value is equally likely.
  uint64_t un = static_cast<uint64_t>(n);
  uint64_t limit = (uint64_t{1} << 63) - ((uint64_t{1} << 63) % un);
  while (true) {
    uint64_t v = static_cast<uint64_t>(Int63());
    if (v < limit) return static_cast<int64_t>(v % un);
  }
}

std::string String(int n) {
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out += kAlphabet[static_cast<size_t>(Intn(static_cast<int64_t>(kAlphabet.size())))];
  return out;
}

}  // namespace qm::rand
