#include "api/middleware.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>

#include "api/log.h"

namespace qm::api {

const logger::Logger& l() {
  static const auto fl = logger::NewPackageFacility("http", "REST API");
  return fl;
}
namespace {
[[maybe_unused]] const auto& registered = l();

// Splits "host:port" / "[v6]:port"; nullopt when the text does not split.
std::optional<std::string> splitHost(std::string_view a) {
  if (a.starts_with("[")) {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return std::nullopt;
    return std::string(a.substr(1, close - 1));
  }
  size_t colon = a.find(':');
  if (colon == std::string_view::npos || a.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::string(a.substr(0, colon));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

bool addressIsLocalhost(std::string_view address) {
  std::string host = lower(splitHost(address).value_or(std::string(address)));
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

bool remoteIsLoopback(std::string_view remote) {
  std::string host = splitHost(remote).value_or(std::string(remote));
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

Handler debugMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    auto t0 = std::chrono::steady_clock::now();
    next(r, w);
    if (!l().ShouldDebug("http")) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    l().Debugf("http: %s %q: status %d, %d bytes in %.02f ms", std::string(r.Method()),
               std::string(r.Target()), w.Status(), static_cast<int64_t>(w.msg.body().size()), ms);
  };
}

Handler localhostMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    if (addressIsLocalhost(r.Header("Host"))) return next(r, w);
    PlainError(w, 403, "Host check error");
  };
}

Handler remoteAccessMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    if (remoteIsLoopback(r.remote)) return next(r, w);
    PlainError(w, 403, "Forbidden");
  };
}

Handler corsMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    if (r.msg.method() != http::verb::options) return next(r, w);
    w.Add("Access-Control-Allow-Origin", "*");
    w.Set("Access-Control-Allow-Methods", "GET, POST");
    w.Set("Access-Control-Allow-Headers", "Content-Type, X-API-Key");
    w.Set("Access-Control-Max-Age", "600");
    w.msg.result(http::status::no_content);
    w.msg.body().clear();
  };
}

Handler redirectToHTTPSMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    if (r.tls) return next(r, w);
    std::string loc = "https://" + r.Header("Host") + PathEscape(r.path);
    if (!r.query.empty()) loc += "?" + r.query;
    Redirect(w, 307, loc);
  };
}

Handler withDetailsMiddleware(std::string device_id, std::string version, Handler next) {
  return [=, next = std::move(next)](Request& r, Response& w) {
    w.Set("X-Quillmere-Version", version);
    w.Set("X-Quillmere-ID", device_id);
    next(r, w);
  };
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

Handler noCacheMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    w.Set("Cache-Control", "max-age=0, no-cache, no-store");
    w.Set("Expires", HTTPDate(std::chrono::system_clock::now()));
    w.Set("Pragma", "no-cache");
    next(r, w);
  };
}

void Timer::Update(std::chrono::nanoseconds d) {
  count++;
  total_ns += d.count();
  int64_t m = max_ns.load();
  while (d.count() > m && !max_ns.compare_exchange_weak(m, d.count())) {
  }
}

Metrics& Metrics::Default() {
  static Metrics m;
  return m;
}

std::shared_ptr<Timer> Metrics::GetOrRegister(const std::string& name) {
  std::lock_guard g(mu_);
  auto& t = timers_[name];
  if (!t) t = std::make_shared<Timer>();
  return t;
}

std::map<std::string, std::shared_ptr<Timer>> Metrics::Snapshot() const {
  std::lock_guard g(mu_);
  return timers_;
}

Handler metricsMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    // Registered before the handler runs, so a slow request is already listed.
    auto timer = Metrics::Default().GetOrRegister(r.path);
    auto t0 = std::chrono::steady_clock::now();
    next(r, w);
    timer->Update(std::chrono::steady_clock::now() - t0);
  };
}

}  // namespace qm::api
