/*
 * Registers two GET routes that report the model's device and folder statistics as JSON objects
 * keyed by id. The handlers query the model on each request and share ownership of it through
 * their captured pointer.
 */
#include "api/stats.h"

#include "api/params.h"
#include "api/service.h"

namespace qm::api {

void RegisterStatsRoutes(Service& svc, std::shared_ptr<ModelIntf> model) {
  svc.HandleGET("/rest/stats/device", [model](Request&, Response& w) {
    // Starting from an explicit object makes empty statistics come out as {} rather than null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [id, s] : model->DeviceStatistics()) {  // std::map: keys in byte order
      out[id] = {{"lastSeen", s.LastSeen.String()}};
    }
    SendRecordJSON(w, out);
  });

  svc.HandleGET("/rest/stats/folder", [model](Request&, Response& w) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [id, s] : model->FolderStatistics()) {
      // ordered_json keeps insertion order, so the fields appear as written here.
      nlohmann::ordered_json last{{"at", s.LastFile.At.String()},
                                  {"filename", s.LastFile.Filename},
                                  {"deleted", s.LastFile.Deleted}};
      out[id] = {{"lastFile", std::move(last)}, {"lastScan", s.LastScan.String()}};
    }
    SendRecordJSON(w, out);
  });
}

}  // namespace qm::api
