// Shared pieces of the package's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tlsutil/cert.h"

namespace qm::tlsutil::testing {

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qmtls-XXXXXX").string();
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    path_ = t;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fresh certificate (ECDSA unless bits says otherwise), written to a directory of its own.
inline Certificate MakeCertificate(const std::string& cn = "quillmere", int bits = 0) {
  TempDir dir;
  auto cert = NewCertificate(dir.File("cert.pem"), dir.File("key.pem"), cn, bits);
  if (!cert) {
    ADD_FAILURE() << "NewCertificate: " << cert.error().message();
    return {};
  }
  return *cert;
}

}  // namespace qm::tlsutil::testing
