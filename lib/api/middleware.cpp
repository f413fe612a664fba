/*
 * Wraps request handlers in links that run before or after the next handler: some answer by
 * themselves and never call it, others set headers or measure it. The metrics link finds a Timer
 * by request path in the process-wide Metrics registry and feeds it the handler's duration. A
 * Timer guards its rates and its sample with one mutex, and both Update and Snap first bring the
 * rates up to the present before touching anything else. Callers choose the order of the links by
 * nesting the calls.
 */
#include "api/middleware.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "api/log.h"

namespace qm::api {

const logger::Logger& l() {
  static const auto fl = logger::NewPackageFacility("http", "REST API");
  return fl;
}
namespace {
// Calling l() during static initialisation registers the facility even if nothing is ever logged
// through it.
[[maybe_unused]] const auto& registered = l();

// Splits "host:port" / "[v6]:port"; nullopt when the text does not split.
std::optional<std::string> splitHost(std::string_view a) {
  // "[::1]:8384" gives "::1". A bracketed address without a port after it gives nullopt.
  if (a.starts_with("[")) {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return std::nullopt;
    return std::string(a.substr(1, close - 1));
  }
  size_t colon = a.find(':');
  // Exactly one colon is accepted, so a bare "::1" is not cut at its first colon; both callers
  // then fall back to the whole text.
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
    // The handler runs first because status and size are known only afterwards.
    next(r, w);
    if (!l().ShouldDebug("http")) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    l().Debugf("http: %s %q: status %d, %d bytes in %.02f ms", std::string(r.Method()),
               std::string(r.Target()), w.Status(), w.SentBytes() + static_cast<int64_t>(w.msg.body().size()), ms);
  };
}

Handler localhostMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    // This looks at the Host header the client sent, while remoteAccessMiddleware looks at the
    // peer address.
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
    // An OPTIONS request is answered here with 204 and an empty body, so links nested inside this
    // one never see it.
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
    // Set before the handler runs, so a handler that wants other caching can still replace these
    // headers.
    w.Set("Cache-Control", "max-age=0, no-cache, no-store");
    w.Set("Expires", HTTPDate(std::chrono::system_clock::now()));
    w.Set("Pragma", "no-cache");
    next(r, w);
  };
}

namespace {
// The per-tick decay of the 1, 5 and 15 minute rates.
const double kRateAlpha[3] = {1 - std::exp(-5.0 / 60.0), 1 - std::exp(-5.0 / 60.0 / 5),
                              1 - std::exp(-5.0 / 60.0 / 15)};
const auto kRescale = std::chrono::hours(1);

bool heapLess(double a, double b) { return a > b; }  // std heap on "greater": a min-heap
}  // namespace

Timer::Timer(Now now) : now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {
  last_tick_ = start_ = now_();
  next_rescale_ = start_ + kRescale;
  // Mixing in the object's address and the start time gives timers different random sequences.
  rng_ = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)) ^ 0x9e3779b97f4a7c15ull ^
         static_cast<uint64_t>(start_.time_since_epoch().count());
  heap_.reserve(kReservoir);
}

void Timer::tickLocked(std::chrono::steady_clock::time_point now) {
  // Requests counted since the last tick go to the first elapsed tick; further missed ticks see
  // zero. Ten requests in 5 s give 2/s, which starts all three rates; an empty tick then lowers
  // the 1 minute rate to about 1.84.
  while (now - last_tick_ >= kTick) {
    double instant = static_cast<double>(uncounted_) / std::chrono::duration<double>(kTick).count();
    uncounted_ = 0;
    for (int i = 0; i < 3; i++) {
      if (rates_init_) {
        rate_[i] += kRateAlpha[i] * (instant - rate_[i]);
      } else {
        rate_[i] = instant;
      }
    }
    rates_init_ = true;
    last_tick_ += kTick;
    // A long idle stretch decays to nothing; no need to step through every tick of it.
    if (now - last_tick_ > std::chrono::hours(2)) {
      rate_[0] = rate_[1] = rate_[2] = 0;
      // Keeps the 5 s grid: with 7203 s left, the remainder is 3 s, so the last tick lies 3 s back
      // and the loop ends.
      last_tick_ = now - (now - last_tick_) % kTick;
    }
  }
}

