// The upgrade commands of the command line and the daemon's automatic upgrade, wired to this
// process: its executable, its configuration, its index database and its stop channel.
#pragma once

#include <memory>
#include <thread>

#include "quillmere.h"
#include "config/wrapper.h"
#include "upgrade/autoupgrade.h"

namespace qm::cmd {

// True when one of -upgrade-to, -upgrade-check and -upgrade was given.
bool upgradeRequested(const RuntimeOptions& options);
// Runs the first of them that was given and returns the exit status of the process.
int runUpgradeCommand(const RuntimeOptions& options);

// The automatic upgrade task of a daemon run, on a thread of its own. It sends 4 on the stop
// channel after an upgrade. Destroying it ends the task and waits for it.
class AutoUpgradeTask {
 public:
  explicit AutoUpgradeTask(std::shared_ptr<config::Wrapper> cfg);
  ~AutoUpgradeTask();
  AutoUpgradeTask(const AutoUpgradeTask&) = delete;
  AutoUpgradeTask& operator=(const AutoUpgradeTask&) = delete;

 private:
  std::stop_source cancel_;  // ends a request to the release server at shut-down
  upgrade::AutoUpgradeEnv env_;
  std::thread thread_;
};

// Step 30 of the start-up: the task when the interval is positive and upgrades are not
// switched off by QMNOUPGRADE (then only a line says so); null otherwise.
std::unique_ptr<AutoUpgradeTask> startAutoUpgrade(std::shared_ptr<config::Wrapper> cfg,
                                                  const config::OptionsConfiguration& snapshot);

}  // namespace qm::cmd
