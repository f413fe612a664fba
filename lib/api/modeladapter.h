// The folder model seen through ModelIntf.
//
//   auto model = model::NewModel(cfg, myID, ...);
//   auto intf = std::make_shared<api::ModelAdapter>(model);
#pragma once

#include <memory>

#include "api/intf.h"

namespace qm::model {
// A declaration is enough for the shared_ptr below, so code that includes this header does not
// pull in the model's headers.
class Model;
}

namespace qm::api {

// Holds nothing but the pointer to the model and caches no results, so each call asks the model
// afresh. A new method in ModelIntf has to be overridden here too, or the class becomes abstract
// and can't be created.
class ModelAdapter final : public ModelIntf {
 public:
  // Shares ownership, so the model lives at least as long as the adapter. m must not be null.
  explicit ModelAdapter(std::shared_ptr<model::Model> m);

  std::vector<FileAvailability> Availability(const std::string& folder, const std::string& file,
                                             const protocol::Vector& version,
                                             const protocol::BlockInfo& block) override;
  void BringToFront(const std::string& folder, const std::string& file) override;
  Result<FolderCompletion> Completion(const protocol::DeviceID& device,
                                      const std::string& folder) override;
  bool ConnectedTo(const protocol::DeviceID& device) override;
  // Returns ordered_json because the order of the members is part of the result.
  nlohmann::ordered_json ConnectionStats() override;
  std::optional<protocol::FileInfo> CurrentFolderFile(const std::string& folder,
                                                      const std::string& file) override;
  std::optional<protocol::FileInfo> CurrentGlobalFile(const std::string& folder,
                                                      const std::string& file) override;
  std::pair<int64_t, bool> CurrentSequence(const std::string& folder) override;
  void DelayScan(const std::string& folder, std::chrono::nanoseconds next) override;
  std::map<std::string, stats::DeviceStatistics> DeviceStatistics() override;
  std::map<std::string, stats::FolderStatistics> FolderStatistics() override;
  Result<IgnoreLists> GetIgnores(const std::string& folder) override;
  // Returns plain json, whose objects sort their keys, unlike the ordered tree the model builds.
  Result<std::optional<nlohmann::json>> GlobalDirectoryTree(const std::string& folder,
                                                            const std::string& prefix, int levels,
                                                            bool dirsOnly) override;
  db::Counts GlobalSize(const std::string& folder) override;
  db::Counts LocalSize(const std::string& folder) override;
  Result<NeedPage> NeedFolderFiles(const std::string& folder, int page, int perPage) override;
  db::Counts NeedSize(const std::string& folder) override;
  void Override(const std::string& folder) override;
  void PauseDevice(const protocol::DeviceID& device) override;
  std::pair<int64_t, bool> RemoteSequence(const std::string& folder) override;
  void ResetFolder(const std::string& folder) override;
  void ResumeDevice(const protocol::DeviceID& device) override;
  Error ScanFolder(const std::string& folder) override;
  Error ScanFolderSubdirs(const std::string& folder, const std::vector<std::string>& subs) override;
  std::map<std::string, Error> ScanFolders() override;
  Error SetIgnores(const std::string& folder, const std::vector<std::string>& lines) override;
  FolderState State(const std::string& folder) override;

 private:
  // Set once in the constructor and not replaced by any method. The adapter adds no lock of its
  // own, so concurrent calls reach the model concurrently.
  std::shared_ptr<model::Model> m_;
};

}  // namespace qm::api
