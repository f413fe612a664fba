// The event long poll: "/rest/events" and "/rest/events/disk".
#include "api/params.h"
#include "api/system.h"

namespace qm::api {

void SystemHandlers::getIndexEvents(Request& r, Response& w) {
  std::function<void()> hook;
  {
    std::lock_guard g(hook_mu_);
    hook = event_request_hook_;
  }
  if (hook) hook();
  getEvents(r, w, opts_.event_sub.get());
}

void SystemHandlers::getDiskEvents(Request& r, Response& w) { getEvents(r, w, opts_.disk_event_sub.get()); }

void SystemHandlers::getEvents(Request& r, Response& w, events::BufferedSubscription* sub) {
  Query q(r.query);
  int64_t since = IntParam(q.Get("since"), 0);
  int64_t limit = IntParam(q.Get("limit"), 0);
  w.msg.result(http::status::ok);
  w.Set("Content-Type", "application/json; charset=utf-8");
  // The client learns at once that the poll is accepted; the events follow when they come.
  (void)w.Flush();
  if (!sub) return;
  // Waits until an event numbered above since arrives, or the client or the server goes.
  std::vector<events::Event> evs = sub->Since(since, {}, r.Gone());
  if (evs.empty()) return;
  if (limit > 0 && static_cast<size_t>(limit) < evs.size()) evs.erase(evs.begin(), evs.end() - limit);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : evs) list.push_back(e);
  w.msg.body() = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qm::api
