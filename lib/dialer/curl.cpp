/*
 * Makes curl handles whose connections can go through the package's own dialer. HTTPHandle::New
 * creates the handle and lets CurlDialer::Attach choose the HTTP proxy from the environment and,
 * when UsingProxy() is true, install the socket callbacks. During a transfer curl calls
 * OpenSocket, which dials and returns a connected socket, and then SockOpt, which tells curl not
 * to connect it again. The handle holds raw pointers into the dialer, so the dialer has to outlive
 * it.
 */
#include "dialer/curl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <utility>

#include "dialer/addr.h"
#include "dialer/dialer.h"
#include "util/format.h"
#include "util/url.h"

namespace qm::dialer {

namespace {

// An empty variable counts as unset: an empty lower-case one falls through to the upper-case one.
std::string EnvEither(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  return "";
}

bool IsLoopbackHost(const std::string& host) {
  if (ToLower(host) == "localhost") return true;
  auto ip = ParseIP(host);
  if (!ip) return false;
  if (ip->size() == 4) return (*ip)[0] == 127;
  static const IP kV6Loopback = [] {
    IP l(16, 0);
    l[15] = 1;
    return l;
  }();
  return *ip == kV6Loopback;
}

int PortOf(const struct curl_sockaddr* a) {
  if (a->family == AF_INET) {
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(&a->addr)->sin_port);
  }
  if (a->family == AF_INET6) {
    return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&a->addr)->sin6_port);
  }
  return -1;
}

}  // namespace

// curl doesn't copy the CURLOPT_RESOLVE list, so it is freed here, after the handle that uses it
// is gone.
CurlDialer::~CurlDialer() {
  if (resolve_ != nullptr) curl_slist_free_all(resolve_);
}

Result<std::unique_ptr<CurlDialer>> CurlDialer::Attach(CURL* handle, std::string_view url,
                                                       std::chrono::nanoseconds connect_timeout) {
  auto u = util::ParseURL(url);
  if (!u) return Unexpected(u.error());
  if (u->Scheme != "http" && u->Scheme != "https") {
    return Unexpected(Errorf("unsupported protocol scheme %q", u->Scheme));
  }
  if (u->Host.empty()) return Unexpected(Errorf("no host in URL %q", std::string(url)));
  std::unique_ptr<CurlDialer> self(new CurlDialer());
  self->timeout_ = connect_timeout;

  // The HTTP proxy, chosen here and handed to curl explicitly; "" disables curl's own lookup.
  std::string http_proxy = u->Scheme == "https" ? EnvEither("https_proxy", "HTTPS_PROXY")
                                                : EnvEither("http_proxy", "HTTP_PROXY");
  const std::string host = u->Hostname();
  if (IsLoopbackHost(host)) http_proxy.clear();
  std::string connect_host = host;
  std::string connect_port = u->Port().empty() ? (u->Scheme == "https" ? "443" : "80") : u->Port();
  if (!http_proxy.empty()) {
    std::string with_scheme =
        http_proxy.find("://") == std::string::npos ? "http://" + http_proxy : http_proxy;
    auto pu = util::ParseURL(with_scheme);
    if (!pu || pu->Host.empty() || (pu->Scheme != "http" && pu->Scheme != "https")) {
      return Unexpected(Errorf("invalid proxy address %q", pu ? pu->Host : std::string()));
    }
    curl_easy_setopt(handle, CURLOPT_PROXY, with_scheme.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, EnvEither("no_proxy", "NO_PROXY").c_str());
    connect_host = pu->Hostname();
    connect_port = pu->Port().empty() ? (pu->Scheme == "https" ? "443" : "80") : pu->Port();
  } else {
    // The empty proxy also overrides the environment variables that curl would read by itself.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  }

  if (UsingProxy()) {
    self->connect_host_ = connect_host;
    // Names are resolved by the proxy, not here: curl gets a placeholder address and the
    // dialer gets the name.
    if (!ParseIP(connect_host)) {
      // The form is host:port:address. The port must be the one curl will connect to, or the entry
      // doesn't match and curl looks the name up itself.
      std::string entry = connect_host + ":" + connect_port + ":192.0.2.1";
      self->resolve_ = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(handle, CURLOPT_RESOLVE, self->resolve_);
    }
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &CurlDialer::OpenSocket);
    // curl keeps this raw pointer. The dialer sits on the heap, so its address stays the same when
    // the unique_ptr or the HTTPHandle is moved.
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, self.get());
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &CurlDialer::SockOpt);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, self.get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  }
  return self;
}

curl_socket_t CurlDialer::OpenSocket(void* p, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* self = static_cast<CurlDialer*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // Only the port is taken from curl's address; the IP may be the placeholder, so the host comes
  // from connect_host_.
  int port = PortOf(addr);
  if (port < 0) return CURL_SOCKET_BAD;
  auto conn =
      DialTimeout("tcp", JoinHostPort(self->connect_host_, std::to_string(port)), self->timeout_);
  // Counts attempts, failed ones included, while proxied_dials_ counts successes only.
  self->dials_++;
  if (!conn) {
    self->last_error_ = conn.error();
    return CURL_SOCKET_BAD;
  }
  self->last_error_ = Error();
  if (conn->Proxied()) self->proxied_dials_++;
  return conn->Release().Release();  // curl owns the socket from here and closes it
}

int CurlDialer::SockOpt(void*, curl_socket_t, curlsocktype) {
  // Without this answer curl would call connect on a socket that is already connected, with the
  // placeholder as its target.
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

Result<HTTPHandle> HTTPHandle::New(std::string_view url, std::chrono::nanoseconds connect_timeout) {
  // Once per process, before the first handle, as libcurl asks.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The static keeps the first result, so a failed initialisation is reported by every later call
  // too.
  if (global != CURLE_OK) {
    return Unexpected(Errorf("curl: initialising: %s", curl_easy_strerror(global)));
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return Unexpected(Error("curl: cannot make a handle"));
  auto dialer = CurlDialer::Attach(handle, url, connect_timeout);
  if (!dialer) {
    // No HTTPHandle owns the handle yet, so it is freed by hand. Attach returns its errors before
    // it gives curl any pointer to the dialer, which is already destroyed here.
    curl_easy_cleanup(handle);
    return Unexpected(dialer.error());
  }
  // A string_view need not end in a null byte; curl copies the text, so this local may go
  // afterwards.
  const std::string text(url);
  curl_easy_setopt(handle, CURLOPT_URL, text.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which matters in a program with several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  return HTTPHandle(handle, std::move(*dialer));
}

HTTPHandle::HTTPHandle(HTTPHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), dialer_(std::move(other.dialer_)) {}

HTTPHandle& HTTPHandle::operator=(HTTPHandle&& other) noexcept {
  if (this != &other) {
    // The old handle must go before dialer_ is replaced, because the assignment below destroys the
    // dialer it points to.
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    dialer_ = std::move(other.dialer_);
  }
  return *this;
}

// The handle goes first: it may still call into the dialer while it is cleaned up.
HTTPHandle::~HTTPHandle() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

}  // namespace qm::dialer
