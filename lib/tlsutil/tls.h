// TLS over a Stream.
//
// A Config holds the settings of one kind of connection (the certificate, the application
// protocols, the versions and suites); a Conn runs TLS as client or server over any Stream and
// is a Stream itself, so deadlines and Close work as on the stream beneath: Close wakes a
// reader blocked for data. Reading and writing may run on two threads at once.
//
//   auto cfg = tlsutil::NewConfig(tlsutil::DeviceSettings(cert));
//   auto tls = tlsutil::Conn::Client(*cfg, std::move(tcp));
//   if (Error err = tls->Handshake()) ...
//   tls->State().negotiated_protocol == "bep/1.0"
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tlsutil/cert.h"
#include "util/stream.h"

namespace qm::tlsutil {

struct Settings {
  std::vector<Certificate> certificates;
  // Application protocols (ALPN), most preferred first; empty for none.
  std::vector<std::string> next_protos;
  // Ask the peer for its certificate. The chain is never verified: the caller decides what
  // the certificate is worth.
  bool request_client_cert = false;
  int min_version = TLS1_2_VERSION;
  // The TLS 1.2 suites in OpenSSL's names, most preferred first; empty for OpenSSL's default.
  std::vector<std::string> cipher_suites;
  bool session_tickets = true;
};

// The settings of device connections: the one device certificate, "bep/1.0", a client
// certificate requested but not required, no chain verification, no session tickets, TLS 1.2
// at least (1.3 allowed) and the six ECDHE suites 0xC02F, 0xC02B, 0xC013, 0xC009, 0xC014,
// 0xC00A in that order.
Settings DeviceSettings(const Certificate& cert);

class Config {
 public:
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  SSL_CTX* ctx() const { return ctx_; }
  const Settings& settings() const { return settings_; }

 private:
  friend Result<std::shared_ptr<Config>> NewConfig(Settings settings);
  Config(SSL_CTX* ctx, Settings settings);
  SSL_CTX* ctx_;
  Settings settings_;
  std::string alpn_wire_;  // next_protos in the length-prefixed wire form
};

Result<std::shared_ptr<Config>> NewConfig(Settings settings);

struct ConnectionState {
  bool handshake_complete = false;
  int version = 0;            // TLS1_2_VERSION, TLS1_3_VERSION
  uint16_t cipher_suite = 0;  // the IANA number, 0xC02F or 0x1301
  bool negotiated_protocol_is_mutual = false;
  std::string negotiated_protocol;  // the ALPN result; empty when none was agreed
  // The peer's certificates in DER, the leaf first, as the peer sent them.
  std::vector<std::vector<uint8_t>> peer_certificates;
};

class Conn final : public Stream {
 public:
  static Result<std::unique_ptr<Conn>> Client(std::shared_ptr<Config> cfg,
                                              std::unique_ptr<Stream> inner);
  static Result<std::unique_ptr<Conn>> Server(std::shared_ptr<Config> cfg,
                                              std::unique_ptr<Stream> inner);
  ~Conn() override;

  // Runs the handshake once; later calls return its result. Read and Write run it first.
  Error Handshake();
  ConnectionState State() const;
  // The X.509 host-name check of the peer's leaf certificate: name must match one of its DNS
  // names or, when it has none, its common name.
  Error VerifyHostname(const std::string& name) const;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Write(std::span<const uint8_t> data) override;
  // The parts in order, small ones joined into shared records, with one write to the stream
  // for every kWriteChunk of records and one at the end, instead of one per part.
  Error WriteV(std::span<const std::span<const uint8_t>> parts) override;
  void SetReadDeadline(TimePoint deadline) override { inner_->SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { inner_->SetWriteDeadline(deadline); }
  Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  Stream& inner() { return *inner_; }

 private:
  // The two ends TLS reads its records from and writes its records to; see tls.cpp.
  friend struct StreamBio;

  Conn(std::shared_ptr<Config> cfg, std::unique_ptr<Stream> inner, SSL* ssl, bool server);
  static Result<std::unique_ptr<Conn>> New(std::shared_ptr<Config> cfg,
                                           std::unique_ptr<Stream> inner, bool server);
  // Moves what TLS produced to the stream, in the order it was produced: Drain(true).
  Error Flush();
  // Writes what waits until nothing does. Without wait, leaves it to the thread already
  // writing, if there is one, instead of waiting for it.
  Error Drain(bool wait);
  // Makes records of data, written to the stream each time a chunk's worth is waiting; the
  // caller flushes the rest.
  Error Seal(std::span<const uint8_t> data);
  // Reads from the stream into the TLS input; only the reading side (or the handshake) calls it.
  Error Fill();

  std::shared_ptr<Config> cfg_;
  std::unique_ptr<Stream> inner_;
  const bool server_;

  mutable std::mutex ssl_mu_;  // guards ssl_ and the records waiting on either side of it
  SSL* ssl_;
  // Records made by TLS, waiting for the stream: TLS appends to it directly.
  std::vector<uint8_t> sealed_;

  // Taken before ssl_mu_; one drain-and-write at a time keeps record order. Its holder lets go
  // only under ssl_mu_ with sealed_ empty.
  std::mutex out_mu_;
  std::vector<uint8_t> out_buf_;  // what one Flush writes, swapped with sealed_

  // Records read from the stream, waiting for TLS: TLS takes [in_pos_, in_end_) (under
  // ssl_mu_); the reading side fills the room behind in_end_ without the lock, as nobody
  // else touches it.
  std::unique_ptr<uint8_t[]> in_buf_;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  // The error that ended a read after it had already returned data, for the next Read.
  Error read_failed_;

  std::mutex hs_mu_;
  std::atomic<bool> hs_done_{false};
  Error hs_err_;
};

}  // namespace qm::tlsutil
