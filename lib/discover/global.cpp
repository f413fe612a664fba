/*
 * Talks to one discovery server over HTTP, in two independent roles. Lookups run on the caller's
 * thread and send a GET with the device ID as the query; announcements run in the Serve loop and
 * POST this device's external addresses, with a timer set anew after each attempt. Both go through
 * the same request code, which sets up TLS either with the usual CA checks, with none, or with a
 * pinned device ID that the server's certificate must hash to. Options come from the query of the
 * configured URL and are removed before it is used. The outcome of the last announcement is kept
 * under a mutex, as it is read from other threads.
 */
#include "discover/global.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <variant>

#include "dialer/curl.h"
#include "sync/annotations.h"
#include "sync/basic_mutex.h"
#include "util/chan.h"
#include "util/format.h"
#include "util/url.h"

namespace qm::discover {
namespace {

// Being present is enough: "?insecure" and "?insecure=0" both switch the flag on, and only the
// exact value "false" leaves it off.
bool queryFlag(const util::Values& q, std::string_view key) {
  return q.Has(key) && q.Get(key) != "false";
}

// A usable "Retry-After" or "Reannounce-After": a decimal number of seconds above 0.
std::optional<std::chrono::seconds> headerSeconds(const std::string& v) {
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole value: "120" gives 120 seconds, while "12s", "1.5", "+5", an
  // HTTP date or a number too large for the type give nothing, and the caller falls back to its
  // own interval.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return std::nullopt;
  return std::chrono::seconds(n);
}

std::string reasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct httpResponse {
  long code = 0;
  std::string status;  // "404 Not Found"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool bodyTooLarge = false;

  // A missing header reads as an empty string, which headerSeconds treats as unusable, so callers
  // need no separate check.
  std::string Header(const std::string& name) const {
    auto it = headers.find(ToLower(name));
    return it == headers.end() ? "" : it->second;
  }
};

// What the TLS handshake needs of one request: the client certificate to present and the
// device ID the server's certificate must hash to.
struct tlsContext {
  // Not owned; the certificate must outlive the request.
  const tlsutil::Certificate* clientCert = nullptr;
  std::optional<DeviceID> pin;
  Error pinErr;  // why the handshake refused the server
};

// OpenSSL calls this instead of its own chain verification, so issuer and expiry play no part: the
// only question is whether the leaf's DER bytes hash to the pinned ID. 1 accepts and 0 ends the
// handshake. The reason goes into the context because the error libcurl reports for a refused
// handshake would not name it. The pin must be set, which setupTLS makes sure of before it
// installs the callback.
int pinVerify(X509_STORE_CTX* store, void* arg) {
  auto* ctx = static_cast<tlsContext*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    ctx->pinErr = Error("security: no certificates");
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  std::vector<uint8_t> der = tlsutil::DER(leaf);
  if (protocol::NewDeviceID(der) != *ctx->pin) {
    ctx->pinErr = Error("security: incorrect device id");
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// libcurl calls this with the TLS context before the handshake starts. Without a certificate, a
// chain or a key nothing is presented, as with the query client, which passes null.
CURLcode setupTLS(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<tlsContext*>(arg);
  auto* ssl = static_cast<SSL_CTX*>(sslctx);
  if (ctx->clientCert != nullptr && !ctx->clientCert->chain.empty() && ctx->clientCert->key) {
    if (SSL_CTX_use_certificate(ssl, ctx->clientCert->chain[0].get()) != 1 ||
        SSL_CTX_use_PrivateKey(ssl, ctx->clientCert->key.get()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
    // Entry 0 is the device's own certificate; the rest are sent along as its chain. The "add1"
    // call takes its own reference, so the Certificate keeps its ownership.
    for (size_t i = 1; i < ctx->clientCert->chain.size(); i++) {
      SSL_CTX_add1_chain_cert(ssl, ctx->clientCert->chain[i].get());
    }
  }
  if (ctx->pin) SSL_CTX_set_cert_verify_callback(ssl, pinVerify, ctx);
  return CURLE_OK;
}

// libcurl passes 1 as the element size, so n is the number of bytes. Returning less than n makes
// it abort with CURLE_WRITE_ERROR, and the flag lets Do tell this case from other write errors.
// The check comes before the append, so the body never grows past the limit, while one of exactly
// the limit is accepted.
size_t collectBody(char* data, size_t, size_t n, void* p) {
  auto* r = static_cast<httpResponse*>(p);
  if (r->body.size() + n > kMaxLookupBody) {
    r->bodyTooLarge = true;
    return 0;
  }
  r->body.append(data, n);
  return n;
}

// Must still return n, or libcurl would take the ignored bytes for a failed write.
size_t discardBody(char*, size_t, size_t n, void*) { return n; }

// Receives one complete header line per call, including its line ending. The blank line that
// closes the headers has no colon and is passed over.
size_t collectHeader(char* data, size_t, size_t n, void* p) {
  auto* r = static_cast<httpResponse*>(p);
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim answer) starts a new set of headers.
    r->headers.clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found"; a line without a reason leaves just "404",
    // which Do completes.
    size_t sp = line.find(' ');
    r->status = sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    // A repeated name overwrites the earlier value, so the last one counts.
    r->headers[ToLower(TrimSpace(line.substr(0, colon)))] =
        std::string(TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

// Holds settings that do not change after construction and builds each request from them. The
// client certificate is a borrowed pointer and must outlive the client.
class httpClient {
 public:
  httpClient(const tlsutil::Certificate* clientCert, bool insecure, std::optional<DeviceID> pin,
             std::string caFile, std::chrono::milliseconds timeout)
      : clientCert_(clientCert),
        insecure_(insecure),
        pin_(pin),
        caFile_(std::move(caFile)),
        timeout_(timeout) {}

  Result<httpResponse> Get(const std::string& url) { return Do("Get", url, nullptr, true); }
  // The answer's body is dropped, as an announcement is judged by its status and headers alone.
  Result<httpResponse> Post(const std::string& url, const std::string& body) {
    return Do("Post", url, &body, false);
  }

 private:
  // One handle per request, so requests may run concurrently.
  Result<httpResponse> Do(const char* method, const std::string& url, const std::string* body,
                          bool keepBody) {
    // A pin can only be checked in a TLS handshake, so a plain URL is refused before any
    // connection is made.
    if (pin_ && !url.starts_with("https:")) return Unexpected(Error("security: not TLS"));
    auto h = dialer::HTTPHandle::New(url, timeout_);
    if (!h) return Unexpected(Errorf("%s %q: %s", method, url, h.error().message()));
    CURL* c = h->get();
    httpResponse resp;
    tlsContext tls{clientCert_, pin_, {}};
    // Keeps libcurl from using signals for its timeouts, which does not work well in a program
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // A redirect is not followed and comes back as a 3xx status, which callers treat as an error.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keepBody ? collectBody : discardBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
    if (url.starts_with("https:")) {
      // Peer verification stays on with a pin because OpenSSL would otherwise continue the
      // handshake even after pinVerify has returned 0. The host name is not compared, since the
      // pin alone identifies the server.
      if (pin_) {
        // The pin replaces chain and name checks, and is checked inside the handshake.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      } else if (insecure_) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      } else {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!caFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
      }
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, setupTLS);
      // The context is a local variable that the handshake reads and writes, so it has to live
      // until the transfer is over.
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &tls);
    }
    // libcurl does not copy the header list, so this owner must stay in scope until the transfer
    // has finished.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    if (body != nullptr) {
      curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
      // A header name with nothing after the colon removes the header libcurl would add itself.
      // Here that is "Expect: 100-continue", which could hold back the body while waiting for an
      // interim answer.
      list = curl_slist_append(list, "Expect:");
      headers.reset(list);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      // libcurl keeps this pointer without copying, so the caller's string must stay unchanged
      // during the transfer. The size is given explicitly, so the end is not found by looking for
      // a zero byte.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    // Comes before the look at rc, because a refused pin also fails the transfer and would be
    // reported with a less exact message.
    if (tls.pinErr) return Unexpected(tls.pinErr);
    if (rc == CURLE_WRITE_ERROR && resp.bodyTooLarge) {
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.code);
      // Only a lookup's answer is read from its body; an error answer says what it has to say
      // in its status and headers (Retry-After), which a long body must not take away.
      if (resp.code == 200 || resp.code == 0) {
        return Unexpected(
            Errorf("%s %q: response body larger than %d bytes", method, url, kMaxLookupBody));
      }
      // The partial body is dropped and the abort counts as success: a 503 with a very long page
      // still reaches the caller with its status and its Retry-After.
      resp.body.clear();
      rc = CURLE_OK;
    }
    if (rc != CURLE_OK) {
      // The buffer holds the more detailed text but may be empty, in which case the general text
      // for the code is used. The dialer's own error, if there is one, is added at the end.
      std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (Error dial = h->dialer().LastError()) msg += ": " + dial.message();
      return Unexpected(Errorf("%s %q: %s", method, url, msg));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.code);
    // An HTTP/2 status line carries no reason phrase.
    if (resp.status.find(' ') == std::string::npos) {
      // 404 becomes "404 Not Found", while a code missing from the table, such as 599, stays "599"
      // without a trailing blank.
      std::string reason = reasonPhrase(resp.code);
      resp.status = std::to_string(resp.code) + (reason.empty() ? "" : " " + reason);
    }
    return resp;
  }

  const tlsutil::Certificate* clientCert_;
  const bool insecure_;
  const std::optional<DeviceID> pin_;
  const std::string caFile_;
  const std::chrono::milliseconds timeout_;
};

// The "addresses" member, whatever its letter case.
Result<std::vector<std::string>> decodeAnnouncement(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Error(Sprintf("json: %s", e.what())));
  }
  if (!doc.is_object()) {
    return Unexpected(Error("json: cannot unmarshal " + std::string(doc.type_name()) +
                            " into announcement"));
  }
  const nlohmann::json* found = nullptr;
  // The exact spelling wins over other letter cases, wherever it stands: with both "Addresses" and
  // "addresses" present the second is used. Among other spellings the first one met counts.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "addresses") {
      found = &*it;
      break;
    }
    if (found == nullptr && ToLower(it.key()) == "addresses") found = &*it;
  }
  std::vector<std::string> out;
  // A missing or null member is an empty list, not an error.
  if (found == nullptr || found->is_null()) return out;
  if (!found->is_array()) {
    return Unexpected(Error("json: cannot unmarshal " + std::string(found->type_name()) +
                            " into field addresses of type []string"));
  }
  for (const auto& a : *found) {
    // One entry of another type rejects the whole answer, including the addresses already read.
    if (!a.is_string()) {
      return Unexpected(Error("json: cannot unmarshal " + std::string(a.type_name()) +
                              " into field addresses of type string"));
    }
    out.push_back(a.get<std::string>());
  }
  return out;
}

