// RFC 4648 base32 with the standard alphabet and "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qm::protocol {

// The padded encoding of data.
std::string Base32Encode(std::span<const uint8_t> data);

// Decodes padded base32. Line breaks are skipped; any other character outside the alphabet,
// or misplaced padding, fails with "illegal base32 data at input byte N", N counting the input
// without its line breaks. Bits left over in the final character are ignored.
Result<std::vector<uint8_t>> Base32Decode(std::string_view text);

}  // namespace qm::protocol
