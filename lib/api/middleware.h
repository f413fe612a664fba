// The links of the GUI service's middleware chain. Each takes the next handler and returns a
// handler; the service builds the chain anew on every run from one copy of the GUI settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

// A request timer: the count and sum of the durations, rates of requests per second
// weighted exponentially over 1, 5 and 15 minutes (ticked every 5 s), and percentiles over
// an exponentially decaying sample of 1028 durations (decay factor 0.015, so recent
// requests weigh more).
class Timer {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit Timer(Now now = {});
  void Update(std::chrono::nanoseconds d);

  struct Snapshot {
    int64_t count = 0;
    int64_t sum_ns = 0;
    double rate1 = 0, rate5 = 0, rate15 = 0;  // per second
    std::vector<int64_t> sample;              // nanoseconds, ascending
    // The p-quantile (0..1) of the sample, interpolated between neighbours; 0 when empty.
    double Percentile(double p) const;
  };
  Snapshot Snap();

  static constexpr size_t kReservoir = 1028;
  static constexpr double kAlpha = 0.015;
  static constexpr std::chrono::seconds kTick{5};

  std::atomic<int64_t> count{0};

 private:
  void tickLocked(std::chrono::steady_clock::time_point now);
  struct Item {
    double priority;
    int64_t value;
  };

  Now now_;
  std::mutex mu_;
  int64_t sum_ns_ = 0;
  // Rates.
  std::chrono::steady_clock::time_point last_tick_;
  int64_t uncounted_ = 0;
  bool rates_init_ = false;
  double rate_[3] = {0, 0, 0};
  // The decaying sample: a min-heap on priority.
  std::chrono::steady_clock::time_point start_, next_rescale_;
  std::vector<Item> heap_;
  uint64_t rng_;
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

// The process-wide session set, bounded: at most kMax sessions (the oldest go first), and of
// those at most kMaxUnused that were issued and never presented back, so a client that sends
// its credentials with every request and ignores the cookie replaces only its own sessions.
class Sessions {
 public:
  static constexpr size_t kMax = 10000;
  static constexpr size_t kMaxUnused = 256;

  explicit Sessions(size_t max = kMax, size_t max_unused = kMaxUnused)
      : max_(max), max_unused_(max_unused) {}
  static Sessions& Default();
  // Whether id is a session; from its first presentation on it counts as used.
  bool Contains(std::string_view id);
  // The set's generation; every Clear starts a new one.
  uint64_t Generation() const;
  // Adds id unless the set was cleared since generation was read: a login checked against
  // credentials that have changed meanwhile opens no session.
  bool Add(std::string id, uint64_t generation);
  void Clear();
  size_t Size() const;

 private:
  struct Entry {
    std::string id;
    bool used = false;
  };
  const size_t max_, max_unused_;
  mutable std::mutex mu_;
  std::deque<Entry> ids_;  // oldest first
  size_t unused_ = 0;
  uint64_t generation_ = 0;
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
