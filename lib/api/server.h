// HTTP/1.1 over the GUI listener: one port for TLS and plain clients, one thread per
// connection, a read time-out per request and between kept-alive requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "api/http.h"
#include "tlsutil/listener.h"
#include "tlsutil/tls.h"
#include "util/threadset.h"

namespace qm::api {

namespace internal {
// Watches the sockets of waiting requests and fires a request's stop source once its client
// hangs up, so a long poll ends with its client. One thread serves every watched socket.
class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  // Watches fd until Remove; src fires once fd's peer has gone (or at once after StopAll).
  uint64_t Add(int fd, std::stop_source src);
  void Remove(uint64_t id);
  // Fires every watched source, and those added later.
  void StopAll();

 private:
  struct Entry {
    int fd;
    std::stop_source src;
  };
  void run(std::stop_token stop);
  void wake();

  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  bool all_stopped_ = false;
  int wake_fd_ = -1;     // an eventfd, poked when the set changes
  std::jthread thread_;  // started with the first Add
};
}  // namespace internal

struct HTTPServerOptions {
  // Per request, and between kept-alive requests.
  std::chrono::milliseconds read_timeout{10000};
  // How long Shutdown lets busy connections finish their answer before it closes them.
  std::chrono::milliseconds shutdown_grace{10000};
  // Connections served at once; later clients wait in the listen queue.
  size_t max_conns = 256;
  // The longest pause between accepts while the process is out of descriptors.
  std::chrono::milliseconds max_accept_pause{1000};
  // Starts a connection's thread; throws (std::system_error) when it cannot. For tests.
  std::function<void(ThreadSet&, std::function<void()>)> spawn;
};

class HTTPServer {
 public:
  HTTPServer(Handler handler, std::shared_ptr<tlsutil::Config> tls, HTTPServerOptions opts = {});
  // Waits for every connection thread, also those Shutdown gave up on.
  ~HTTPServer();
  // Accepts until the listener is closed or Shutdown; returns the error that ended accepting.
  // A process out of descriptors is retried with a growing pause.
  Error Serve(tlsutil::Listener& l);
  // Stops accepting. Connections end after their current response; idle ones are closed now
  // and flagged requests (long polls) see Closing(). Connections still busy after the grace
  // time are closed; a handler that still runs then is left to end on its own.
  void Shutdown();
  // Connections not yet ended.
  size_t Running() const;
  const std::atomic<bool>& Closing() const { return closing_; }

 private:
  struct Conn;
  void serveConn(std::shared_ptr<Conn> c);
  void serveRequests(Conn& c);

  Handler handler_;
  std::shared_ptr<tlsutil::Config> tls_;
  HTTPServerOptions opts_;
  std::atomic<bool> closing_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Conn>> conns_;
  internal::HangupWatcher hangups_;
  ThreadSet threads_;  // one per connection; last, so joined before the rest goes
};

}  // namespace qm::api
