#include "tlsutil/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "util/format.h"

namespace qm::tlsutil {

namespace {

// How much is read from the stream at once, and written to TLS in one call.
constexpr size_t kReadChunk = 256 << 10;
constexpr size_t kWriteChunk = 256 << 10;
// The largest record on the wire: its 5-byte head and up to 2^14 + 2048 bytes after it.
constexpr size_t kMaxRecord = 5 + (16 << 10) + 2048;
// The input buffer: a chunk read behind the part of a record left from the chunk before.
constexpr size_t kInCapacity = kReadChunk + kMaxRecord;
// What a Flush keeps of its buffer for the next one.
constexpr size_t kKeptOut = 1 << 20;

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

// The ends of a Conn's TLS: records are handed straight between TLS and the Conn's own
// buffers. A memory buffer would clear the room for every record before copying it in and be
// copied out once more; these cost one copy each way.
struct StreamBio {
  static const BIO_METHOD* Method() {
    static const BIO_METHOD* method = [] {
      const int index = BIO_get_new_index();
      if (index == -1) return static_cast<BIO_METHOD*>(nullptr);
      BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "qm stream");
      if (m == nullptr) return m;
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return method;
  }

  // Called by TLS, under the Conn's ssl_mu_.
  static int Write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    if (c == nullptr || len < 0) return -1;
    try {
      const auto* p = reinterpret_cast<const uint8_t*>(data);
      c->sealed_.insert(c->sealed_.end(), p, p + len);
    } catch (const std::bad_alloc&) {
      return -1;  // a failed write: no exception may pass through the library
    }
    return len;
  }

  // Hands out what the stream delivered; with nothing left, TLS asks for more (WANT_READ).
  static int Read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    if (c == nullptr || len < 0) return -1;
    const size_t n = std::min(c->in_end_ - c->in_pos_, static_cast<size_t>(len));
    if (n == 0) {
      BIO_set_retry_read(b);
      return -1;
    }
    std::memcpy(out, c->in_buf_.get() + c->in_pos_, n);
    c->in_pos_ += n;
    return static_cast<int>(n);
  }

  static long Ctrl(BIO* b, int cmd, long, void*) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;  // the Conn writes the records out itself
      case BIO_CTRL_PENDING:
        return c == nullptr ? 0 : static_cast<long>(c->in_end_ - c->in_pos_);
      case BIO_CTRL_WPENDING:
        return c == nullptr ? 0 : static_cast<long>(c->sealed_.size());
      default:
        return 0;
    }
  }

  // Whether a whole record waits in c's input.
  static bool WholeRecord(const Conn& c) {
    const size_t avail = c.in_end_ - c.in_pos_;
    if (avail < 5) return false;
    const uint8_t* h = c.in_buf_.get() + c.in_pos_;
    return 5 + ((size_t{h[3]} << 8) | h[4]) <= avail;
  }
};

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

Conn::Conn(std::shared_ptr<Config> cfg, std::unique_ptr<Stream> inner, SSL* ssl, bool server)
    : cfg_(std::move(cfg)), inner_(std::move(inner)), server_(server), ssl_(ssl) {}

Conn::~Conn() { SSL_free(ssl_); }  // frees both ends too

Result<std::unique_ptr<Conn>> Conn::New(std::shared_ptr<Config> cfg, std::unique_ptr<Stream> inner,
                                        bool server) {
  SSL* ssl = SSL_new(cfg->ctx());
  if (ssl == nullptr) return Unexpected(SSLError("making connection"));
  const BIO_METHOD* method = StreamBio::Method();
  BIO* rbio = method != nullptr ? BIO_new(method) : nullptr;
  BIO* wbio = method != nullptr ? BIO_new(method) : nullptr;
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return Unexpected(SSLError("making buffers"));
  }
  SSL_set_bio(ssl, rbio, wbio);
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  std::unique_ptr<Conn> conn(new Conn(std::move(cfg), std::move(inner), ssl, server));
  // Nothing has run TLS yet, so the ends learn their Conn before their first use.
  BIO_set_data(rbio, conn.get());
  BIO_set_data(wbio, conn.get());
  return conn;
}

