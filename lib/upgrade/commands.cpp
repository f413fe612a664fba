/*
 * Turns upgrade requests into exit statuses. The check and upgrade commands share one release
 * lookup, whose variant carries either a release to install or the status to return at once.
 * Installing directly depends on getting the database lock; without it the request goes by REST to
 * the running instance, authenticated by API key and, over https, by a pinned certificate.
 */
#include "upgrade/commands.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "dialer/curl.h"
#include "upgrade/log.h"
#include "util/format.h"

namespace qm::upgrade {
namespace {

// Without a handler, Fatalln ends the process, so the empty function below it is not called. With
// one, the failure is handed over and the caller returns 1.
int Fatal(const CommandEnv& env, const Error& err) {
  if (!env.fatal) l().Fatalln("Upgrade:", err);
  env.fatal(err);
  return kExitError;
}

// The newest suitable release, or the exit status when there is none.
std::variant<Release, int> checkUpgrade(const CommandEnv& env) {
  std::string url = env.load_config().Options.ReleasesURL;
  auto rel = env.upgrader->LatestRelease(url, env.version);
  if (!rel) return Fatal(env, rel.error());
  // An equal version is no upgrade either: v1.2.3 against v1.2.3 compares as 0 and gives status 2.
  if (CompareVersions(rel->Tag, env.version) <= 0) {
    l().Infof("No upgrade available (current %q >= latest %q).", env.version, rel->Tag);
    return kExitNoUpgrade;
  }
  l().Infof("Upgrade available (current %q < latest %q)", env.version, rel->Tag);
  return *rel;
}

// Returns the first certificate of a PEM file as DER, the form PinnedVerify compares. A file that
// cannot be opened or parsed gives an empty vector, which the caller must treat as an error.
std::vector<uint8_t> LeafDER(const std::string& file) {
  std::vector<uint8_t> der;
  FILE* f = fopen(file.c_str(), "r");
  if (!f) return der;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!x) return der;
  unsigned char* p = nullptr;
  // Given a null p, i2d_X509 allocates the buffer and leaves p at its start; it has to be released
  // with OPENSSL_free.
  int n = i2d_X509(x, &p);
  if (n > 0) der.assign(p, p + n);
  OPENSSL_free(p);
  X509_free(x);
  return der;
}

// Accepts exactly the pinned certificate as the server's leaf; names are not checked (the
// GUI's self-signed certificate carries none).
int PinnedVerify(X509_STORE_CTX* store, void* arg) {
  const auto* want = static_cast<const std::vector<uint8_t>*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf || want->empty()) return 0;
  unsigned char* p = nullptr;
  int n = i2d_X509(leaf, &p);
  // The lengths are compared first, so std::equal cannot run past the end of want.
  bool same = n > 0 && size_t(n) == want->size() && std::equal(p, p + n, want->begin());
  OPENSSL_free(p);
  if (!same) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
  return same ? 1 : 0;
}

// libcurl calls this while setting up TLS, before the handshake. The callback replaces OpenSSL's
// own chain verification, and arg is the caller's pin, which must outlive the transfer.
CURLcode SetPin(CURL*, void* ssl_ctx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), PinnedVerify, arg);
  return CURLE_OK;
}

// Holds the answer to 1 MiB. Returning 0 for a non-empty chunk makes libcurl fail the transfer, so
// a longer answer is an error, not a truncated body.
size_t Collect(char* data, size_t, size_t n, void* p) {
  auto* s = static_cast<std::string*>(p);
  if (s->size() + n > (1 << 20)) return 0;
  s->append(data, n);
  return n;
}

}  // namespace

Result<bool> upgradeViaRest(const config::GUIConfiguration& gui, const std::string& cert_file,
                            std::chrono::seconds timeout) {
  std::string base = gui.URL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/rest/system/upgrade";
  auto h = dialer::HTTPHandle::New(url, timeout);
  if (!h) return std::unexpected(h.error());
  CURL* c = h->get();
  // The local GUI is reached directly, never through a proxy.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Null restores libcurl's own socket handling, whatever callbacks the handle came with.
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, nullptr);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  // An explicit empty body keeps libcurl from asking a read callback for the POST data.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(timeout).count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  std::string key_header = "X-API-Key: " + gui.APIKey;
  // libcurl keeps the list's pointer without copying it, so the list has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, key_header.c_str()), curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  std::vector<uint8_t> pin;
  if (url.starts_with("https:")) {
    pin = LeafDER(cert_file);
    if (pin.empty())
      return std::unexpected(Error(Sprintf("reading %s: no certificate", cert_file)));
    // Peer verification must stay on for the callback's refusal to end the handshake; only the
    // name check is dropped.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SetPin);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &pin);
  }
  std::string body;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // errbuf has the more specific text when libcurl filled it; otherwise the code's general
    // description is used.
    return std::unexpected(
        Error(Sprintf("Post %q: %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc))));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::unexpected(Error(body));
  // Only the instance's own "restarting" answer means an upgrade is under way.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  // Parsing without exceptions turns an empty or invalid body into a discarded value, which is no
  // object and so gives false.
  return doc.is_object() && doc.contains("ok") && doc["ok"] == "restarting";
}

int UpgradeToCommand(const CommandEnv& env, std::string_view url) {
  if (Error err = env.upgrader->ToURL(url)) return Fatal(env, err);
  l().Infoln("Upgraded from", url);
  return kExitSuccess;
}

int UpgradeCheckCommand(const CommandEnv& env) {
  auto r = checkUpgrade(env);
  return std::holds_alternative<int>(r) ? std::get<int>(r) : kExitSuccess;
}

int UpgradeCommand(const CommandEnv& env) {
  auto r = checkUpgrade(env);
  if (std::holds_alternative<int>(r)) return std::get<int>(r);
  const Release& rel = std::get<Release>(r);
  // Holding the lock means no other process has the database open, so the executable can be
  // replaced here.
  if (env.lock_database()) {
    if (Error err = env.upgrader->To(rel)) return Fatal(env, err);
    l().Infof("Upgraded to %q", rel.Tag);
    return kExitSuccess;
  }
  l().Infoln("Attempting upgrade through running Quillmere...");
  auto res = upgradeViaRest(env.load_config().GUI, env.https_cert_file, env.rest_timeout);
  if (!res) return Fatal(env, res.error());
  if (!*res) {
    l().Infoln("The running Quillmere has no upgrade to make");
    return kExitNoUpgrade;
  }
  l().Infoln("Quillmere upgrading");
  return kExitUpgrading;
}

}  // namespace qm::upgrade
