// The discovery side of start-up: the discovery cache and the finders it consults.
#pragma once

#include <memory>

#include "config/wrapper.h"
#include "connections/service.h"
#include "discover/discover.h"
#include "tlsutil/cert.h"
#include "util/supervisor.h"

namespace qm::cmd {

// The discovery cache, added to sup.
std::shared_ptr<discover::CachingMux> startDiscoveryCache(Supervisor& sup);

// The cache as the connection service's finder.
std::shared_ptr<connections::Finder> discoveryFinder(std::shared_ptr<discover::CachingMux> mux);

// Adds the global discovery clients (when global announcement is enabled) and the two local
// discovery clients (when local announcement is enabled), which announce the connection
// service's addresses.
void addDiscoveryFinders(discover::CachingMux& mux, const config::Wrapper& cfg,
                         const tlsutil::Certificate& cert, const protocol::DeviceID& myID,
                         const std::shared_ptr<connections::Service>& connSvc);

}  // namespace qm::cmd
