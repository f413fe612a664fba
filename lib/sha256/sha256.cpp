#include "sha256/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qm::sha256 {

namespace {

class OpenSSLHash final : public Hash {
 public:
  OpenSSLHash() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    Reset();
  }
  ~OpenSSLHash() override { EVP_MD_CTX_free(ctx_); }
  OpenSSLHash(const OpenSSLHash&) = delete;
  OpenSSLHash& operator=(const OpenSSLHash&) = delete;

  void Write(std::span<const uint8_t> data) override { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  void Sum(std::vector<uint8_t>& out) const override {
    Digest d = Sum();
    out.insert(out.end(), d.begin(), d.end());
  }
  Digest Sum() const override {
    Digest d{};
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    unsigned int len = 0;
    EVP_DigestFinal_ex(copy, d.data(), &len);
    EVP_MD_CTX_free(copy);
    return d;
  }
  void Reset() override { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<Hash> New() { return std::make_unique<OpenSSLHash>(); }

Digest Sum256(std::span<const uint8_t> data) {
  auto h = New();
  h->Write(data);
  return h->Sum();
}

}  // namespace qm::sha256