// Written by the announcing thread and read by whoever asks for the finder's health, so readers
// get a copy made under the lock.
class errorHolder {
 public:
  void setError(qm::Error err) {
    sync::BasicLock lock(mut_);
    err_ = std::move(err);
  }
  qm::Error Error() const {
    sync::BasicLock lock(mut_);
    return err_;
  }

 private:
  mutable sync::BasicMutex mut_;
  qm::Error err_ GUARDED_BY(mut_);
};

// The announce client presents the device's certificate and the query client none, so a lookup
// does not identify the asker through TLS. cert_ has to be declared before announceClient_:
// members are built in declaration order, and the client keeps a pointer to it.
class globalClient final : public FinderService {
 public:
  globalClient(std::string server, std::shared_ptr<AddressLister> lister, const serverOptions& so,
               std::optional<DeviceID> pin, const tlsutil::Certificate& cert,
               const GlobalOptions& opts)
      : server_(std::move(server)),
        addrList_(std::move(lister)),
        cert_(cert),
        announceClient_(
            std::make_unique<httpClient>(&cert_, so.insecure, pin, opts.ca_file, opts.timeout)),
        queryClient_(
            std::make_unique<httpClient>(nullptr, so.insecure, pin, opts.ca_file, opts.timeout)),
        noAnnounce_(so.noAnnounce),
        clock_(opts.clock != nullptr ? *opts.clock : SystemClock()),
        events_(opts.events != nullptr ? *opts.events : events::Default()) {
    errors_.setError(qm::Error("not announced"));
  }

