// Check characters over an alphabet (Luhn mod N), as used in device IDs.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::luhn {

// The digits of a base-N number system, N being the text's length in bytes; a character's
// value is its position.
class Alphabet {
 public:
  constexpr explicit Alphabet(std::string_view digits) : digits_(digits) {}

  // The check character of s. The scan starts with factor 1 on the leftmost character and
  // alternates 1, 2, ...; this direction is part of the device ID format and differs from the
  // textbook variant.
  Result<char> Generate(std::string_view s) const;
  // True when the last character of s is the check character of the ones before it.
  bool Validate(std::string_view s) const;

  std::string_view digits() const { return digits_; }

 private:
  std::string_view digits_;
};

// The RFC 4648 base32 alphabet.
inline constexpr Alphabet Base32{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};

}  // namespace qm::luhn
