// The process-wide event bus.
//
// Emitters publish with Default().Log(type, data); subscribers name the types they want with a
// mask and read their own queue of 64 events, through C() or Poll(). Publishing never waits: a
// subscriber whose queue is full misses the event, which still uses up its next number.
//
//   auto sub = events::Default().Subscribe(events::LocalIndexUpdated | events::DeviceDisconnected);
//   auto ev = sub->Poll(std::chrono::seconds(1));   // ErrTimeout, or ErrClosed once removed
//   events::Default().Unsubscribe(sub);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sync/sync.h"
#include "util/chan.h"
#include "util/error.h"

namespace qm::events {

enum EventType : int64_t {
  Ping = 0x1,
  Starting = 0x2,
  StartupComplete = 0x4,
  DeviceDiscovered = 0x8,
  DeviceConnected = 0x10,
  DeviceDisconnected = 0x20,
  DeviceRejected = 0x40,
  DevicePaused = 0x80,
  DeviceResumed = 0x100,
  LocalChangeDetected = 0x200,
  LocalIndexUpdated = 0x400,
  RemoteIndexUpdated = 0x800,
  ItemStarted = 0x1000,
  ItemFinished = 0x2000,
  StateChanged = 0x4000,
  FolderRejected = 0x8000,
  ConfigSaved = 0x10000,
  DownloadProgress = 0x20000,
  RemoteDownloadProgress = 0x40000,
  FolderSummary = 0x80000,
  FolderCompletion = 0x100000,
  FolderErrors = 0x200000,
  FolderScanProgress = 0x400000,
  ListenAddressesChanged = 0x800000,
  LoginAttempt = 0x1000000,

  AllEvents = 0x1ffffff,
};

constexpr EventType operator|(EventType a, EventType b) {
  return static_cast<EventType>(static_cast<int64_t>(a) | static_cast<int64_t>(b));
}
constexpr EventType operator&(EventType a, EventType b) {
  return static_cast<EventType>(static_cast<int64_t>(a) & static_cast<int64_t>(b));
}
constexpr EventType operator~(EventType a) {
  return static_cast<EventType>(~static_cast<int64_t>(a) & AllEvents);
}

// The type's name ("Ping", ...); "Unknown" for any other value, masks of several types included.
std::string_view String(EventType t);

// An event's payload: for most types an object keyed by plain words; null for Ping.
using Data = nlohmann::ordered_json;

struct Event {
  int64_t SubscriptionID = 0;  // "id": its number within the receiving subscription
  int64_t GlobalID = 0;        // "globalID": its number among all events of the bus
  std::chrono::system_clock::time_point Time{};
  EventType Type = static_cast<EventType>(0);
  events::Data Data;
};

// {"id", "globalID", "time" (RFC 3339 with nanoseconds and the local offset), "type" (the
// name), "data"}, in that order.
void to_json(nlohmann::ordered_json& j, const Event& e);
void to_json(nlohmann::ordered_json& j, EventType t);

extern const qm::Error ErrTimeout;  // "timeout"
extern const qm::Error ErrClosed;   // "closed"

// For error members of event data: null for no error, else the error's text.
std::optional<std::string> Error(const qm::Error& err);

class Logger;
class Subscription;

namespace internal {
// Takes a subscription's events in place of its queue, in the publisher's thread and under its
// subscription's lock: it must not block or publish.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Deliver(Event ev) = 0;
  // The subscription was removed: nothing more comes.
  virtual void End() = 0;
};

// Events queued on s before the call go to sink first, in order, then every later one instead
// of the queue; End at once when s was already removed. Detach undoes it (no call follows its
// return); events published meanwhile go to the queue again.
void Attach(Subscription& s, Sink* sink);
void Detach(Subscription& s);
}  // namespace internal

class Subscription {
 public:
  // The queue itself; it is closed when the subscription is removed.
  const Chan<Event>& C() const { return events_; }
  // The next event; ErrTimeout when none came within timeout; ErrClosed once removed and
  // drained. Only the subscription's one reader may call it.
  Result<Event> Poll(std::chrono::nanoseconds timeout);
  EventType Mask() const { return mask_; }

  explicit Subscription(EventType mask)
      : mask_(mask), events_(kQueueSize), sink_mutex_(sync::NewMutex()) {}
  static constexpr size_t kQueueSize = 64;

 private:
  friend class Logger;
  friend void internal::Attach(Subscription&, internal::Sink*);
  friend void internal::Detach(Subscription&);
  // Hands ev to the sink, else to the queue (a full queue misses it).
  void Deliver(Event ev) EXCLUDES(*sink_mutex_);

  const EventType mask_;
  Chan<Event> events_;
  bool closed_ = false;  // guarded by the bus mutex
  // Taken after the bus mutex when both are held.
  const std::unique_ptr<sync::Mutex> sink_mutex_;
  internal::Sink* sink_ GUARDED_BY(*sink_mutex_) = nullptr;
  bool ended_ GUARDED_BY(*sink_mutex_) = false;  // removed from its bus
};

// The bus.
class Logger {
 public:
  Logger();
  // Publishes an event with the next global ID and the current time to every subscription whose
  // mask shares a bit with t. Never blocks.
  void Log(EventType t, Data data = nullptr) EXCLUDES(*mutex_);
  std::shared_ptr<Subscription> Subscribe(EventType mask) EXCLUDES(*mutex_);
  // Removes s and closes its queue; a second call has no effect.
  void Unsubscribe(const std::shared_ptr<Subscription>& s) EXCLUDES(*mutex_);

 private:
  // Also guards the closed_ flag of every subscription of this bus.
  const std::unique_ptr<sync::Mutex> mutex_;
  std::vector<std::shared_ptr<Subscription>> subs_ GUARDED_BY(*mutex_);
  std::vector<int64_t> next_subscription_ids_ GUARDED_BY(*mutex_);
  int64_t next_global_id_ GUARDED_BY(*mutex_) = 0;
};

std::unique_ptr<Logger> NewLogger();
// The process-wide bus.
Logger& Default();

// A ring of the latest events of a subscription. The bus stores each event in the ring as it
// publishes it, so a burst of events wakes no thread unless someone waits in Since.
class BufferedSubscription {
 public:
  virtual ~BufferedSubscription() = default;
  // Blocks until the ring holds an event numbered above id, then appends every stored event
  // numbered above id to out, oldest first, and returns it. Returns early (with what it has)
  // when stop is requested or the subscription is removed. Empty ring slots are never returned.
  virtual std::vector<Event> Since(int64_t id, std::vector<Event> out = {},
                                   std::stop_token stop = {}) = 0;
};

// size >= 1.
std::shared_ptr<BufferedSubscription> NewBufferedSubscription(std::shared_ptr<Subscription> s,
                                                              int size);

}  // namespace qm::events

// Optional values in event data: null when absent (the "error" members, for instance).
template <typename T>
struct nlohmann::adl_serializer<std::optional<T>> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const std::optional<T>& v) {
    if (v) {
      j = *v;
    } else {
      j = nullptr;
    }
  }
};
