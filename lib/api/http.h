// The HTTP toolkit of the GUI service: request and response records, handlers, the plain
// error answer and JSON answers.
//
//   api::Handler h = [](api::Request& r, api::Response& w) { api::SendJSON(w, {{"ping", "pong"}}); };
#pragma once

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

namespace qm::api {

namespace http = boost::beast::http;

struct Request {
  http::request<http::string_body> msg;
  std::string path;   // the URL path, percent-decoded
  std::string query;  // the raw query, without "?"
  bool tls = false;
  std::string remote;  // "host:port" of the peer
  // Set while the server is closing; long-running answers end when it turns true.
  const std::atomic<bool>* closing = nullptr;

  // Fires once the client has gone away or the server is closing, for answers that wait
  // without a time limit. A request that no server delivered never fires.
  std::stop_token Gone() const { return gone ? gone() : std::stop_token(); }
  std::function<std::stop_token()> gone;  // set by the server

  std::string_view Method() const { return msg.method_string(); }
  std::string_view Target() const { return msg.target(); }
  // The header's value, empty when absent.
  std::string Header(std::string_view name) const;
  // The value of the named cookie, when the request carries it.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Fills path and query from the request target.
  void ParseTarget();
};

// The response. A handler normally fills msg and returns; the server then writes it whole.
// Flush and Finish send it earlier, for answers that wait or that must reach the client
// before the handler acts (a restart, say).
struct Response {
  http::response<http::string_body> msg{http::status::ok, 11};
  void Set(std::string_view name, std::string_view value) { msg.set(name, value); }
  void Add(std::string_view name, std::string_view value) { msg.insert(name, value); }
  int Status() const { return msg.result_int(); }

  // Sends the status, the headers and the body so far to the client now (chunked; for an
  // HTTP/1.0 client the connection's end ends the body). Body text added later goes out at
  // the next Flush or when the handler returns; headers changed later are not sent. False
  // when there is no client to write to.
  bool Flush();
  // Sends the whole answer now, with its length, and ends it: later changes are not sent.
  bool Finish();
  enum class State { kBuffered, kStreaming, kFinished };
  State state() const { return state_; }
  // Body bytes already sent by Flush or Finish.
  int64_t SentBytes() const { return sent_bytes_; }

  // Set by the server: writes w (finish: whole and final) and returns false on failure.
  std::function<bool(Response& w, bool finish)> writer;

 private:
  friend class HTTPServer;
  State state_ = State::kBuffered;
  int64_t sent_bytes_ = 0;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// The plain error answer: text/plain, nosniff, the message and a line feed.
void PlainError(Response& w, int status, std::string_view message);
// 200 with the value as compact JSON; a value that cannot be encoded gives 500 with
// {"error": message} as a plain error.
void SendJSON(Response& w, const nlohmann::json& value);
void SendOrderedJSON(Response& w, const nlohmann::ordered_json& value);
// Records keep their field order.
template <typename J>
requires std::is_same_v<J, nlohmann::ordered_json>
void SendJSON(Response& w, const J& value) { SendOrderedJSON(w, value); }
// A redirect to location with status (301, 307, ...).
void Redirect(Response& w, int status, std::string_view location);

// The clean form of a URL path: one leading "/", no repeated "/", no "." or ".." elements; a
// trailing "/" is kept (except that "/" stays "/").
std::string CleanPath(std::string_view p);
// Percent-decodes; nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Escapes what a URL path may not hold as is (the inverse of PathUnescape for clean paths).
std::string PathEscape(std::string_view s);

// Equal texts, compared in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qm::api
