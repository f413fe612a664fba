// What the GUI service needs of the configuration and of the folder model.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/wrapper.h"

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

// The folder model as the REST handlers reach it; its operations arrive with those handlers.
class ModelIntf {
 public:
  virtual ~ModelIntf() = default;
};

}  // namespace qm::api
