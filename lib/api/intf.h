// What the GUI service needs of the configuration and of the folder model.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/wrapper.h"
#include "db/counts.h"
#include "db/structs.h"
#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "stats/stats.h"
#include "util/error.h"

namespace qm::api {

class ConfigIntf {
 public:
  virtual ~ConfigIntf() = default;
  virtual std::shared_ptr<const config::DeviceMap> Devices() const = 0;
  virtual std::shared_ptr<const config::FolderMap> Folders() const = 0;
  virtual config::GUIConfiguration GUI() const = 0;
  virtual std::vector<std::string> ListenAddresses() const = 0;
  virtual config::OptionsConfiguration Options() const = 0;
  virtual config::Configuration RawCopy() const = 0;
  virtual Error Replace(config::Configuration cfg) = 0;
  virtual bool RequiresRestart() const = 0;
  virtual Error Save() = 0;
  virtual void Subscribe(std::shared_ptr<config::Committer> c) = 0;
};

// The configuration wrapper seen through ConfigIntf.
class WrapperConfig final : public ConfigIntf {
 public:
  explicit WrapperConfig(config::Wrapper& w) : w_(w) {}
  std::shared_ptr<const config::DeviceMap> Devices() const override { return w_.Devices(); }
  std::shared_ptr<const config::FolderMap> Folders() const override { return w_.Folders(); }
  config::GUIConfiguration GUI() const override { return w_.GUI(); }
  std::vector<std::string> ListenAddresses() const override { return w_.ListenAddresses(); }
  config::OptionsConfiguration Options() const override { return w_.Options(); }
  config::Configuration RawCopy() const override { return w_.RawCopy(); }
  Error Replace(config::Configuration cfg) override { return w_.Replace(std::move(cfg)); }
  bool RequiresRestart() const override { return w_.RequiresRestart(); }
  Error Save() override { return w_.Save(); }
  void Subscribe(std::shared_ptr<config::Committer> c) override { w_.Subscribe(std::move(c)); }

 private:
  config::Wrapper& w_;
};

// A configuration held in memory, for tests and tools: Replace installs it, nothing is saved
// and no subscriber is told.
class MemoryConfig final : public ConfigIntf {
 public:
  explicit MemoryConfig(config::Configuration c = {}) : cfg_(std::move(c)) {}
  std::shared_ptr<const config::DeviceMap> Devices() const override { return std::make_shared<config::DeviceMap>(); }
  std::shared_ptr<const config::FolderMap> Folders() const override { return std::make_shared<config::FolderMap>(); }
  config::GUIConfiguration GUI() const override {
    std::lock_guard g(mu_);
    return cfg_.GUI;
  }
  std::vector<std::string> ListenAddresses() const override { return {}; }
  config::OptionsConfiguration Options() const override {
    std::lock_guard g(mu_);
    return cfg_.Options;
  }
  config::Configuration RawCopy() const override {
    std::lock_guard g(mu_);
    return cfg_;
  }
  Error Replace(config::Configuration c) override {
    std::lock_guard g(mu_);
    cfg_ = std::move(c);
    return {};
  }
  bool RequiresRestart() const override { return false; }
  Error Save() override { return {}; }
  void Subscribe(std::shared_ptr<config::Committer>) override {}

 private:
  mutable std::mutex mu_;
  config::Configuration cfg_;
};

// How far a device has come with a folder.
struct FolderCompletion {
  double CompletionPct = 0;  // percent
  int64_t NeedBytes = 0;
  int64_t GlobalBytes = 0;
  int64_t NeedDeletes = 0;
};

// A device that can supply a file's block.
struct FileAvailability {
  protocol::DeviceID ID{};     // JSON "id", the device ID's text form
  bool FromTemporary = false;  // JSON "fromTemporary"
};

// One page of the files the local device needs: being pulled now, queued, and the rest.
struct NeedPage {
  std::vector<db::FileInfoTruncated> progress;
  std::vector<db::FileInfoTruncated> queued;
  std::vector<db::FileInfoTruncated> rest;
  int64_t total = 0;  // needed files in all
};

// A folder's runner state; empty state and a zero changed for a folder without runner.
struct FolderState {
  std::string state;  // "idle", "scanning", "syncing", "error"
  std::chrono::system_clock::time_point changed{};  // the zero time_point: never changed
  Error err;
};

// The lines of a folder's ignore file and the patterns its matcher expanded them to; both
// empty when the folder has no ignore file.
struct IgnoreLists {
  std::vector<std::string> lines;
  std::vector<std::string> patterns;
};

// The folder model as the REST API and the folder-summary service reach it. Folder IDs and
// file names are the platform's form. A folder the model does not hold gives zero values,
// except where an error is stated.
class ModelIntf {
 public:
  virtual ~ModelIntf() = default;