  LookupResult Lookup(const DeviceID& device) override {
    auto u = util::ParseURL(server_);
    if (!u) return std::unexpected(u.error());
    util::Values q;
    // The query of server_ was removed by parseOptions, so the device is the only parameter.
    q.Set("device", device.String());
    u->RawQuery = q.Encode();
    const std::string url = u->String();
    auto resp = queryClient_->Get(url);
    if (!resp) {
      l().Debugln("globalClient.Lookup", url, resp.error());
      return std::unexpected(resp.error());
    }
    if (resp->code != 200) {
      l().Debugln("globalClient.Lookup", url, logger::Quoted(resp->status));
      qm::Error err(resp->status);
      // The period travels with the error, and the multiplexer keeps the failure at least that
      // long: a 429 with "Retry-After: 600" holds off further queries for that device for 10
      // minutes.
      if (auto secs = headerSeconds(resp->Header("Retry-After"))) {
        return LookupResult(std::unexpect, LookupError(err, *secs));
      }
      return std::unexpected(err);
    }
    auto addrs = decodeAnnouncement(resp->body);
    if (!addrs) return std::unexpected(addrs.error());
    return *addrs;
  }

  void Serve() override {
    // A second Stop during shutdown may leave a value in the channel. It is taken out after the
    // loop, since a later Serve would otherwise end at once.
    serve();
    (void)stop_.TryRecv();
  }
  // Does not block: the channel holds one value, and further stops are dropped while that one is
  // waiting.
  void Stop() override { stop_.TrySend(std::monostate{}); }
  qm::Error Error() override { return errors_.Error(); }
  CacheMap Cache() override { return {}; }
  std::string String() const override { return "global@" + server_; }

