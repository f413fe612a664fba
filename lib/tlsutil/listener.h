// Listening sockets, and one port that serves both TLS and plain clients.
//
//   auto l = tlsutil::Listen("tcp", "0.0.0.0:8384");
//   tlsutil::DowngradingListener dl(std::move(*l), server_cfg);
//   auto conn = dl.Accept();   // a TLS server connection, or a plain one
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tlsutil/tls.h"
#include "util/error.h"
#include "util/stream.h"

namespace qm::tlsutil {

class Listener {
 public:
  using TimePoint = Stream::TimePoint;
  virtual ~Listener() = default;
  // The next connection; ErrTimeout once the accept deadline passes, ErrClosed after Close.
  virtual Result<std::unique_ptr<Stream>> Accept() = 0;
  virtual void SetDeadline(TimePoint deadline) = 0;
  // Closes the socket; a blocked Accept returns ErrClosed. Safe from any thread.
  virtual Error Close() = 0;
  // The bound address, "0.0.0.0:22000" or "[::]:22000".
  virtual std::string Addr() const = 0;
};

// Listens for TCP on address ("host:port") of network "tcp", "tcp4" or "tcp6". "tcp" on an
// unspecified or empty host accepts IPv4 and IPv6 alike; "tcp4" and "tcp6" one family only.
Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);
// The error Listen would give for network and address before it opens a socket (a malformed
// address, an empty, named or out-of-range port, a host that does not resolve); nil when
// the address can be listened on, as far as that can be known without binding it.
Error CheckListenAddress(std::string_view network, std::string_view address);

// Returned with the accepted connection when its first byte did not arrive in time.
extern const Error ErrIdentificationFailed;  // "failed to identify socket type"

// A stream that hands every call to another one it owns: the base of wrappers that change
// only some of the calls.
class ForwardingStream : public Stream {
 public:
  explicit ForwardingStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Error Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  Error WriteV(std::span<const std::span<const uint8_t>> parts) override {
    return inner_->WriteV(parts);
  }
  void SetReadDeadline(TimePoint d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(TimePoint d) override { inner_->SetWriteDeadline(d); }
  Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::unique_ptr<Stream> inner_;
};

// A connection whose first bytes were already read into a buffer: Read returns those first.
class UnionedConnection final : public ForwardingStream {
 public:
  UnionedConnection(std::unique_ptr<Stream> inner, std::vector<uint8_t> buffered);
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// Wraps a listener so that one port serves TLS and plain clients, told apart by the first
// byte (0x16 starts a TLS handshake).
class DowngradingListener {
 public:
  DowngradingListener(std::unique_ptr<Listener> inner, std::shared_ptr<Config> tls_config)
      : inner_(std::move(inner)), TLSConfig(std::move(tls_config)) {}

  struct Accepted {
    std::unique_ptr<Stream> conn;
    bool is_tls = false;
    Error err;
  };
  // The accepted connection and whether it speaks TLS. A client silent for a second (or gone)
  // comes back with ErrIdentificationFailed and the connection itself; an accept error with
  // no connection.
  Accepted AcceptNoWrapTLS();
  // A TLS server connection (its handshake runs on the first read or write) or a plain one.
  // A client that cannot be identified is handed over as plain.
  Result<std::unique_ptr<Stream>> Accept();
  Error Close() { return inner_->Close(); }
  std::string Addr() const { return inner_->Addr(); }

 private:
  std::unique_ptr<Listener> inner_;

 public:
  std::shared_ptr<Config> TLSConfig;
};

}  // namespace qm::tlsutil
