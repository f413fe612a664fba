#include "events/events.h"

#include <condition_variable>
#include <thread>
#include <variant>

#include "logger/logger.h"
#include "util/panic.h"
#include "util/utils.h"

namespace qm::events {

namespace {
const logger::Logger& dl() {
  static const logger::Logger l =
      logger::NewPackageFacility("events", "Event generation and logging");
  return l;
}
[[maybe_unused]] const logger::Logger& kFacility = dl();

constexpr std::pair<EventType, std::string_view> kNames[] = {
    {Ping, "Ping"},
    {Starting, "Starting"},
    {StartupComplete, "StartupComplete"},
    {DeviceDiscovered, "DeviceDiscovered"},
    {DeviceConnected, "DeviceConnected"},
    {DeviceDisconnected, "DeviceDisconnected"},
    {DeviceRejected, "DeviceRejected"},
    {DevicePaused, "DevicePaused"},
    {DeviceResumed, "DeviceResumed"},
    {LocalChangeDetected, "LocalChangeDetected"},
    {LocalIndexUpdated, "LocalIndexUpdated"},
    {RemoteIndexUpdated, "RemoteIndexUpdated"},
    {ItemStarted, "ItemStarted"},
    {ItemFinished, "ItemFinished"},
    {StateChanged, "StateChanged"},
    {FolderRejected, "FolderRejected"},
    {ConfigSaved, "ConfigSaved"},
    {DownloadProgress, "DownloadProgress"},
    {RemoteDownloadProgress, "RemoteDownloadProgress"},
    {FolderSummary, "FolderSummary"},
    {FolderCompletion, "FolderCompletion"},
    {FolderErrors, "FolderErrors"},
    {FolderScanProgress, "FolderScanProgress"},
    {ListenAddressesChanged, "ListenAddressesChanged"},
    {LoginAttempt, "LoginAttempt"},
};
}  // namespace

const qm::Error ErrTimeout("timeout");
const qm::Error ErrClosed("closed");

std::string_view String(EventType t) {
  for (const auto& [type, name] : kNames) {
    if (type == t) return name;
  }
  return "Unknown";
}

void to_json(nlohmann::ordered_json& j, EventType t) { j = String(t); }

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.SubscriptionID;
  j["globalID"] = e.GlobalID;
  j["time"] = FormatRFC3339Nano(e.Time);
  j["type"] = String(e.Type);
  j["data"] = e.Data;
}

std::optional<std::string> Error(const qm::Error& err) {
  if (!err) return std::nullopt;
  return err.message();
}

Result<Event> Subscription::Poll(std::chrono::nanoseconds timeout) {
  dl().Debugln("poll", timeout);
  // A queued event is returned even when the time-out is already over.
  bool closed = false;
  std::optional<Event> got = events_.TryRecv(&closed);
  if (got) return std::move(*got);
  if (closed) return Unexpected(ErrClosed);
  bool timed_out = false;
  Select({
      Recv(events_,
           [&](std::optional<Event> ev) {
             if (ev) {
               got = std::move(ev);
             } else {
               closed = true;
             }
           }),
      Timeout(timeout, [&] { timed_out = true; }),
  });
  if (got) return std::move(*got);
  if (closed) return Unexpected(ErrClosed);
  return Unexpected(ErrTimeout);
}

Logger::Logger() : mutex_(sync::NewMutex()) {}

void Logger::Log(EventType t, Data data) {
  sync::MutexLock lock(*mutex_);
  // The type and number only: payloads can hold secrets (ConfigSaved holds the whole
  // configuration) and outside texts.
  dl().Debugln("log", next_global_id_, String(t));
  next_global_id_++;
  Event e;
  e.GlobalID = next_global_id_;
  e.Time = std::chrono::system_clock::now();
  e.Type = t;
  e.Data = std::move(data);
  // The last matching subscription gets the event itself, the others a copy: a payload is a
  // tree of allocations, and copying it is most of what publishing costs.
  size_t last = subs_.size();
  for (size_t i = 0; i < subs_.size(); i++) {
    if ((subs_[i]->mask_ & t) != 0) last = i;
  }
  for (size_t i = 0; i < subs_.size(); i++) {
    if ((subs_[i]->mask_ & t) == 0) continue;
    e.SubscriptionID = next_subscription_ids_[i]++;
    // A full queue misses the event; its number stays used.
    if (i == last) {
      subs_[i]->Deliver(std::move(e));
    } else {
      subs_[i]->Deliver(e);
    }
  }
}

void Subscription::Deliver(Event ev) {
  sync::MutexLock lock(*sink_mutex_);
  if (sink_ != nullptr) {
    sink_->Deliver(std::move(ev));
  } else {
    events_.TrySend(std::move(ev));
  }
}

