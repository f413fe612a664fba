/*
 * Formats a mapped address as host and port, and supplies a port-mapping service without a gateway
 * behind it: its mappings report no external address, and its Serve sleeps until Stop.
 */
#include "connections/nat.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace qm::connections {

std::string NATAddress::String() const {
  std::string host = ip.empty() ? "0.0.0.0" : dialer::IPString(ip);
  return dialer::JoinHostPort(host, std::to_string(port));
}

namespace {

class StubMapping final : public NATMapping {
 public:
  void OnChanged(std::function<void()> subscriber) override {
    std::lock_guard lock(mu_);
    subscribers_.push_back(std::move(subscriber));
  }
  std::vector<NATAddress> ExternalAddresses() const override { return {}; }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> subscribers_;
};

class StubNATService final : public NATService {
 public:
  void Serve() override {
    std::unique_lock lock(mu_);
    // The predicate reads the flag under mu_, so a Stop that comes before Serve still counts and a
    // spurious wake-up does not end the wait.
    cv_.wait(lock, [&] { return stop_; });
    // Clearing the flag uses up this Stop, so the service can be served again.
    stop_ = false;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::string String() const override { return "nat.Service"; }

  std::shared_ptr<NATMapping> NewMapping(const std::string&, const dialer::IP&, int) override {
    auto m = std::make_shared<StubMapping>();
    std::lock_guard lock(mu_);
    mappings_.push_back(m);
    return m;
  }
  void RemoveMapping(const std::shared_ptr<NATMapping>& mapping) override {
    std::lock_guard lock(mu_);
    // Erases by pointer equality; a mapping that is not in the list changes nothing.
    std::erase(mappings_, mapping);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::shared_ptr<NATMapping>> mappings_;
};

}  // namespace

std::shared_ptr<NATService> NewStubNATService() { return std::make_shared<StubNATService>(); }

}  // namespace qm::connections
