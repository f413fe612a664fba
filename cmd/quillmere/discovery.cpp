#include "discovery.h"

#include <chrono>

#include "discover/global.h"
#include "discover/local.h"
#include "quillmere.h"

namespace qm::cmd {
namespace {

using namespace std::chrono_literals;

class muxFinder final : public connections::Finder {
 public:
  explicit muxFinder(std::shared_ptr<discover::CachingMux> mux) : mux_(std::move(mux)) {}
  Result<std::vector<std::string>> Lookup(const protocol::DeviceID& device) override {
    auto addrs = mux_->Lookup(device);  // the cache never fails
    if (!addrs) return std::vector<std::string>{};
    return *addrs;
  }

 private:
  std::shared_ptr<discover::CachingMux> mux_;
};

// The connection service as the finders' address source. It holds the service weakly: the
// service holds the cache, which holds the finders.
class serviceLister final : public discover::AddressLister {
 public:
  explicit serviceLister(std::weak_ptr<connections::Service> svc) : svc_(std::move(svc)) {}
  std::vector<std::string> AllAddresses() override {
    auto svc = svc_.lock();
    return svc ? svc->AllAddresses() : std::vector<std::string>{};
  }
  std::vector<std::string> ExternalAddresses() override {
    auto svc = svc_.lock();
    return svc ? svc->ExternalAddresses() : std::vector<std::string>{};
  }

 private:
  std::weak_ptr<connections::Service> svc_;
};

}  // namespace

std::shared_ptr<discover::CachingMux> startDiscoveryCache(Supervisor& sup) {
  auto mux = discover::NewCachingMux();
  sup.Add(mux);
  return mux;
}

std::shared_ptr<connections::Finder> discoveryFinder(std::shared_ptr<discover::CachingMux> mux) {
  return std::make_shared<muxFinder>(std::move(mux));
}

void addDiscoveryFinders(discover::CachingMux& mux, const config::Wrapper& cfg,
                         const tlsutil::Certificate& cert, const protocol::DeviceID& myID,
                         const std::shared_ptr<connections::Service>& connSvc) {
  auto lister = std::make_shared<serviceLister>(connSvc);
  const config::OptionsConfiguration opts = cfg.Options();
  if (opts.GlobalAnnEnabled) {
    for (const auto& srv : cfg.GlobalDiscoveryServers()) {
      l.Infoln("Using discovery server", srv);
      auto gd = discover::NewGlobal(srv, cert, lister);
      if (!gd) {
        l.Warnln("Global discovery:", gd.error().message());
        continue;
      }
      // Each global discovery server gets its results cached for five minutes, and is not
      // asked again for a minute when it's returned unsuccessfully.
      mux.Add(*gd, 5min, 1min, 2);
    }
  }
  if (opts.LocalAnnEnabled) {
    // v4 broadcasts
    auto bcd = discover::NewLocal(myID, ":" + std::to_string(opts.LocalAnnPort), lister);
    if (!bcd) {
      l.Warnln("IPv4 local discovery:", bcd.error().message());
    } else {
      mux.Add(*bcd, 0s, 0s, 1);
    }
    // v6 multicasts
    auto mcd = discover::NewLocal(myID, opts.LocalAnnMCAddr, lister);
    if (!mcd) {
      l.Warnln("IPv6 local discovery:", mcd.error().message());
    } else {
      mux.Add(*mcd, 0s, 0s, 0);
    }
  }
}

}  // namespace qm::cmd
