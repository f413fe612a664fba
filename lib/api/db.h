// The folder endpoints of the REST API ("/rest/db/...") and the JSON forms of file records
// and folder summaries they share with the folder-summary service.
//
//   api::RegisterDBRoutes(svc, model);   // before the service's first run
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/intf.h"

namespace qm::api {

class Service;

// A time as the REST API writes it: RFC 3339 with nanoseconds in local time; the zero
// time_point is the zero time, "0001-01-01T00:00:00Z".
std::string JSONTime(std::chrono::system_clock::time_point t);

// ["<short ID>:<value>", ...] in the vector's order.
nlohmann::json JSONVersionVector(const protocol::Vector& v);
// A full record: "name", "type", "size", "permissions" (octal, "0644"; "0" for none),
// "deleted", "invalid", "noPermissions", "modified" (local time), "sequence", "numBlocks",
// "version".
nlohmann::json JSONFileInfo(const protocol::FileInfo& f);
// A record without blocks: the same keys but "numBlocks" and "version".
nlohmann::json JSONDBFileInfo(const db::FileInfoTruncated& f);

// The summary of a folder's state and sizes; all zero (empty "state", zero "stateChanged")
// for a folder the model does not hold.
nlohmann::json FolderSummary(ModelIntf& model, const std::string& folder);

// GET status, completion, file, browse, need, ignores; POST prio, ignores, override, scan.
// Overrides run on threads owned by the registered handlers, joined when the service's
// routes are destroyed.
void RegisterDBRoutes(Service& svc, std::shared_ptr<ModelIntf> model);

}  // namespace qm::api
