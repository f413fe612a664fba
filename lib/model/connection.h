// What the model needs of an admitted device connection (the connection service's record):
// the protocol connection over it, its descriptive texts, a write deadline and a close.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "protocol/connection.h"
#include "util/error.h"

namespace qm::model {

class ConnectionRecord {
 public:
  virtual ~ConnectionRecord() = default;
  // Sets the write deadline of the underlying TLS connection.
  virtual Error SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Closes the record, which closes its TLS connection.
  virtual Error Close() = 0;
  // The protocol connection over the stream; null for a record that carries none.
  virtual std::shared_ptr<protocol::Connection> Protocol() const { return nullptr; }
  // The kind of connection, such as "TCP (Client)" or "Relay (Server)".
  virtual std::string Type() const { return {}; }
  // The remote address text; empty when the stream reports none.
  virtual std::string RemoteAddr() const { return {}; }
  // The record's text form for log lines.
  virtual std::string String() const { return {}; }
};

}  // namespace qm::model
