// Device and GUI certificates: a self-signed certificate with a fresh key, written as PEM.
//
//   auto cert = tlsutil::NewCertificate(dir + "/cert.pem", dir + "/key.pem", "quillmere", 0);
//   if (!cert) return cert.error();              // "generate key: ...", "save cert: ...", ...
//   DeviceID id = protocol::NewDeviceID(cert->Leaf());
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace qm::tlsutil {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A key pair as the TLS layer takes it: the certificate chain (leaf first) and the private key
// of the leaf. Copies share the OpenSSL objects, which are never changed after loading.
struct Certificate {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
  std::vector<std::vector<uint8_t>> der;  // the DER bytes of each chain entry, as read

  // The DER bytes of the leaf certificate (empty when there is none).
  std::span<const uint8_t> Leaf() const;
};

// Creates a self-signed certificate for common_name with a new key (ECDSA P-384 when bits < 1,
// else RSA of bits), writes both files and loads them back. Each file is replaced as a whole
// (written beside it, synced, renamed): the key file first, with mode 0600, then the
// certificate file with mode 0644, so a certificate on disk always has its key.
Result<Certificate> NewCertificate(const std::string& cert_file, const std::string& key_file,
                                   const std::string& common_name, int bits);

// Reads every CERTIFICATE block of cert_file (the leaf first) and the private key of key_file,
// which must belong to the leaf.
Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

// The DER encoding of a certificate.
std::vector<uint8_t> DER(X509* cert);

// The text of the calling thread's OpenSSL error queue (which is cleared), or fallback.
std::string OpenSSLError(std::string_view fallback);

}  // namespace qm::tlsutil
