/*
 * Signs and verifies data with EC keys in PEM form, reading the data as a stream. Sign and Verify
 * both run it through detail::HashReader and give OpenSSL the resulting hex text, so a change to
 * that text on one side would make existing signatures fail. Verify parses the key and signature
 * before it reads any data, and failures come back as Error values instead of exceptions.
 */
#include "signature/signature.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <vector>

#include "sha256/sha256.h"

namespace qm::signature {
namespace {

// The free function is part of the type, so the deleter holds no state. BIO_free returns an int
// and doesn't fit the void signature, hence the lambda around it below.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, [](BIO* b) { BIO_free(b); }>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// The content of the first PEM block of text, whatever its label; nullopt when there is none.
std::optional<std::vector<uint8_t>> FirstPEMBlock(std::string_view text) {
  // The BIO reads text in place without copying, so text must stay valid until the block is read.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  // OpenSSL allocated all three results; the content is copied out first so that they can be freed
  // here.
  std::vector<uint8_t> out(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

Result<PkeyPtr> LoadPublicKey(std::string_view pem) {
  static const Error kUnsupported("unsupported public key format");
  auto der = FirstPEMBlock(pem);
  if (!der || der->empty()) return std::unexpected(kUnsupported);
  const unsigned char* p = der->data();
  // d2i_PUBKEY advances the pointer it is given, so it gets p and not the vector's own pointer.
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return std::unexpected(Error("parsing public key: invalid SubjectPublicKeyInfo"));
  // A well-formed key of another type, such as RSA, ends here with the same error as text without
  // a PEM block.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return std::unexpected(kUnsupported);
  return key;
}

Result<SigPtr> UnmarshalSignature(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // After a successful parse p stands just past the structure, so this also rejects trailing
  // bytes.
  if (!sig || p != der.data() + der.size()) {
    return std::unexpected(Error("parsing signature: invalid ASN.1 sequence of R and S"));
  }
  return sig;
}

}  // namespace

// Keeps only a view, so the text must outlive the reader. The position is shared, so copies of the
// reader continue from one another. For 100 bytes and a 64-byte buffer the calls return 64, 36 and
// then 0, which marks the end.
Reader StringReader(std::string_view data) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<uint8_t> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), data.size() - *pos);
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

namespace detail {
// Reads until a count of 0, so short reads are fine, and a read error drops the partial hash. The
// result is 64 lowercase hex characters, high half of each byte first.
Result<std::string> HashReader(const Reader& data) {
  auto h = sha256::New();
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = data(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Only the first *n bytes are new; the rest of buf may hold data from an earlier read.
    h->Write(std::span<const uint8_t>(buf.data(), *n));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : h->Sum()) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}
}  // namespace detail

Error Verify(std::string_view public_key_pem, std::string_view signature_pem, const Reader& data) {
  auto key = LoadPublicKey(public_key_pem);
  if (!key) return key.error();
  auto sig_der = FirstPEMBlock(signature_pem);
  if (!sig_der || sig_der->empty()) return Error("unsupported signature format");
  auto sig = UnmarshalSignature(*sig_der);
  if (!sig) return sig.error();
  auto hex = detail::HashReader(data);
  if (!hex) return hex.error();

  // Re-encode R and S canonically for the verifier.
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the output itself, and der_owner releases it on the later
  // returns.
  int der_len = i2d_ECDSA_SIG(sig->get(), &der);
  if (der_len <= 0) return Error("incorrect signature");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  // No message digest is set on the context: the 64 hex bytes are the digest input as they are.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return Error("incorrect signature");
  int rc = EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len),
                           reinterpret_cast<const unsigned char*>(hex->data()), hex->size());
  // 0 means a mismatch and a negative value an error; both must be refused, so only 1 counts as
  // success.
  if (rc != 1) return Error("incorrect signature");
  return {};
}

// Produces a PEM block that Verify accepts with the matching public key.
Result<std::string> Sign(std::string_view private_key_pem, const Reader& data) {
  BioPtr bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return std::unexpected(Error("unsupported private key format"));
  }
  auto hex = detail::HashReader(data);
  if (!hex) return std::unexpected(hex.error());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t len = 0;
  const auto* tbs = reinterpret_cast<const unsigned char*>(hex->data());
  // With no output buffer, the call only reports the largest size the signature can take.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, tbs, hex->size()) != 1) {
    return std::unexpected(Error("signing failed"));
  }
  std::vector<unsigned char> der(len);
  // Sets len to the real size, which can be below der.size() because the DER form of R and S
  // varies in length. The PEM encoding below therefore uses len.
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, tbs, hex->size()) != 1) {
    return std::unexpected(Error("signing failed"));
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio(out.get(), "SIGNATURE", "", der.data(), static_cast<long>(len)) <= 0) {
    return std::unexpected(Error("encoding signature failed"));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  // p points into memory owned by out, so the text is copied before out is freed on return.
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace qm::signature
