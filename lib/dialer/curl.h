// libcurl handles that follow the dialer's rules instead of curl's own.
//
// curl would read all_proxy, no_proxy and the HTTP proxy variables by itself, with other rules
// (no fallback, its own no_proxy syntax). Attach sets every proxy option of a handle
// explicitly: the HTTP proxy comes from http_proxy / https_proxy (never for loopback
// destinations; no_proxy exempts hosts), and while a SOCKS5 proxy is in use every connection
// of the handle is made by Dial, so it gets the proxy, its no_proxy list and its fallback.
//
// HTTPHandle is the process-wide HTTP client set-up: the one way the program makes a libcurl
// handle. It comes with its URL set and these rules attached, so no request can bypass them.
//
//   auto h = dialer::HTTPHandle::New("https://relays.example/endpoint");
//   if (!h) return h.error();
//   curl_easy_setopt(h->get(), CURLOPT_WRITEFUNCTION, ...);
//   curl_easy_perform(h->get());
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::dialer {

class CurlDialer {
 public:
  CurlDialer(const CurlDialer&) = delete;
  CurlDialer& operator=(const CurlDialer&) = delete;

  // The error of the last connection attempt the dialer made for the handle.
  Error LastError() const { return last_error_; }
  // Connections made by the dialer for the handle, and how many of them through the proxy.
  int Dials() const { return dials_; }
  int ProxiedDials() const { return proxied_dials_; }

 private:
  friend class HTTPHandle;
  // Sets handle up for requests to url (http or https). connect_timeout bounds each
  // connection the dialer makes for the handle.
  static Result<std::unique_ptr<CurlDialer>> Attach(CURL* handle, std::string_view url,
                                                    std::chrono::nanoseconds connect_timeout);
  CurlDialer() = default;
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose, struct curl_sockaddr* addr);
  static int SockOpt(void* self, curl_socket_t fd, curlsocktype purpose);

  std::string connect_host_;  // what curl connects to: the HTTP proxy's host or the URL's
  std::chrono::nanoseconds timeout_{};
  struct curl_slist* resolve_ = nullptr;
  Error last_error_;
  int dials_ = 0;
  int proxied_dials_ = 0;

 public:
  ~CurlDialer();
};

// A libcurl easy handle for requests to one http or https URL, set up by the rules above;
// cleaned up with the object. Options other than the proxy and the connection hooks are the
// caller's to set.
class HTTPHandle {
 public:
  // Errors for another scheme, a URL without host, or an invalid HTTP proxy setting.
  static Result<HTTPHandle> New(
      std::string_view url, std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30));
  HTTPHandle(HTTPHandle&& other) noexcept;
  HTTPHandle& operator=(HTTPHandle&& other) noexcept;
  HTTPHandle(const HTTPHandle&) = delete;
  HTTPHandle& operator=(const HTTPHandle&) = delete;
  ~HTTPHandle();

  CURL* get() const { return handle_; }
  // The connections the dialer made for this handle.
  const CurlDialer& dialer() const { return *dialer_; }

 private:
  HTTPHandle(CURL* handle, std::unique_ptr<CurlDialer> dialer)
      : handle_(handle), dialer_(std::move(dialer)) {}
  CURL* handle_ = nullptr;
  std::unique_ptr<CurlDialer> dialer_;
};

}  // namespace qm::dialer
