// The persistent device and folder statistics of the REST API ("/rest/stats/...").
#pragma once

#include <memory>

#include "api/intf.h"

namespace qm::api {

class Service;

// GET device: {device ID: {"lastSeen"}}; GET folder: {folder ID: {"lastFile": {"at",
// "filename", "deleted"}, "lastScan"}}.
void RegisterStatsRoutes(Service& svc, std::shared_ptr<ModelIntf> model);

}  // namespace qm::api