  // Connected holders of the file's global version first, then devices that announced the
  // block in a temporary file.
  virtual std::vector<FileAvailability> Availability(const std::string& folder,
                                                     const std::string& file,
                                                     const protocol::Vector& version,
                                                     const protocol::BlockInfo& block) = 0;
  // Moves the file to the head of the folder's pull queue; nothing when it is not queued.
  virtual void BringToFront(const std::string& folder, const std::string& file) = 0;
  // The queries that walk the index answer the walk's error (a damaged store), never a count.
  virtual Result<FolderCompletion> Completion(const protocol::DeviceID& device,
                                              const std::string& folder) = 0;
  virtual bool ConnectedTo(const protocol::DeviceID& device) = 0;
  // {"connections": {device ID: info}, "total": info}, each info's members in field order.
  virtual nlohmann::ordered_json ConnectionStats() = 0;
  virtual std::optional<protocol::FileInfo> CurrentFolderFile(const std::string& folder,
                                                              const std::string& file) = 0;
  virtual std::optional<protocol::FileInfo> CurrentGlobalFile(const std::string& folder,
                                                              const std::string& file) = 0;
  // The local device's highest sequence of the folder, and whether it was found.
  virtual std::pair<int64_t, bool> CurrentSequence(const std::string& folder) = 0;
  // Moves the folder's next periodic scan to next from now.
  virtual void DelayScan(const std::string& folder, std::chrono::nanoseconds next) = 0;
  // By device ID text, every configured device.
  virtual std::map<std::string, stats::DeviceStatistics> DeviceStatistics() = 0;
  // By folder ID, every configured folder.
  virtual std::map<std::string, stats::FolderStatistics> FolderStatistics() = 0;
  // "Folder %s does not exist", "Folder %s stopped", or the ignore file's read error.
  virtual Result<IgnoreLists> GetIgnores(const std::string& folder) = 0;
  // Nested objects by path element below prefix (keys in byte order): a directory is an
  // object, a file (unless dirsOnly) [modification time, size]. levels < 0: no limit.
  // nullopt for a folder the model does not hold.
  virtual Result<std::optional<nlohmann::json>> GlobalDirectoryTree(const std::string& folder,
                                                                    const std::string& prefix,
                                                                    int levels, bool dirsOnly) = 0;
  virtual db::Counts GlobalSize(const std::string& folder) = 0;
  virtual db::Counts LocalSize(const std::string& folder) = 0;
  // page counts from 1; perPage is at least 1.
  virtual Result<NeedPage> NeedFolderFiles(const std::string& folder, int page, int perPage) = 0;
  virtual db::Counts NeedSize(const std::string& folder) = 0;
  // Makes the local versions of a send-only folder win; returns when done.
  virtual void Override(const std::string& folder) = 0;
  virtual void PauseDevice(const protocol::DeviceID& device) = 0;
  // The sum of the other devices' sequences of the folder, and whether it was found.
  virtual std::pair<int64_t, bool> RemoteSequence(const std::string& folder) = 0;
  virtual void ResetFolder(const std::string& folder) = 0;
  virtual void ResumeDevice(const protocol::DeviceID& device) = 0;
  // Scans and waits for the scan; "no such folder" when the folder has no runner.
  virtual Error ScanFolder(const std::string& folder) = 0;
  // An empty subs list scans the whole folder.
  virtual Error ScanFolderSubdirs(const std::string& folder,
                                  const std::vector<std::string>& subs) = 0;
  // Scans every folder at once and waits; the folders that failed.
  virtual std::map<std::string, Error> ScanFolders() = 0;
  // Writes the ignore file and rescans; "Folder %s does not exist" or the write error.
  virtual Error SetIgnores(const std::string& folder, const std::vector<std::string>& lines) = 0;
  virtual FolderState State(const std::string& folder) = 0;
};

}  // namespace qm::api
