// Shared pieces of the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/tempdir.h"
#include "tlsutil/cert.h"

namespace qm::tlsutil {

// A fresh certificate (ECDSA unless bits says otherwise), written to a directory of its own.
inline Certificate MakeCertificate(const std::string& cn = "quillmere", int bits = 0) {
  qm::testing::TempDir dir("qmcert");
  auto cert = NewCertificate(dir / "cert.pem", dir / "key.pem", cn, bits);
  if (!cert) {
    ADD_FAILURE() << "NewCertificate: " << cert.error().message();
    return {};
  }
  return *cert;
}

}  // namespace qm::tlsutil
