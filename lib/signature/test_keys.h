// Key pairs made at test time for signing tests; no key is ever kept in the repository.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>

namespace qm::signature::testing {

struct KeyPair {
  std::string public_pem;   // SubjectPublicKeyInfo, "PUBLIC KEY"
  std::string private_pem;  // PKCS#8, "PRIVATE KEY"
};

// A fresh key pair: "EC" with a curve name such as "P-521", or "RSA" with bits.
inline KeyPair NewKeyPair(const char* type = "EC", const char* curve = "P-521") {
  EVP_PKEY* key = std::string_view(type) == "RSA"
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  if (!key) throw std::runtime_error("key generation failed");
  auto to_text = [](BIO* bio) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* pub = BIO_new(BIO_s_mem());
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(key);
  return {to_text(pub), to_text(priv)};
}

}  // namespace qm::signature::testing
