// HTTP/1.1 over the GUI listener: one port for TLS and plain clients, one thread per
// connection, a read time-out per request and between kept-alive requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "api/http.h"
#include "tlsutil/listener.h"
#include "tlsutil/tls.h"
#include "util/threadset.h"

namespace qm::api {

class HTTPServer {
 public:
  HTTPServer(Handler handler, std::shared_ptr<tlsutil::Config> tls, std::chrono::milliseconds read_timeout);
  ~HTTPServer();
  // Accepts until the listener is closed; returns the error that ended accepting.
  Error Serve(tlsutil::Listener& l);
  // Connections end after their current response; idle ones are closed now and flagged
  // requests (long polls) see Closing(). Waits until every connection thread has ended.
  void Shutdown();
  const std::atomic<bool>& Closing() const { return closing_; }

 private:
  struct Conn;
  void serveConn(std::shared_ptr<Conn> c);

  Handler handler_;
  std::shared_ptr<tlsutil::Config> tls_;
  std::chrono::milliseconds read_timeout_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Conn>> conns_;
  ThreadSet threads_;  // one per connection; last, so joined before the rest goes
};

}  // namespace qm::api
