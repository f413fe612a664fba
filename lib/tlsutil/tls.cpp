#include "tlsutil/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "util/format.h"

namespace qm::tlsutil {

namespace {

// How much is read from the stream at once, and written to TLS in one call.
constexpr size_t kReadChunk = 256 << 10;
constexpr size_t kWriteChunk = 256 << 10;

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  // Our list first: the first of our protocols that the client offers wins.
  int rc =
      SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in, inlen);
  if (rc != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Error SSLError(std::string_view what) { return Error(Sprintf("tls: %s", OpenSSLError(what))); }

}  // namespace

Settings DeviceSettings(const Certificate& cert) {
  Settings s;
  s.certificates = {cert};
  s.next_protos = {"bep/1.0"};
  s.request_client_cert = true;
  s.min_version = TLS1_2_VERSION;
  s.cipher_suites = {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256",
                     "ECDHE-RSA-AES128-SHA",        "ECDHE-ECDSA-AES128-SHA",
                     "ECDHE-RSA-AES256-SHA",        "ECDHE-ECDSA-AES256-SHA"};
  s.session_tickets = false;
  return s;
}

Config::Config(SSL_CTX* ctx, Settings settings) : ctx_(ctx), settings_(std::move(settings)) {}
Config::~Config() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<Config>> NewConfig(Settings settings) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return Unexpected(SSLError("making context"));
  std::shared_ptr<Config> cfg(new Config(ctx, std::move(settings)));
  const Settings& s = cfg->settings_;

  SSL_CTX_set_min_proto_version(ctx, s.min_version);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  if (!s.cipher_suites.empty() &&
      SSL_CTX_set_cipher_list(ctx, Join(s.cipher_suites, ":").c_str()) != 1) {
    return Unexpected(SSLError("setting cipher suites"));
  }
  // TLS 1.3 keeps its own three suites; AES-128-GCM first, as the fastest of them where the
  // processor has AES instructions.
  if (SSL_CTX_set_ciphersuites(
          ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1) {
    return Unexpected(SSLError("setting TLS 1.3 suites"));
  }
  if (!s.session_tickets) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  // The peer's certificate is asked for on both sides and taken as it is: who it belongs to is
  // decided above this layer. Without FAIL_IF_NO_PEER_CERT a peer may also send none.
  SSL_CTX_set_verify(ctx, s.request_client_cert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                     AcceptAnyCertificate);
  if (!s.certificates.empty()) {
    const Certificate& c = s.certificates.front();
    if (c.chain.empty() || !c.key) return Unexpected(Error("tls: empty certificate"));
    if (SSL_CTX_use_certificate(ctx, c.chain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, c.key.get()) != 1) {
      return Unexpected(SSLError("loading certificate"));
    }
    for (size_t i = 1; i < c.chain.size(); i++) {
      if (SSL_CTX_add1_chain_cert(ctx, c.chain[i].get()) != 1) {
        return Unexpected(SSLError("loading certificate chain"));
      }
    }
  }
  if (!s.next_protos.empty()) {
    for (const std::string& p : s.next_protos) {
      if (p.empty() || p.size() > 255) return Unexpected(Error("tls: bad application protocol"));
      cfg->alpn_wire_ += static_cast<char>(p.size());
      cfg->alpn_wire_ += p;
    }
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(cfg->alpn_wire_.data()),
                                static_cast<unsigned int>(cfg->alpn_wire_.size())) != 0) {
      return Unexpected(SSLError("setting application protocols"));
    }
    SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, &cfg->alpn_wire_);
  }
  return cfg;
}

Conn::Conn(std::shared_ptr<Config> cfg, std::unique_ptr<Stream> inner, SSL* ssl, BIO* rbio,
           BIO* wbio, bool server)
    : cfg_(std::move(cfg)),
      inner_(std::move(inner)),
      server_(server),
      ssl_(ssl),
      rbio_(rbio),
      wbio_(wbio) {}

Conn::~Conn() { SSL_free(ssl_); }  // frees both memory buffers too

Result<std::unique_ptr<Conn>> Conn::New(std::shared_ptr<Config> cfg, std::unique_ptr<Stream> inner,
                                        bool server) {
  SSL* ssl = SSL_new(cfg->ctx());
  if (ssl == nullptr) return Unexpected(SSLError("making connection"));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return Unexpected(SSLError("making buffers"));
  }
  // An empty input buffer means "more to come", never the end of the stream.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  return std::unique_ptr<Conn>(new Conn(std::move(cfg), std::move(inner), ssl, rbio, wbio, server));
}

Result<std::unique_ptr<Conn>> Conn::Client(std::shared_ptr<Config> cfg,
                                           std::unique_ptr<Stream> inner) {
  return New(std::move(cfg), std::move(inner), false);
}

Result<std::unique_ptr<Conn>> Conn::Server(std::shared_ptr<Config> cfg,
                                           std::unique_ptr<Stream> inner) {
  return New(std::move(cfg), std::move(inner), true);
}

