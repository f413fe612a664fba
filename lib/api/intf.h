// What the GUI service needs of the configuration and of the folder model.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/wrapper.h"
#include "protocol/deviceid.h"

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

// --- Folder model operations used by the system and debug endpoints (the model's control
// and query operations; the same names and shapes as the model's own).

// How far a device has come with a folder.
struct FolderCompletion {
  double CompletionPct = 0;  // percent
  int64_t NeedBytes = 0;
  int64_t GlobalBytes = 0;
  int64_t NeedDeletes = 0;
};

// The folder model as the REST handlers reach it.
class ModelIntf {
 public:
  virtual ~ModelIntf() = default;

  virtual FolderCompletion Completion(const protocol::DeviceID& device,
                                      const std::string& folder) = 0;
  virtual bool ConnectedTo(const protocol::DeviceID& device) = 0;
  // {"connections": {device ID: info}, "total": info}, each info's members in field order.
  virtual nlohmann::ordered_json ConnectionStats() = 0;
  virtual void PauseDevice(const protocol::DeviceID& device) = 0;
  virtual void ResetFolder(const std::string& folder) = 0;
  virtual void ResumeDevice(const protocol::DeviceID& device) = 0;
};

}  // namespace qm::api
