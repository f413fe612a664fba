/*
 * Wraps the port-mapping service and its mappings in the interfaces the connection service
 * expects. Calls pass straight through to the wrapped object, which each adapter shares ownership
 * of. A mapping handed out by NewMapping is itself an adapter, and RemoveMapping unwraps it again
 * to find the mapping to drop.
 */
#include "nat/connections.h"

namespace qm::nat {

namespace {

class MappingAdapter final : public connections::NATMapping {
 public:
  explicit MappingAdapter(std::shared_ptr<Mapping> mapping) : mapping_(std::move(mapping)) {}

  void OnChanged(std::function<void()> subscriber) override {
    // The changed addresses are dropped here, so a subscriber that needs them reads
    // ExternalAddresses again.
    mapping_->OnChanged([subscriber = std::move(subscriber)](
                            Mapping&, const std::vector<Address>&,
                            const std::vector<Address>&) { subscriber(); });
  }
  std::vector<connections::NATAddress> ExternalAddresses() const override {
    std::vector<connections::NATAddress> out;
    for (const Address& a : mapping_->ExternalAddresses()) out.push_back({a.ip, a.port});
    return out;
  }
  const std::shared_ptr<Mapping>& mapping() const { return mapping_; }

 private:
  const std::shared_ptr<Mapping> mapping_;
};

class ServiceAdapter final : public connections::NATService {
 public:
  explicit ServiceAdapter(std::shared_ptr<nat::Service> service) : service_(std::move(service)) {}

  void Serve() override { service_->Serve(); }
  void Stop() override { service_->Stop(); }
  std::string String() const override { return service_->String(); }

  std::shared_ptr<connections::NATMapping> NewMapping(const std::string& protocol,
                                                      const dialer::IP& ip, int port) override {
    return std::make_shared<MappingAdapter>(service_->NewMapping(protocol, ip, port));
  }
  void RemoveMapping(const std::shared_ptr<connections::NATMapping>& mapping) override {
    // A null pointer or another implementation of NATMapping fails the cast and is ignored. The
    // service compares the inner Mapping, not the adapter around it.
    if (auto* m = dynamic_cast<const MappingAdapter*>(mapping.get())) {
      service_->RemoveMapping(m->mapping());
    }
  }

 private:
  const std::shared_ptr<nat::Service> service_;
};

}  // namespace

std::shared_ptr<connections::NATService> ForConnections(std::shared_ptr<Service> service) {
  return std::make_shared<ServiceAdapter>(std::move(service));
}

}  // namespace qm::nat
