// The port-mapping service in the form the connection service's TCP listeners take it, so
// start-up can hand the real service to connections::ServiceOptions::nat:
//
//   options.nat = nat::ForConnections(nat::NewService(my_id, cfg));
#pragma once

#include <memory>

#include "connections/nat.h"
#include "nat/nat.h"

namespace qm::nat {

std::shared_ptr<connections::NATService> ForConnections(std::shared_ptr<Service> service);

}  // namespace qm::nat
