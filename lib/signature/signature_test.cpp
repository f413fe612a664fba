/*
 * Round trips of Sign and Verify over in-memory readers, then the inputs that Verify must turn
 * down and the error text it gives for them. The suite makes one key pair before its first test
 * and the tests share it; a case that needs a foreign or an RSA key makes its own. Signing and
 * verifying get separate readers, since a reader moves on as it is read.
 */
#include "signature/signature.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "signature/test_keys.h"

namespace qm::signature {
namespace {

class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = testing::NewKeyPair(); }
  // A failed Sign is recorded as a test failure but does not stop the calling test, which gets an
  // empty text; error() is evaluated only on that path.
  static std::string SignText(std::string_view data) {
    auto sig = Sign(keys_.private_pem, StringReader(data));
    EXPECT_TRUE(sig.has_value()) << sig.error().message();
    return sig.value_or("");
  }
  static inline testing::KeyPair keys_;
};

TEST_F(SignatureTest, SignedDataVerifies) {
  std::string data = "quillmere-linux-amd64-v1.2.3.tar.gz\nbinary bytes";
  EXPECT_EQ(Verify(keys_.public_pem, SignText(data), StringReader(data)).message(), "");
  // Empty data is data too.
  EXPECT_FALSE(Verify(keys_.public_pem, SignText(""), StringReader("")));
}

// Uses OpenSSL directly instead of Sign, so a mistake that Sign and Verify had in common could not
// cancel itself out.
TEST_F(SignatureTest, DigestInputIsTheHexTextWithoutSecondHash) {
  // Sign independently: ECDSA over the 64 ASCII bytes of hex(SHA-256(data)).
  std::string data(300000, 'q');
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  char hex[65];
  // Each call writes two digits and a NUL that the next call overwrites: byte 1 fills hex[2] and
  // hex[3]. The last NUL lands in hex[64], hence 65 characters.
  for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);

  BIO* bio = BIO_new_mem_buf(keys_.private_pem.data(), static_cast<int>(keys_.private_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  unsigned char der[256];
  // In: the room in der; out: the bytes written. A P-521 signature needs at most 139.
  size_t len = sizeof(der);
  // With no digest set on the context the input is signed as it stands. The length is 64, so the
  // closing NUL stays out.
  ASSERT_EQ(EVP_PKEY_sign(ctx, der, &len, reinterpret_cast<unsigned char*>(hex), 64), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio(out, "SIGNATURE", "", der, static_cast<long>(len));
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  // The BIO owns the text and does not terminate it, so it is copied by length before BIO_free.
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(out);

  EXPECT_FALSE(Verify(keys_.public_pem, pem, StringReader(data)));
  EXPECT_EQ(detail::HashReader(StringReader(data)).value(), std::string(hex, 64));
}

TEST_F(SignatureTest, TamperingIsRejected) {
  std::string data = "archive.zip\nsome executable";
  std::string sig = SignText(data);
  std::string flipped_data = data;
  // Changes one bit: the 'h' of "archive" becomes 'i'.
  flipped_data[3] ^= 1;
  std::string other_key = testing::NewKeyPair().public_pem;

  EXPECT_EQ(Verify(keys_.public_pem, sig, StringReader(flipped_data)).message(),
            "incorrect signature");
  EXPECT_EQ(Verify(other_key, sig, StringReader(data)).message(), "incorrect signature");
  EXPECT_EQ(Verify(keys_.public_pem, sig, StringReader(data + "x")).message(),
            "incorrect signature");
}

TEST_F(SignatureTest, MalformedKeysAndSignatures) {
  std::string data = "d";
  std::string sig = SignText(data);
  std::string rsa = testing::NewKeyPair("RSA").public_pem;
  std::string garbage_sig = "-----BEGIN SIGNATURE-----\nAAEC\n-----END SIGNATURE-----\n";
  std::string empty_sig = "-----BEGIN SIGNATURE-----\n-----END SIGNATURE-----\n";
  // The expected texts separate a missing or empty PEM block from one whose content does not
  // parse. An RSA key is well formed, yet gets the same answer as text that is no key.
  struct Case {
    std::string key, sig, want;
  } cases[] = {
      {"not a key", sig, "unsupported public key format"},
      {rsa, sig, "unsupported public key format"},
      {keys_.public_pem, "not a signature", "unsupported signature format"},
      {keys_.public_pem, empty_sig, "unsupported signature format"},
      {keys_.public_pem, garbage_sig, "parsing signature: invalid ASN.1 sequence of R and S"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.key, c.sig, StringReader(data)).message(), c.want) << c.key << c.sig;
  }
}

TEST_F(SignatureTest, ReadErrorIsReturned) {
  Error boom("disk on fire");
  // Fails on the first read; the caller must get this very error back, not a verdict on the
  // signature.
  Reader failing = [&](std::span<uint8_t>) -> Result<size_t> { return std::unexpected(boom); };
  EXPECT_TRUE(Verify(keys_.public_pem, SignText("x"), failing).Is(boom));
}

}  // namespace
}  // namespace qm::signature