 private:
  void serve() {
    if (noAnnounce_) {
      (void)stop_.Recv();
      return;
    }
    // A zero duration makes the first announcement due as soon as the loop starts.
    Timer timer(Clock::Duration::zero(), clock_);
    auto sub = events_.Subscribe(events::ListenAddressesChanged);
    for (bool done = false; !done;) {
      // Everything runs on this one thread, so announcements cannot overlap, and a stop during a
      // POST is noticed once that request has ended. A change of listen addresses restarts the
      // timer, so a burst of changes leads to one announcement after the last of them.
      Select({Recv(sub->C(), [&](auto) { timer.Reset(kListenAddressesChangedDelay); }),
              Recv(timer.C(), [&](auto) { sendAnnouncement(timer); }),
              Recv(stop_, [&](auto) { done = true; })});
    }
    timer.Stop();
    events_.Unsubscribe(sub);
  }

  // Every path must set the timer again before it returns; otherwise no further announcement would
  // follow until the listen addresses change.
  void sendAnnouncement(Timer& timer) {
    std::vector<std::string> addrs;
    if (addrList_) addrs = addrList_->ExternalAddresses();
    // Without a lister the list is empty as well, and both cases are tried again after the error
    // interval.
    if (addrs.empty()) {
      errors_.setError(qm::Error("nothing to announce"));
      l().Debugln("Nothing to announce");
      timer.Reset(kAnnounceErrorRetryInterval);
      return;
    }
    const std::string body = nlohmann::json{{"addresses", addrs}}.dump();
    l().Debugf("Announcement: %s", body);
    auto resp = announceClient_->Post(server_, body);
    if (!resp) {
      l().Debugln("announce POST:", resp.error());
      errors_.setError(resp.error());
      timer.Reset(kAnnounceErrorRetryInterval);
      return;
    }
    l().Debugln("announce POST:", logger::Quoted(resp->status));
    if (resp->code >= 200 && resp->code <= 299) {
      errors_.setError({});
      // The server may choose the next time itself; a missing or unusable value leaves the
      // standard interval.
      if (auto secs = headerSeconds(resp->Header("Reannounce-After"))) {
        l().Debugln("announce Reannounce-After:", *secs);
        timer.Reset(*secs);
      } else {
        timer.Reset(kReannounceInterval);
      }
      return;
    }
    l().Debugln("announce POST:", logger::Quoted(resp->status));
    errors_.setError(qm::Error(resp->status));
    if (auto secs = headerSeconds(resp->Header("Retry-After"))) {
      l().Debugln("announce Retry-After:", *secs);
      timer.Reset(*secs);
    } else {
      timer.Reset(kAnnounceErrorRetryInterval);
    }
  }