namespace internal {
void Attach(Subscription& s, Sink* sink) {
  sync::MutexLock lock(*s.sink_mutex_);
  while (std::optional<Event> ev = s.events_.TryRecv()) sink->Deliver(std::move(*ev));
  s.sink_ = sink;
  if (s.ended_) sink->End();
}

void Detach(Subscription& s) {
  sync::MutexLock lock(*s.sink_mutex_);
  s.sink_ = nullptr;
}
}  // namespace internal

std::shared_ptr<Subscription> Logger::Subscribe(EventType mask) {
  sync::MutexLock lock(*mutex_);
  dl().Debugln("subscribe", String(mask));
  auto s = std::make_shared<Subscription>(mask);
  subs_.push_back(s);
  next_subscription_ids_.push_back(1);
  return s;
}

void Logger::Unsubscribe(const std::shared_ptr<Subscription>& s) {
  sync::MutexLock lock(*mutex_);
  dl().Debugln("unsubscribe");
  for (size_t i = 0; i < subs_.size(); i++) {
    if (subs_[i] != s) continue;
    subs_[i] = std::move(subs_.back());
    next_subscription_ids_[i] = next_subscription_ids_.back();
    subs_.pop_back();
    next_subscription_ids_.pop_back();
    break;
  }
  if (!s->closed_) {
    s->closed_ = true;
    s->events_.Close();
    sync::MutexLock sink_lock(*s->sink_mutex_);
    s->ended_ = true;
    if (s->sink_ != nullptr) s->sink_->End();
  }
}

std::unique_ptr<Logger> NewLogger() { return std::make_unique<Logger>(); }

Logger& Default() {
  static Logger bus;
  return bus;
}

namespace {
class bufferedSubscription final : public BufferedSubscription, private internal::Sink {
 public:
  bufferedSubscription(std::shared_ptr<Subscription> s, int size)
      : sub_(std::move(s)), mut_(sync::NewMutex()), buf_(static_cast<size_t>(size)) {
    internal::Attach(*sub_, this);
  }

  // The subscription itself stays with the bus until it is removed there.
  ~bufferedSubscription() override { internal::Detach(*sub_); }

  std::vector<Event> Since(int64_t id, std::vector<Event> out, std::stop_token stop) override {
    // The stored events are copied out after the lock is released, so that a reader copying a
    // full ring never holds up the publishers.
    std::vector<std::shared_ptr<const Event>> found;
    {
      sync::MutexLock lock(*mut_);
      waiters_++;
      cond_.wait(*mut_, stop, [&]() REQUIRES(*mut_) { return id < cur_ || ended_; });
      waiters_--;
      auto take = [&](size_t i) REQUIRES(*mut_) {
        // Empty slots are never returned, even for a negative id.
        if (buf_[i] && buf_[i]->SubscriptionID > id) found.push_back(buf_[i]);
      };
      for (size_t i = next_; i < buf_.size(); i++) take(i);
      for (size_t i = 0; i < next_; i++) take(i);
    }
    out.reserve(out.size() + found.size());
    for (const auto& ev : found) out.push_back(*ev);
    return out;
  }

 private:
  void Deliver(Event ev) override {
    auto stored = std::make_shared<const Event>(std::move(ev));
    sync::MutexLock lock(*mut_);
    cur_ = stored->SubscriptionID;
    // The event it replaces is freed by whoever drops the last reference, after the lock.
    std::swap(buf_[next_], stored);
    next_ = (next_ + 1) % buf_.size();
    if (waiters_ > 0) cond_.notify_all();
  }

  void End() override {
    sync::MutexLock lock(*mut_);
    ended_ = true;
    cond_.notify_all();
  }

  const std::shared_ptr<Subscription> sub_;
  const std::unique_ptr<sync::Mutex> mut_;
  std::vector<std::shared_ptr<const Event>> buf_ GUARDED_BY(*mut_);
  size_t next_ GUARDED_BY(*mut_) = 0;
  int64_t cur_ GUARDED_BY(*mut_) = 0;
  int waiters_ GUARDED_BY(*mut_) = 0;  // callers of Since inside its wait
  // The subscription was removed.
  bool ended_ GUARDED_BY(*mut_) = false;
  std::condition_variable_any cond_;
};
}  // namespace

std::shared_ptr<BufferedSubscription> NewBufferedSubscription(std::shared_ptr<Subscription> s,
                                                              int size) {
  if (size < 1) Panicf("bug: buffered subscription of size %d", size);
  return std::make_shared<bufferedSubscription>(std::move(s), size);
}

}  // namespace qm::events
