// What a TCP listener needs of the port-mapping service: a mapping of its listen address whose
// external addresses it reports as WAN addresses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialer/addr.h"
#include "util/supervisor.h"

namespace qm::connections {

struct NATAddress {
  dialer::IP ip;  // empty when the gateway did not say
  int port = 0;
  // "203.0.113.5:40001"; an absent IP prints as 0.0.0.0.
  std::string String() const;
};

class NATMapping {
 public:
  virtual ~NATMapping() = default;
  // Called, with no lock of the mapping held, whenever the external addresses change.
  virtual void OnChanged(std::function<void()> subscriber) = 0;
  virtual std::vector<NATAddress> ExternalAddresses() const = 0;
};

class NATService : public qm::Service {
 public:
  virtual std::shared_ptr<NATMapping> NewMapping(const std::string& protocol, const dialer::IP& ip,
                                                 int port) = 0;
  // Forgets the mapping (its subscribers hear that its addresses are gone); unknown ones are
  // ignored.
  virtual void RemoveMapping(const std::shared_ptr<NATMapping>& mapping) = 0;
};

// A port-mapping service that finds no gateway: its mappings never get external addresses.
std::shared_ptr<NATService> NewStubNATService();

}  // namespace qm::connections
