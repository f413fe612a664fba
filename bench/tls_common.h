// Benchmark pieces for TLS on loopback: a device identity (certificate, device ID and the
// device TLS settings) made in a temporary directory.
#pragma once

#include <cstdlib>
#include <memory>

#include "protocol/deviceid.h"
#include "testing/tempdir.h"
#include "tlsutil/tls.h"

struct Identity {
  qm::tlsutil::Certificate cert;
  qm::protocol::DeviceID id;
  std::shared_ptr<qm::tlsutil::Config> tls;
};

inline Identity NewIdentity() {
  qm::testing::TempDir dir("qmbench");
  auto cert = qm::tlsutil::NewCertificate(dir / "cert.pem", dir / "key.pem", "quillmere", 0);
  if (!cert) std::abort();
  auto cfg = qm::tlsutil::NewConfig(qm::tlsutil::DeviceSettings(*cert));
  if (!cfg) std::abort();
  return {*cert, qm::protocol::NewDeviceID(cert->Leaf()), *cfg};
}
