// ECDSA signatures over a data stream, as used for upgrade archives.
//
// What is signed is not the data itself but the 64-character lower-case hexadecimal text of
// its SHA-256 digest: those 64 ASCII bytes are the digest input of the ECDSA operation (no
// second hash). Keys and signatures travel as PEM; a signature block holds the DER SEQUENCE
// of the two integers R and S. The PEM type labels are not examined.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::signature {

// Fills buf with up to buf.size() bytes and returns the count; 0 means the end of the data.
using Reader = std::function<Result<size_t>(std::span<uint8_t> buf)>;

// A reader over a fixed text.
Reader StringReader(std::string_view data);

// No error when signature_pem is a valid signature of data for public_key_pem.
Error Verify(std::string_view public_key_pem, std::string_view signature_pem, const Reader& data);

// Signs data with an ECDSA private key in PEM (PKCS#8 or traditional) and returns the
// signature as a PEM block "SIGNATURE". For the release tooling and the tests.
Result<std::string> Sign(std::string_view private_key_pem, const Reader& data);

namespace detail {
// The lower-case hexadecimal SHA-256 text of the whole stream.
Result<std::string> HashReader(const Reader& data);
}  // namespace detail

}  // namespace qm::signature