Result<std::unique_ptr<Conn>> Conn::Client(std::shared_ptr<Config> cfg,
                                           std::unique_ptr<Stream> inner) {
  return New(std::move(cfg), std::move(inner), false);
}

Result<std::unique_ptr<Conn>> Conn::Server(std::shared_ptr<Config> cfg,
                                           std::unique_ptr<Stream> inner) {
  return New(std::move(cfg), std::move(inner), true);
}

Error Conn::Flush() { return Drain(true); }

// Writes until nothing waits. out_mu_ is given up only under ssl_mu_ and with nothing waiting,
// so whoever finds it held may leave its records to the holder: they are written before it
// lets go.
Error Conn::Drain(bool wait) {
  std::unique_lock out(out_mu_, std::defer_lock);
  if (wait) {
    out.lock();
  } else if (!out.try_lock()) {
    return {};
  }
  for (;;) {
    {
      std::lock_guard lock(ssl_mu_);
      if (sealed_.empty()) {
        out.unlock();
        return {};
      }
      // The records change hands whole; TLS goes on filling the other buffer meanwhile.
      out_buf_.clear();
      std::swap(out_buf_, sealed_);
    }
    Error err = inner_->Write(out_buf_);
    if (out_buf_.capacity() > kKeptOut) out_buf_ = std::vector<uint8_t>();
    if (err) return err;
  }
}

Error Conn::Fill() {
  std::span<uint8_t> room;
  {
    std::lock_guard lock(ssl_mu_);
    if (in_buf_ == nullptr) in_buf_ = std::make_unique_for_overwrite<uint8_t[]>(kInCapacity);
    // TLS asked for more, so what is left is part of one record: moved to the front, it
    // leaves a whole chunk of room behind it.
    const size_t left = in_end_ - in_pos_;
    if (in_pos_ > 0 && left > 0) std::memmove(in_buf_.get(), in_buf_.get() + in_pos_, left);
    in_pos_ = 0;
    in_end_ = left;
    room = std::span<uint8_t>(in_buf_.get() + in_end_, kInCapacity - in_end_);
  }
  auto n = inner_->Read(room);
  if (!n) return n.error();
  std::lock_guard lock(ssl_mu_);
  in_end_ += *n;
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
  if (read_failed_) {
    Error err = std::exchange(read_failed_, Error());
    return Unexpected(err);
  }
  // One record's data per SSL_read; while whole records wait in the input, the following
  // ones are read into the rest of buf in the same call.
  size_t total = 0;
  for (;;) {
    size_t n = 0;
    int rc, code;
    std::string detail;
    bool answered;
    bool more;
    {
      std::lock_guard lock(ssl_mu_);
      const bool waiting = !sealed_.empty();
      rc = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n);
      code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) detail = OpenSSLError("read failed");
      // Records that waited before this read belong to a write that has yet to flush them,
      // and it writes whatever follows them too.
      answered = !waiting && !sealed_.empty();
      more = code == SSL_ERROR_NONE && total + n < buf.size() &&
             (SSL_pending(ssl_) > 0 || StreamBio::WholeRecord(*this));
    }
    // Reading may answer the peer (a key update, an alert). The reader never waits for a
    // write stuck on the stream: the peer may be waiting for this very read before it reads
    // again, while it writes to us too.
    if (answered) {
      if (Error err = Drain(false); err && code == SSL_ERROR_NONE) return Unexpected(err);
    }
    // A failure after some data: the data now, the failure on the next call.
    auto fail = [&](Error err) -> Result<size_t> {
      if (total == 0) return Unexpected(err);
      read_failed_ = std::move(err);
      return total;
    };
    switch (code) {
      case SSL_ERROR_NONE:
        total += n;
        if (more) continue;
        return total;
      case SSL_ERROR_WANT_READ:
        if (total > 0) return total;
        if (Error err = Fill()) return Unexpected(err);
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return fail(ErrEOF);
      default:
        return fail(Error(Sprintf("tls: %s", detail)));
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
      pending = sealed_.size();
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
  // A single part (a batch of frames, one block) is sealed from where it is.
  if (parts.size() == 1) {
    if (Error err = Seal(parts[0])) return err;
    return Flush();
  }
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
