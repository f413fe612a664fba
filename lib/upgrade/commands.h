// The command-line upgrades: -upgrade-to, -upgrade-check and -upgrade. Each returns the exit
// status the process ends with (0 done, 2 nothing to do, 4 a running instance is upgrading,
// 1 fatal, after logging "Upgrade:" and the error); the entry point exits with it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "config/config.h"
#include "upgrade/upgrade.h"

namespace qm::upgrade {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitNoUpgrade = 2;
inline constexpr int kExitUpgrading = 4;

struct CommandEnv {
  Upgrader* upgrader = nullptr;  // Default() in the program
  std::string version;           // the running build's Version
  // The configuration as loadConfig gives it (defaults when it cannot be loaded).
  std::function<config::Configuration()> load_config;
  // Opens the index database and keeps it open until the process ends; false when another
  // process holds it.
  std::function<bool()> lock_database;
  // The GUI certificate file of this configuration directory ("https-cert.pem").
  std::string https_cert_file;
  std::chrono::seconds rest_timeout{60};
  // Takes a command's failure before it returns 1; empty: the failure is logged at fatal
  // level ("Upgrade:" and the error), which ends the process with status 1.
  std::function<void(const Error&)> fatal;
};

int UpgradeToCommand(const CommandEnv& env, std::string_view url);
int UpgradeCheckCommand(const CommandEnv& env);
int UpgradeCommand(const CommandEnv& env);

// Asks the running instance behind gui to upgrade itself: true when it answers that it is
// restarting, false when it has no upgrade to make; an error otherwise (a refusal's text is
// its response body). No proxy is used; over https only the certificate in cert_file is
// accepted.
Result<bool> upgradeViaRest(const config::GUIConfiguration& gui, const std::string& cert_file,
                            std::chrono::seconds timeout);

}  // namespace qm::upgrade
