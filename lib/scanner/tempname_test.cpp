/*
 * These tests pin down the exact temporary names and which names count as temporary. Expected
 * digests are computed here rather than through the namer, and each generated name is fed back to
 * the recognizer, so both halves must agree on the prefix.
 */
#include "scanner/tempname.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "util/format.h"

namespace qm::scanner {
namespace {

std::string MD5(const std::string& s) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return HexEncode(std::span<const uint8_t>(d, n));
}

TEST(TempName, NamesBesideTheFile) {
  std::string e145(145, 'x');
  std::string e146(146, 'x');
  // The length limit counts bytes: 50 characters would fit, but their 150 bytes exceed 145 and
  // force the digest.
  std::string wide;  // 50 characters of 3 bytes: 150 bytes
  for (int i = 0; i < 50; i++) wide += "\xe2\x82\xac";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a.txt", "~quillmere~a.txt.tmp"},
      {"photos/a.jpg", "photos/~quillmere~a.jpg.tmp"},
      {"./a/./b.txt", "a/~quillmere~b.txt.tmp"},
      {e145, "~quillmere~" + e145 + ".tmp"},
      {"d/" + e146, "d/~quillmere~" + MD5("d/" + e146) + ".tmp"},
      {wide, "~quillmere~" + MD5(wide) + ".tmp"},
  };
  for (const auto& c : cases) {
    std::string got = defTempNamer.TempName(c.name);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(defTempNamer.IsTemporary(got)) << got;
  }
  // 11 bytes of prefix, 145 of name and 4 of ".tmp" make 160; with 32 hex digits instead of the
  // name it is 47.
  EXPECT_EQ(defTempNamer.TempName(e145).size(), 160u);
  EXPECT_EQ(defTempNamer.TempName(e146).size(), 47u);
  // The digest covers the directory, so equal long names elsewhere differ.
  EXPECT_NE(defTempNamer.TempName("a/" + e146).substr(2),
            defTempNamer.TempName("b/" + e146).substr(2));
}

// A prefix on a parent directory, in the middle of an element or in another case must not match.
TEST(TempName, RecognisesTheLastElementOnly) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"~quillmere~notes.txt", true},
      {"sub/dir/~quillmere~x.tmp", true},
      {"/abs/path/~quillmere~x.tmp", true},
      {"~quillmere~", true},
      {"x~quillmere~.tmp", false},
      {"~quillmere~dir/file.txt", false},
      {"~QUILLMERE~x.tmp", false},
      {"notes.txt", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(defTempNamer.IsTemporary(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace qm::scanner
