/*
 * Creates self-signed device certificates and loads certificate and key pairs from PEM files with
 * OpenSSL. Creation generates a key, builds and signs a certificate for it, writes both files,
 * then reads them back through the same loader that serves existing files. Failures travel as
 * Result or Error values whose text comes from OpenSSL's per-thread error queue. That queue must
 * be emptied after expected failures, or old entries would appear in a later message.
 */
#include "tlsutil/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "osutil/atomic.h"
#include "rand/rand.h"
#include "util/format.h"

namespace qm::tlsutil {

namespace {

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// Every certificate made here expires at the same moment, far enough ahead that devices never
// have to renew their identity.
constexpr const char* kNotAfter = "491231235959Z";  // 2049-12-31 23:59:59 UTC

// Any bits below 1 selects an ECDSA key on P-384; other values are the RSA size, so 0 gives EC and
// 3072 gives a 3072-bit RSA key.
Result<PKeyPtr> GenerateKey(int bits) {
  EVP_PKEY* key = bits < 1 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")
                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (key == nullptr) return Unexpected(Error(OpenSSLError("key generation failed")));
  return PKeyPtr(key);
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// as critical. The context names cert as both issuer and subject, as it signs itself.
Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Error(OpenSSLError("bad extension"));
  // Position -1 appends. The certificate takes a copy, so ext is freed here whether or not the
  // call succeeded.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Error(OpenSSLError("adding extension"));
  return {};
}

Result<X509Ptr> CreateCertificate(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  if (!cert) return Unexpected(Error(OpenSSLError("out of memory")));
  auto fail = [](std::string_view what) { return Unexpected(Error(OpenSSLError(what))); };
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("setting version");
  if (ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), rand::Int63()) != 1) {
    return fail("setting serial number");
  }
  // This name belongs to the certificate and is edited in place, so it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return fail("setting common name");
  }
  // Issuer equals subject in a self-signed certificate. The name is copied, so this has to follow
  // the common name.
  if (X509_set_issuer_name(cert.get(), name) != 1) return fail("setting issuer");
  // An offset of 0 seconds makes the certificate valid from now.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr) {
    return fail("setting not-before time");
  }
  if (ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), kNotAfter) != 1) {
    return fail("setting not-after time");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return fail("setting public key");
  if (Error err =
          AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"))
    return Unexpected(err);
  if (Error err = AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"))
    return Unexpected(err);
  if (Error err = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"))
    return Unexpected(err);
  // The digest follows the key: SHA-384 for the P-384 keys made above, SHA-256 for RSA.
  const EVP_MD* md = EVP_PKEY_is_a(key, "EC") ? EVP_sha384() : EVP_sha256();
  // Signing comes last because the signature covers everything set before it. Success returns the
  // signature's length, not 1.
  if (X509_sign(cert.get(), key, md) <= 0) return fail("signing");
  return cert;
}

std::string BIOText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

// The key in its traditional PEM form: PKCS #1 for RSA, SEC 1 for ECDSA.
Result<std::string> pemBlockForKey(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "RSA") && !EVP_PKEY_is_a(key, "EC")) {
    return Unexpected(Error("unknown key type"));
  }
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return Unexpected(Error(OpenSSLError("encoding key")));
  }
  return BIOText(bio.get());
}

Result<std::string> pemBlockForCert(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return Unexpected(Error(OpenSSLError("encoding certificate")));
  }
  return BIOText(bio.get());
}

// Replaces path as a whole: a crash leaves the old file or the new one, never half of one.
Error WriteWhole(const std::string& path, const Result<std::string>& text, uint32_t mode) {
  // An encoding error is passed on before the file is touched.
  if (!text) return text.error();
  auto w = osutil::CreateAtomic(path, mode);
  if (!w) return w.error();
  if (auto [n, err] = w->Write(*text); err) return err;
  return w->Close();
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Error::PathError("open", path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The first certificate of the chain, or an empty span when there is none. The span points into
// der and is valid only while der is unchanged.
std::span<const uint8_t> Certificate::Leaf() const {
  if (der.empty()) return {};
  return der.front();
}

// Takes every queued error, oldest first, joined with "; ", and so leaves the queue empty. The
// fallback is used only when nothing was queued.
std::string OpenSSLError(std::string_view fallback) {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

std::vector<uint8_t> DER(X509* cert) {
  unsigned char* buf = nullptr;
  // Given a null buffer, i2d_X509 allocates one that the caller must release with OPENSSL_free.
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::vector<uint8_t> out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

Result<Certificate> NewCertificate(const std::string& cert_file, const std::string& key_file,
                                   const std::string& common_name, int bits) {
  auto key = GenerateKey(bits);
  if (!key) return Unexpected(Error(Sprintf("generate key: %s", key.error().message())));
  auto cert = CreateCertificate(key->get(), common_name);
  if (!cert) return Unexpected(Error(Sprintf("create cert: %s", cert.error().message())));
  // The key goes first: a crash between the two leaves a key without a certificate, which the
  // start-up takes for an unfinished first start, never a certificate whose key is lost.
  if (Error err = WriteWhole(key_file, pemBlockForKey(key->get()), 0600)) {
    return Unexpected(Error(Sprintf("save key: %s", err.message())));
  }
  if (Error err = WriteWhole(cert_file, pemBlockForCert(cert->get()), 0644)) {
    return Unexpected(Error(Sprintf("save cert: %s", err.message())));
  }
  // Reading the files back returns what a later start will load and checks that the pair matches.
  return LoadX509KeyPair(cert_file, key_file);
}

Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_text = ReadWhole(cert_file);
  if (!cert_text) return Unexpected(cert_text.error());
  auto key_text = ReadWhole(key_file);
  if (!key_text) return Unexpected(key_text.error());

  Certificate out;
  // The BIO reads the string's memory without copying, so cert_text must outlive it.
  BIOPtr cbio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
  // Each call yields the next certificate. Both lists grow together, so der[i] is the encoding of
  // chain[i], and the file's first certificate is the leaf.
  while (X509* x = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr)) {
    out.der.push_back(DER(x));
    out.chain.emplace_back(x, X509_free);
  }
  // Left in the queue, that error would show up in the message for an unreadable key below.
  ERR_clear_error();  // the end of the blocks reads as an error
  if (out.chain.empty()) {
    return Unexpected(Error(Sprintf("%s: no certificate found", cert_file)));
  }
  BIOPtr kbio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    return Unexpected(Error(Sprintf("%s: %s", key_file, OpenSSLError("no private key found"))));
  }
  // Ownership passes to out before the check, so a mismatch frees the key too.
  out.key.reset(key, EVP_PKEY_free);
  // Only the leaf has to match the key; further certificates in the file are not compared with it.
  if (X509_check_private_key(out.chain.front().get(), key) != 1) {
    ERR_clear_error();
    return Unexpected(Error("private key does not match public key"));
  }
  return out;
}

}  // namespace qm::tlsutil