Error Conn::Flush() {
  std::lock_guard out(out_mu_);
  {
    std::lock_guard lock(ssl_mu_);
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) return {};
    out_buf_.resize(pending);
    int n = BIO_read(wbio_, out_buf_.data(), static_cast<int>(pending));
    out_buf_.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return inner_->Write(out_buf_);
}

Error Conn::Fill() {
  if (in_buf_.size() != kReadChunk) in_buf_.resize(kReadChunk);
  auto n = inner_->Read(in_buf_);
  if (!n) return n.error();
  std::lock_guard lock(ssl_mu_);
  BIO_write(rbio_, in_buf_.data(), static_cast<int>(*n));
  return {};
}

Error Conn::Handshake() {
  if (hs_done_.load(std::memory_order_acquire)) return hs_err_;
  std::lock_guard hs(hs_mu_);
  if (hs_done_.load(std::memory_order_relaxed)) return hs_err_;
  Error err;
  for (;;) {
    int rc, code;
    std::string detail;
    {
      std::lock_guard lock(ssl_mu_);
      rc = SSL_do_handshake(ssl_);
      code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
        detail = OpenSSLError("handshake failed");
      }
    }
    // Our flight (or an alert telling the peer why we gave up) goes out first.
    Error flushed = Flush();
    if (code == SSL_ERROR_NONE) {
      err = flushed;
      break;
    }
    if (code != SSL_ERROR_WANT_READ) {
      err = Error(Sprintf("tls: %s", detail));
      break;
    }
    if (flushed) {
      err = flushed;
      break;
    }
    if (Error e = Fill()) {
      err = e.Is(ErrEOF) ? Wrap("tls: handshake", e) : e;
      break;
    }
  }
  hs_err_ = err;
  hs_done_.store(true, std::memory_order_release);
  return err;
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (Error err = Handshake()) return Unexpected(err);
  for (;;) {
    size_t n = 0;
    int rc, code;
    std::string detail;
    bool pending_out;
    {
      std::lock_guard lock(ssl_mu_);
      rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) detail = OpenSSLError("read failed");
      pending_out = BIO_ctrl_pending(wbio_) > 0;
    }
    // Reading may answer the peer (a key update, an alert).
    if (pending_out) {
      if (Error err = Flush(); err && code == SSL_ERROR_NONE) return Unexpected(err);
    }
    switch (code) {
      case SSL_ERROR_NONE:
        return n;
      case SSL_ERROR_WANT_READ:
        if (Error err = Fill()) return Unexpected(err);
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return Unexpected(ErrEOF);
      default:
        return Unexpected(Error(Sprintf("tls: %s", detail)));
    }
  }
}

Error Conn::Seal(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t chunk = std::min(data.size(), kWriteChunk);
    size_t pending = 0;
    {
      std::lock_guard lock(ssl_mu_);
      size_t written = 0;
      if (SSL_write_ex(ssl_, data.data(), chunk, &written) != 1) {
        return Error(Sprintf("tls: %s", OpenSSLError("write failed")));
      }
      chunk = written;
      pending = BIO_ctrl_pending(wbio_);
    }
    // What waits for the stream stays under a chunk or so, whatever the caller hands over.
    if (pending >= kWriteChunk) {
      if (Error err = Flush()) return err;
    }
    data = data.subspan(chunk);
  }
  return {};
}

Error Conn::Write(std::span<const uint8_t> data) {
  const std::span<const uint8_t> one[1] = {data};
  return WriteV(one);
}

Error Conn::WriteV(std::span<const std::span<const uint8_t>> parts) {
  if (Error err = Handshake()) return err;
  // A message's header and body go out in one write: a header sent alone costs a system call
  // and a segment of its own, and wakes the peer's reader once more.
  if (Error err = WriteJoined(parts, [this](std::span<const uint8_t> data) { return Seal(data); }))
    return err;
  return Flush();
}

ConnectionState Conn::State() const {
  ConnectionState st;
  std::lock_guard lock(ssl_mu_);
  st.handshake_complete = SSL_is_init_finished(ssl_) == 1;
  st.version = SSL_version(ssl_);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) {
    st.cipher_suite = SSL_CIPHER_get_protocol_id(c);
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  if (len > 0) {
    st.negotiated_protocol.assign(reinterpret_cast<const char*>(proto), len);
    st.negotiated_protocol_is_mutual = true;
  }
  // A server's chain lacks the client's leaf; a client's starts with the server's.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  if (server_) {
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) st.peer_certificates.push_back(DER(leaf));
  }
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++) {
    st.peer_certificates.push_back(DER(sk_X509_value(chain, i)));
  }
  return st;
}

Error Conn::VerifyHostname(const std::string& name) const {
  std::lock_guard lock(ssl_mu_);
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  if (leaf == nullptr) return Error("tls: no peer certificate");
  int rc = X509_check_host(leaf, name.data(), name.size(), 0, nullptr);
  if (rc == 1) return {};
  ERR_clear_error();
  return Error(Sprintf("x509: certificate is not valid for %s", name));
}

}  // namespace qm::tlsutil
