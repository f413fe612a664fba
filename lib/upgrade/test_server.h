// Test fixtures: zip archives made in memory, and a small HTTP(S) server on 127.0.0.1 for the
// package's tests: fixed answers per path, one connection at a time, requests (with their
// bodies) recorded. The TLS
// certificate is made at start, self-signed for 127.0.0.1 and usable as its own trust anchor
// (ca_file()).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "signature/signature.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "upgrade/upgrade.h"
#include "util/format.h"

namespace qm::upgrade::testing {

struct Member {
  std::string name;
  std::string content;
};

// A zip archive with these members, in this order.
inline std::string MakeZip(const std::vector<Member>& members) {
  qm::testing::TempDir dir("qmzip");
  std::string path = dir / "a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const auto& m : members) {
    zip_source_t* src = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
    if (zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      throw std::runtime_error("zip_file_add");
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  return qm::testing::ReadFile(path);
}

// A listening socket on an ephemeral port of 127.0.0.1; its port is stored in port.
inline int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("test server: listen failed");
  }
  port = ntohs(a.sin_port);
  return fd;
}

class TestServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string extra_headers;  // "Name: value\r\n" lines
  };

  explicit TestServer(bool tls) : tls_(tls), dir_("qmupgsrv") {
    fd_ = ListenLoopback(port_);
    if (tls_) MakeTLS();
    thread_ = std::thread([this] { Run(); });
  }
  ~TestServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::string URL(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  const std::string& ca_file() const { return ca_file_; }
  void Set(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void MakeTLS() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test release server"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, key);
    ca_file_ = dir_ / "ca.pem";
    FILE* f = fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, x);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }

  void Run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    auto rd = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : int(::read(c, b, n)); };
    auto wr = [&](const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        int n = ssl ? SSL_write(ssl, s.data() + off, int(s.size() - off))
                    : int(::write(c, s.data() + off, s.size() - off));
        if (n <= 0) return;
        off += size_t(n);
      }
    };
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = rd(buf, sizeof(buf));
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    // A body announced by Content-Length is read whole and recorded with the request.
    if (size_t end = req.find("\r\n\r\n"); end != std::string::npos) {
      size_t want = 0;
      std::string lower = req.substr(0, end);
      for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos)
        want = std::stoul(lower.substr(cl + 18));
      while (req.size() < end + 4 + want) {
        int n = rd(buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
    }
    size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a{404, "not found", ""};
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    wr("HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Status") +
       "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n" +
       a.extra_headers + "\r\n" + a.body);
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  bool tls_;
  qm::testing::TempDir dir_;
  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::string ca_file_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Upgrader options for a test: the executable at exe, the test's key, the server's trust.
// A server that takes connections into its listen queue and never answers them: a request
// to it hangs until the client gives up.
class SilentServer {
 public:
  SilentServer() { fd_ = ListenLoopback(port_); }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Waits up to limit for a connection in the queue.
  bool WaitConnected(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline Upgrader::Options TestOptions(const std::string& exe, const std::string& public_pem,
                                     const TestServer& server) {
  Upgrader::Options o;
  o.executable = exe;
  o.signing_key = public_pem;
  o.http.ca_file = server.ca_file();
  return o;
}

// Serves "/releases" listing only tag, with its archive under "/dl/": the executable binary
// and a signature made with private_pem over signed_name (the asset's name when empty).
inline void Publish(TestServer& server, const std::string& private_pem, const std::string& tag,
                    const std::string& binary, std::string signed_name = {}) {
  std::string asset = releaseName(tag) + "zip";
  if (signed_name.empty()) signed_name = asset;
  std::string sig =
      signature::Sign(private_pem, signature::StringReader(signed_name + "\n" + binary)).value();
  server.Set("/dl/" + asset, {200, MakeZip({{"quillmere", binary}, {"release.sig", sig}}), ""});
  server.Set("/releases", {200,
                           Sprintf(R"([{"tag_name":"%s","assets":[{"name":"%s","url":"%s"}]}])",
                                   tag, asset, server.URL("/dl/" + asset)),
                           ""});
}

}  // namespace qm::upgrade::testing
