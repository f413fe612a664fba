// The HTTP toolkit of the GUI service: request and response records, handlers, the plain
// error answer and JSON answers.
//
//   api::Handler h = [](api::Request& r, api::Response& w) { api::SendJSON(w, {{"ping", "pong"}}); };
#pragma once

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

  std::string_view Method() const { return msg.method_string(); }
  std::string_view Target() const { return msg.target(); }
  // The header's value, empty when absent.
  std::string Header(std::string_view name) const;
  // The value of the named cookie, when the request carries it.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Fills path and query from the request target.
  void ParseTarget();
};

// The response; `bytes` counts body bytes the server wrote (the debug log reads it).
struct Response {
  http::response<http::string_body> msg{http::status::ok, 11};
  void Set(std::string_view name, std::string_view value) { msg.set(name, value); }
  void Add(std::string_view name, std::string_view value) { msg.insert(name, value); }
  int Status() const { return msg.result_int(); }
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// The plain error answer: text/plain, nosniff, the message and a line feed.
void PlainError(Response& w, int status, std::string_view message);
// 200 with the value as indented JSON.
void SendJSON(Response& w, const nlohmann::json& value);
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
