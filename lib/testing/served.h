// Served runs a service's Serve on a thread of its own for the length of a scope: the
// destructor calls Stop and waits for Serve to return.
//
//   auto svc = std::make_shared<Listener>(...);
//   qm::testing::Served served(svc);   // serving from here on
//   served->Port();                    // the service itself
//   // leaving the scope stops it and joins the thread
#pragma once

#include <memory>
#include <thread>
#include <utility>

#include "util/supervisor.h"

namespace qm::testing {

template <typename S>
class Served {
 public:
  explicit Served(std::shared_ptr<S> service)
      : service_(std::move(service)), thread_([s = service_] { s->Serve(); }) {}
  ~Served() { Stop(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Stops the service and waits for Serve to return; later calls do nothing.
  void Stop() {
    if (!thread_.joinable()) return;
    service_->Stop();
    thread_.join();
  }

  S* operator->() const { return service_.get(); }
  S& operator*() const { return *service_; }
  const std::shared_ptr<S>& get() const { return service_; }

 private:
  std::shared_ptr<S> service_;
  std::thread thread_;
};

template <typename S>
Served(std::shared_ptr<S>) -> Served<S>;

}  // namespace qm::testing
