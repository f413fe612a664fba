/*
 * Computes a Luhn mod N check character and checks one; Validate recomputes it through Generate,
 * so an alphabet that Generate refuses makes every text invalid.
 */
#include "luhn/luhn.h"

#include <array>
#include <cstdint>

#include "util/format.h"

namespace qm::luhn {

Result<char> Alphabet::Generate(std::string_view s) const {
  const int n = static_cast<int>(digits_.size());
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < n; i++) {
    auto c = static_cast<unsigned char>(digits_[i]);
    if (value[c] != -1) {
      return Unexpected(
          Error(fmt::format("Digit {} non-unique in alphabet {}", QuoteRune(c), Quote(digits_))));
    }
    value[c] = i;
  }
  // Stops before the remainder by n below, which would divide by zero.
  if (n == 0) return Unexpected(Error("empty alphabet"));

  int factor = 1;
  int64_t sum = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    int v = value[c];
    if (v < 0) {
      return Unexpected(
          Error(fmt::format("Digit {} not valid in alphabet {}", QuoteRune(c), Quote(digits_))));
    }
    int addend = factor * v;
    factor = factor == 2 ? 1 : 2;
    // Adds the two base-n digits: with n = 32, 40 becomes 1 + 8 = 9.
    addend = addend / n + addend % n;
    sum += addend;
  }
  // The outer remainder turns n into 0 when sum is a multiple of n.
  int check = static_cast<int>((n - sum % n) % n);
  return digits_[check];
}

bool Alphabet::Validate(std::string_view s) const {
  if (s.empty()) return false;
  auto c = Generate(s.substr(0, s.size() - 1));
  return c.has_value() && *c == s.back();
}

}  // namespace qm::luhn
