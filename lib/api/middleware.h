// The links of the GUI service's middleware chain. Each takes the next handler and returns a
// handler; the service builds the chain anew on every run from one copy of the GUI settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/http.h"
#include "config/config.h"
#include "events/events.h"

namespace qm::api {

// True when the host part of address ("host:port", "[::1]:port" or a bare host) is "::1",
// "127.0.0.1" or "localhost", case-insensitively.
bool addressIsLocalhost(std::string_view address);
// True when the remote address ("ip:port") is a loopback address.
bool remoteIsLoopback(std::string_view remote);

Handler debugMiddleware(Handler next);
Handler localhostMiddleware(Handler next);
// Without GUI credentials only loopback clients are served, unless insecureAdminAccess.
Handler remoteAccessMiddleware(Handler next);
Handler corsMiddleware(Handler next);
Handler redirectToHTTPSMiddleware(Handler next);
Handler withDetailsMiddleware(std::string device_id, std::string version, Handler next);
Handler noCacheMiddleware(Handler next);
Handler metricsMiddleware(Handler next);

// The HTTP date of t ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HTTPDate(std::chrono::system_clock::time_point t);

// Request timers, one per distinct path, process-wide.
struct Timer {
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> total_ns{0};
  std::atomic<int64_t> max_ns{0};
  void Update(std::chrono::nanoseconds d);
};
class Metrics {
 public:
  static Metrics& Default();
  std::shared_ptr<Timer> GetOrRegister(const std::string& name);
  std::map<std::string, std::shared_ptr<Timer>> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Timer>> timers_;
};

// --- Authentication: API key, session cookie, HTTP Basic with a bcrypt hash.

// The process-wide session set.
class Sessions {
 public:
  static Sessions& Default();
  bool Contains(std::string_view id) const;
  void Add(std::string id);
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

Handler basicAuthAndSessionMiddleware(std::string cookie_name, config::GUIConfiguration gui,
                                      events::Logger* bus, Handler next);
// The ISO-8859-1 reading of bytes, as UTF-8.
std::string iso88591ToUTF8(std::string_view bytes);
// Whether password matches the bcrypt hash; false for a malformed hash.
bool BcryptMatches(std::string_view hash, std::string_view password);
// A bcrypt hash of password with cost (for tests and for storing a new password).
std::string BcryptHash(std::string_view password, int cost);
// Strict standard Base64; nullopt on any malformed input.
std::optional<std::string> Base64Decode(std::string_view s);

// --- CSRF tokens: a most-recently-used list of at most 25 tokens saved to a file.

class CsrfTokens {
 public:
  static CsrfTokens& Default();
  static constexpr size_t kMax = 25;
  // Whether token is in the list; a token found moves to the front.
  bool Valid(std::string_view token);
  // A new token in front of the list (cut to kMax), the file saved.
  std::string New(const std::string& file);
  // Appends the file's tokens not yet in the list.
  void Load(const std::string& file);
  std::vector<std::string> List() const;
  void Reset();  // empties the list (tests)

 private:
  void saveLocked(const std::string& file);
  mutable std::mutex mu_;
  std::vector<std::string> tokens_;
};

Handler csrfMiddleware(std::string unique, std::string prefix, config::GUIConfiguration gui,
                       std::string token_file, Handler next);

}  // namespace qm::api
