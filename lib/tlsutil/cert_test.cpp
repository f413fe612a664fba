/*
 * Creates key pairs in temporary directories and checks them mainly by parsing the files again
 * with OpenSSL, so that what is judged is what reached the disk. One parameterised test reads a
 * certificate back field by field for each kind of key and compares it with the pair that the call
 * returned. The other tests cover overwriting older files, what is left after a failed save, and
 * the refusal of pairs that do not belong together.
 */
#include "tlsutil/cert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/deviceid.h"
#include "tlsutil/test_helpers.h"

namespace qm::tlsutil {
namespace {

using qm::testing::TempDir;

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string rather
// than a failure here, so it shows up in the caller's checks.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses the first certificate block and gives null when there is none. The BIO only points into
// text, so text has to live until parsing is done.
X509Ptr ReadCert(const std::string& path) {
  std::string text = ReadFile(path);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

// Keeps the order in which the usages are encoded. A certificate without the extension yields
// null, which skips the loop and gives an empty list; the decoded object belongs to the caller and
// is freed here.
std::vector<std::string> ExtKeyUsages(X509* x) {
  std::vector<std::string> out;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  for (int i = 0; eku != nullptr && i < sk_ASN1_OBJECT_num(eku); i++) {
    out.push_back(OBJ_nid2sn(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i))));
  }
  EXTENDED_KEY_USAGE_free(eku);
  return out;
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" occurs twice in "aaa".
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

// Only bits is input, passed to NewCertificate; the other fields are what the files must then
// show.
struct KeyCase {
  int bits;
  const char* key_label;
  const char* key_type;
  int signature_nid;
};

class NewCertificateTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NewCertificateTest, FieldsReadBack) {
  const KeyCase& c = GetParam();
  TempDir dir;
  auto cert = NewCertificate(dir.Join("cert.pem"), dir.Join("key.pem"), "quillmere", c.bits);
  ASSERT_TRUE(cert) << cert.error().message();

  X509Ptr x = ReadCert(dir.Join("cert.pem"));
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  // The conversion fails for a serial that does not fit in 64 signed bits, so this bounds its size
  // as well as its sign.
  int64_t sv = -1;
  ASSERT_EQ(ASN1_INTEGER_get_int64(&sv, serial), 1);
  EXPECT_GE(sv, 0);

  char subject[256], issuer[256];
  X509_NAME_oneline(X509_get_subject_name(x.get()), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(x.get()), issuer, sizeof issuer);
  // The one-line form lists every attribute, so equality also shows that the common name is the
  // only one.
  EXPECT_STREQ(subject, "/CN=quillmere");
  EXPECT_STREQ(issuer, "/CN=quillmere");

  // The two-digit year 49 means 2049, since years below 50 count from 2000: the expected end is
  // the last second of 2049, UTC.
  ASN1_TIME* want = ASN1_TIME_new();
  ASN1_TIME_set_string(want, "491231235959Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x.get()), want), 0);
  ASN1_TIME_free(want);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x.get())), 0);

  // OpenSSL reports all bits set when the extension is absent, so a missing extension fails this
  // comparison too.
  EXPECT_EQ(X509_get_key_usage(x.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(ExtKeyUsages(x.get()), (std::vector<std::string>{"serverAuth", "clientAuth"}));
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_ext_count(x.get()), 3) << "no extensions beyond the three usages";
  EXPECT_EQ(X509_get_signature_nid(x.get()), c.signature_nid);
  EXPECT_TRUE(EVP_PKEY_is_a(X509_get0_pubkey(x.get()), c.key_type));
  if (c.bits < 1) {
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), 384);
  } else {
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), c.bits);
  }

  std::string key_text = ReadFile(dir.Join("key.pem"));
  // A single block also rules out a separate parameters block ahead of an EC key.
  EXPECT_EQ(Count(key_text, "-----BEGIN "), 1);
  // Searching backwards from position 0 can only match at the start, which makes this a "starts
  // with" check.
  EXPECT_EQ(key_text.rfind(std::string("-----BEGIN ") + c.key_label + "-----\n", 0), 0u)
      << key_text;
  std::string cert_text = ReadFile(dir.Join("cert.pem"));
  EXPECT_EQ(cert_text.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(Count(cert_text, "-----BEGIN "), 1);

  // The loaded pair holds exactly the written certificate, and the device ID is the hash of
  // those bytes.
  std::vector<uint8_t> der = DER(x.get());
  ASSERT_EQ(cert->der.size(), 1u);
  EXPECT_EQ(cert->der[0], der);
  std::array<uint8_t, 32> sum;
  SHA256(der.data(), der.size(), sum.data());
  EXPECT_EQ(protocol::NewDeviceID(cert->Leaf()), protocol::DeviceID(sum));
  EXPECT_EQ(X509_check_private_key(x.get(), cert->key.get()), 1);
}