  const std::string server_;
  std::shared_ptr<AddressLister> addrList_;
  const tlsutil::Certificate cert_;  // the announce client presents it
  std::unique_ptr<httpClient> announceClient_;
  std::unique_ptr<httpClient> queryClient_;
  const bool noAnnounce_;
  Clock& clock_;
  events::Logger& events_;
  Chan<std::monostate> stop_{1};
  errorHolder errors_;
};

}  // namespace

Result<std::pair<std::string, serverOptions>> parseOptions(std::string_view server) {
  auto u = util::ParseURL(server);
  if (!u) return Unexpected(u.error());
  const util::Values q = u->Query();
  serverOptions opts;
  opts.id = q.Get("id");
  // An ID implies insecure because the pin takes the place of the CA checks. In httpClient the pin
  // is looked at first, so this does not switch verification off.
  opts.insecure = !opts.id.empty() || queryFlag(q, "insecure");
  opts.noAnnounce = queryFlag(q, "noannounce");
  // Plain HTTP has to be asked for explicitly and is limited to lookups, as an announcement relies
  // on the client certificate that only TLS can carry. An id satisfies the first check too, but
  // the request itself is then refused for not being TLS.
  if (u->Scheme == "http") {
    if (!opts.insecure) return Unexpected(Error("http without insecure not supported"));
    if (!opts.noAnnounce) return Unexpected(Error("http without noannounce not supported"));
  } else if (u->Scheme != "https") {
    return Unexpected(Error("unsupported scheme " + u->Scheme));
  }
  // The options are meant for this program and are not sent to the server. Clearing ForceQuery
  // also drops a bare "?" at the end.
  u->RawQuery.clear();
  u->ForceQuery = false;
  return std::make_pair(u->String(), opts);
}

// Checks the URL and the ID and builds the client without contacting the server, so an unreachable
// server shows up only in later lookups or announcements.
Result<std::shared_ptr<FinderService>> NewGlobal(const std::string& server,
                                                 const tlsutil::Certificate& cert,
                                                 std::shared_ptr<AddressLister> lister,
                                                 GlobalOptions options) {
  auto parsed = parseOptions(server);
  if (!parsed) return Unexpected(parsed.error());
  auto& [url, opts] = *parsed;
  std::optional<DeviceID> pin;
  if (!opts.id.empty()) {
    // A malformed ID is an error here, rather than leaving the client to run without a pin.
    auto id = protocol::DeviceIDFromString(opts.id);
    if (!id) return Unexpected(id.error());
    pin = *id;
  } else if (opts.insecure) {
    l().Warnf("Global discovery server %s is used without certificate verification and without "
              "a pinned device ID; anyone on the path can impersonate it",
              url);
  }
  return std::shared_ptr<FinderService>(
      std::make_shared<globalClient>(url, std::move(lister), opts, pin, cert, options));
}

}  // namespace qm::discover