void Timer::Update(std::chrono::nanoseconds d) {
  auto now = now_();
  std::lock_guard g(mu_);
  // Must come before uncounted_ grows, or this request would be credited to a tick that is already
  // over.
  tickLocked(now);
  count++;
  sum_ns_ += d.count();
  uncounted_++;
  if (now >= next_rescale_) {
    // Priorities grow with time; rebase them now and then so they stay finite.
    double factor = std::exp(-kAlpha * std::chrono::duration<double>(now - start_).count());
    // One common positive factor keeps the heap order, so no rebuild is needed. It also makes old
    // priorities comparable with new ones computed from the new start_.
    for (auto& it : heap_) it.priority *= factor;
    start_ = now;
    next_rescale_ = now + kRescale;
  }
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  double u = (static_cast<double>(rng_ >> 11) + 1) / 9007199254740993.0;  // (0, 1]
  double priority = std::exp(kAlpha * std::chrono::duration<double>(now - start_).count()) / u;
  auto cmp = [](const Item& a, const Item& b) { return heapLess(a.priority, b.priority); };
  // Until the reservoir is full every duration is kept. After that a new one replaces the lowest
  // priority, and only when its own is higher.
  if (heap_.size() < kReservoir) {
    heap_.push_back({priority, d.count()});
    std::push_heap(heap_.begin(), heap_.end(), cmp);
  } else if (priority > heap_.front().priority) {
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    heap_.back() = {priority, d.count()};
    std::push_heap(heap_.begin(), heap_.end(), cmp);
  }
}

Timer::Snapshot Timer::Snap() {
  auto now = now_();
  std::lock_guard g(mu_);
  // Without this, the rates of a timer that gets no more requests would stay at their last value.
  tickLocked(now);
  Snapshot s;
  s.count = count.load();
  s.sum_ns = sum_ns_;
  s.rate1 = rate_[0];
  s.rate5 = rate_[1];
  s.rate15 = rate_[2];
  s.sample.reserve(heap_.size());
  for (auto& it : heap_) s.sample.push_back(it.value);
  // The heap is ordered by priority, not by value, and Percentile indexes into an ascending
  // sample.
  std::sort(s.sample.begin(), s.sample.end());
  return s;
}

double Timer::Snapshot::Percentile(double p) const {
  if (sample.empty()) return 0;
  double n = static_cast<double>(sample.size());
  // For {10, 20, 30, 40} and p = 0.5, pos is 2.5: halfway between the second and third values, 25.
  // For p = 0.95, pos is 4.75, past the end, so the result is 40.
  double pos = p * (n + 1);
  if (pos < 1) return static_cast<double>(sample.front());
  if (pos >= n) return static_cast<double>(sample.back());
  double lower = static_cast<double>(sample[static_cast<size_t>(pos) - 1]);
  double upper = static_cast<double>(sample[static_cast<size_t>(pos)]);
  return lower + (pos - std::floor(pos)) * (upper - lower);
}

Metrics& Metrics::Default() {
  static Metrics m;
  return m;
}

std::shared_ptr<Timer> Metrics::GetOrRegister(const std::string& name) {
  std::lock_guard g(mu_);
  auto& t = timers_[name];
  // operator[] inserts a null pointer for a new name; it is filled under the same lock, so no
  // caller sees it empty.
  if (!t) t = std::make_shared<Timer>();
  return t;
}

std::map<std::string, std::shared_ptr<Timer>> Metrics::Snapshot() const {
  std::lock_guard g(mu_);
  // Copies the map but shares the timers, which go on counting while the caller reads them.
  return timers_;
}

Handler metricsMiddleware(Handler next) {
  return [next = std::move(next)](Request& r, Response& w) {
    // Registered before the handler runs, so a slow request is already listed.
    auto timer = Metrics::Default().GetOrRegister(r.path);
    auto t0 = std::chrono::steady_clock::now();
    next(r, w);
    // Skipped when the handler throws: the path stays listed, but that request is not counted.
    timer->Update(std::chrono::steady_clock::now() - t0);
  };
}

}  // namespace qm::api