// 0 and -1 both count as "bits < 1" and must give the same P-384 key, signed with SHA-384; 2048
// takes the RSA branch, signed with SHA-256.
INSTANTIATE_TEST_SUITE_P(
    Keys, NewCertificateTest,
    ::testing::Values(KeyCase{0, "EC PRIVATE KEY", "EC", NID_ecdsa_with_SHA384},
                      KeyCase{-1, "EC PRIVATE KEY", "EC", NID_ecdsa_with_SHA384},
                      KeyCase{2048, "RSA PRIVATE KEY", "RSA", NID_sha256WithRSAEncryption}));

TEST(NewCertificate, SerialsDifferAndFilesAreReplaced) {
  TempDir dir;
  std::string cert_file = dir.Join("cert.pem"), key_file = dir.Join("key.pem");
  // An older, readable key file must not keep its mode, and nothing of it may remain.
  {
    // Each temporary stream closes at the end of its statement, so the old text is on file before
    // the call under test.
    std::ofstream(key_file) << "old key\n";
    std::ofstream(cert_file) << "old cert\n";
    ::chmod(key_file.c_str(), 0644);
  }
  auto a = NewCertificate(cert_file, key_file, "quillmere", 0);
  ASSERT_TRUE(a) << a.error().message();
  X509Ptr xa = ReadCert(cert_file);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The certificate is public: readable by all, writable by the owner alone, whatever the umask.
  ASSERT_EQ(::stat(cert_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(key_file).find("old key"), std::string::npos);
  EXPECT_EQ(ReadFile(cert_file).find("old cert"), std::string::npos);

  // The second run replaces the files of the first; xa was parsed earlier, so it can still be
  // compared.
  auto b = NewCertificate(cert_file, key_file, "quillmere", 0);
  ASSERT_TRUE(b);
  X509Ptr xb = ReadCert(cert_file);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())),
            0);
  // The end of validity is a fixed date, not counted from the time of creation.
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(xa.get()), X509_get0_notAfter(xb.get())), 0);
  EXPECT_NE(a->der[0], b->der[0]);
  // No temporary file is left beside the identity.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

TEST(NewCertificate, SaveErrorsNameTheFile) {
  TempDir dir;
  // The directory "missing" does not exist, so writing the certificate fails after the key was
  // saved.
  auto no_cert = NewCertificate(dir.Join("missing/cert.pem"), dir.Join("key.pem"), "x", 0);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().message().rfind("save cert: ", 0), 0u) << no_cert.error().message();
  // A failed certificate write leaves the key that was written before it (the start-up makes
  // both anew from there).
  EXPECT_TRUE(std::filesystem::exists(dir.Join("key.pem")));
  std::filesystem::remove(dir.Join("key.pem"));

  // A key that cannot be written leaves no certificate behind: a certificate without its key
  // would be an identity that can never start.
  auto no_key = NewCertificate(dir.Join("cert.pem"), dir.Join("missing/key.pem"), "x", 0);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message().rfind("save key: ", 0), 0u) << no_key.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("cert.pem")));
}

TEST(LoadX509KeyPair, RefusesAKeyOfAnotherCertificate) {
  TempDir dir;
  ASSERT_TRUE(NewCertificate(dir.Join("a.pem"), dir.Join("a.key"), "a", 0));
  ASSERT_TRUE(NewCertificate(dir.Join("b.pem"), dir.Join("b.key"), "b", 0));
  EXPECT_TRUE(LoadX509KeyPair(dir.Join("a.pem"), dir.Join("a.key")));
  // Both files are valid by themselves; only the match between key and leaf fails.
  EXPECT_FALSE(LoadX509KeyPair(dir.Join("a.pem"), dir.Join("b.key")));
  // A key file holds no CERTIFICATE block, so there is no leaf to load.
  EXPECT_FALSE(LoadX509KeyPair(dir.Join("a.key"), dir.Join("a.key")));
}

}  // namespace
}  // namespace qm::tlsutil
