/*
 * Performs a GET with libcurl that can be cancelled and whose body is cut at a limit. Get sets up
 * the handle, perform drives it, and the two callbacks fill the response while it runs. An HTTP
 * error status is returned as a normal response; transfer failures and cancellation become errors.
 */
#include "upgrade/http.h"

#include <curl/curl.h>

#include "dialer/curl.h"
#include "util/format.h"

namespace qm::upgrade::detail {
namespace {

// The body never grows past limit; full tells a cut made here from other write errors.
struct Sink {
  std::string* body;
  size_t limit;
  bool full = false;
};

size_t WriteBody(char* data, size_t, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  // With a limit of 10 and 8 bytes held, a chunk of 5 adds 2 and stops the transfer. A body of
  // exactly 10 bytes ends normally, with full still false.
  size_t room = s->limit - s->body->size();
  if (n > room) {
    s->body->append(data, room);
    s->full = true;
    return 0;  // ends the transfer: the rest is not read
  }
  s->body->append(data, n);
  return n;
}

// Keeps the status line without its protocol: "HTTP/1.1 404 Not Found" becomes "404 Not Found".
// Each response of a redirect chain overwrites the last, so the final one remains.
size_t WriteHeader(char* data, size_t, size_t n, void* p) {
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *static_cast<std::string*>(p) = std::string(rest);
  }
  return n;
}

// Runs the transfer of c until it ends or stop is requested: the multi interface's wait is
// woken by the request, so a server that never answers cannot hold a stopping program.
CURLcode perform(CURL* c, std::stop_token stop) {
  if (!stop.stop_possible()) return curl_easy_perform(c);
  std::unique_ptr<CURLM, void (*)(CURLM*)> m(curl_multi_init(),
                                             [](CURLM* h) { curl_multi_cleanup(h); });
  if (!m || curl_multi_add_handle(m.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  // Stays the result when stop ends the loop, or was requested before it began; Get reads it as
  // cancelled.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  {
    // The inner block destroys the callback before the multi handle. Its destructor waits for a
    // call in progress, so the wakeup cannot touch a freed handle.
    std::stop_callback wake(stop, [h = m.get()] { curl_multi_wakeup(h); });
    for (int running = 1; running > 0 && !stop.stop_requested();) {
      if (curl_multi_perform(m.get(), &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      if (CURLMsg* msg = curl_multi_info_read(m.get(), &left); msg && msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        break;
      }
      // A wakeup that arrives just before this call is not lost: it makes the poll return at once.
      if (running > 0) curl_multi_poll(m.get(), nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(m.get(), c);
  return rc;
}

}  // namespace

Result<Response> Get(const HTTPOptions& opts, std::string_view url,
                     const std::vector<std::string>& headers, size_t limit, std::stop_token stop) {
  auto h = dialer::HTTPHandle::New(url, opts.connect_timeout);
  if (!h) return std::unexpected(h.error());
  CURL* c = h->get();
  Response resp;
  Sink sink{&resp.body, limit};
  struct curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_owner(list, curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A request that starts on https may not be redirected to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(opts.connect_timeout).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(opts.request_timeout).count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.status_line);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = perform(c, stop);
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(Error(Sprintf("Get %q: cancelled", url)));
  // Reaching the limit shows up as a write error but counts as success, with the body cut to limit
  // bytes.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // The dialer's own error adds the reason for a failed connection.
    if (Error dial = h->dialer().LastError()) msg += ": " + dial.message();
    return std::unexpected(Error(Sprintf("Get %q: %s", url, msg)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace qm::upgrade::detail
