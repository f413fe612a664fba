// The GUI settings' derived answers. QMGUIADDRESS and QMGUIAPIKEY are read on every call: the
// command line sets them, and they must win over the file at all times.
#include <openssl/crypto.h>

#include <cstdlib>

#include "config/config.h"
#include "util/url.h"

namespace qm::config {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Constant-time equality once the lengths match; the length itself is not secret.
bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string GUIConfiguration::Address() const {
  const std::string env = Env("QMGUIADDRESS");
  if (env.empty()) return RawAddress;
  if (env.find('/') != std::string::npos) {
    if (auto u = util::ParseURL(env)) return u->Host;
  }
  return env;
}

bool GUIConfiguration::UseTLS() const {
  const std::string env = Env("QMGUIADDRESS");
  if (!env.empty() && env.starts_with("http")) return env.starts_with("https:");
  return RawUseTLS;
}

std::string GUIConfiguration::URL() const {
  std::string host = Address();
  if (host.starts_with(":")) {
    host = "127.0.0.1" + host;
  } else if (host.starts_with("0.0.0.0:")) {
    host = "127.0.0.1" + host.substr(7);
  } else if (host.starts_with("[::]:")) {
    host = "[::1]" + host.substr(4);
  }
  return std::string(UseTLS() ? "https" : "http") + "://" + host + "/";
}

bool GUIConfiguration::IsValidAPIKey(std::string_view key) const {
  if (key.empty()) return false;
  // Both comparisons always run, so the time does not tell which key matched.
  const bool configured = SecretEqual(key, APIKey);
  const std::string env = Env("QMGUIAPIKEY");
  const bool from_env = !env.empty() && SecretEqual(key, env);
  return configured || from_env;
}

}  // namespace qm::config
