// What the model's core needs of an admitted device connection (the connection service's
// record): a write deadline and a close. The peer-facing operations join it later.
#pragma once

#include <chrono>

#include "util/error.h"

namespace qm::model {

class ConnectionRecord {
 public:
  virtual ~ConnectionRecord() = default;
  // Sets the write deadline of the underlying TLS connection.
  virtual Error SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Closes the record, which closes its TLS connection.
  virtual Error Close() = 0;
};

}  // namespace qm::model
