/*
 * Connects the upgrade library to this process in two ways. A one-shot command gets an environment
 * of callbacks that load the configuration and take the index database, and its result becomes the
 * exit status. A daemon run gets a task object whose thread runs autoUpgrade and reports through
 * sendStop until the destructor ends it.
 */
#include "upgrade_cmds.h"

#include "db/instance.h"
#include "events/events.h"
#include "upgrade/commands.h"
#include "upgrade/upgrade.h"
#include "util/clock.h"

namespace qm::cmd {

namespace {

upgrade::CommandEnv commandEnv() {
  upgrade::CommandEnv env;
  env.upgrader = &upgrade::Default();
  env.version = Version;
  // A configuration that does not load is replaced by the defaults.
  env.load_config = [] { return loadConfig().cfg->RawCopy(); };
  env.lock_database = [] {
    // Held until the process ends: while it is open no daemon can start here.
    static std::shared_ptr<db::Instance> held;
    // A repeated call succeeds without a second open, as this process already holds the database.
    if (held) return true;
    auto opened = db::Open(locations["database"]);
    if (!opened) return false;
    held = *opened;
    return true;
  };
  env.https_cert_file = locations["httpsCertFile"];
  return env;
}

}  // namespace

bool upgradeRequested(const RuntimeOptions& options) {
  return !options.upgradeTo.empty() || options.doUpgradeCheck || options.doUpgrade;
}

int runUpgradeCommand(const RuntimeOptions& options) {
  // QMNOUPGRADE switches off upgrades of every kind, as the REST API's upgrade honours it.
  if (noUpgrade) {
    l.Fatalln("Upgrade:", upgrade::ErrUpgradeUnsupported);
  }
  upgrade::CommandEnv env = commandEnv();
  if (!options.upgradeTo.empty()) return upgrade::UpgradeToCommand(env, options.upgradeTo);
  if (options.doUpgradeCheck) return upgrade::UpgradeCheckCommand(env);
  return upgrade::UpgradeCommand(env);
}

AutoUpgradeTask::AutoUpgradeTask(std::shared_ptr<config::Wrapper> cfg) {
  env_.upgrader = &upgrade::Default();
  env_.version = Version;
  // Asks the wrapper on each call; the snapshot in startAutoUpgrade only decides whether the task
  // starts.
  env_.options = [cfg = std::move(cfg)] { return cfg->Options(); };
  env_.bus = &events::Default();
  env_.clock = &SystemClock();
  env_.stop = [](int code) { sendStop(code); };
  env_.cancel = cancel_.get_token();
  // Started last, because the new thread uses env_ by reference and its fields must be set by
  // then.
  thread_ = std::thread([this] { upgrade::autoUpgrade(env_); });
}

AutoUpgradeTask::~AutoUpgradeTask() {
  // Both signals go out before the join, which would otherwise wait for a task not yet told to
  // end.
  cancel_.request_stop();
  env_.done.Close();
  thread_.join();
}

std::unique_ptr<AutoUpgradeTask> startAutoUpgrade(std::shared_ptr<config::Wrapper> cfg,
                                                  const config::OptionsConfiguration& snapshot) {
  // Tested first, so an interval of 0 returns null without the log line even when QMNOUPGRADE is
  // set.
  if (snapshot.AutoUpgradeIntervalH <= 0) return nullptr;
  if (noUpgrade) {
    l.Infoln("No automatic upgrades; QMNOUPGRADE environment variable defined.");
    return nullptr;
  }
  return std::make_unique<AutoUpgradeTask>(std::move(cfg));
}

}  // namespace qm::cmd
