// The daemon's automatic upgrade task: checks at once, then every autoUpgradeIntervalH hours
// and whenever a device with a newer version of this program connects; upgrades to a newer
// release of the same major version and then asks the daemon to exit with status 4.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "config/config.h"
#include "events/events.h"
#include "upgrade/upgrade.h"
#include "util/chan.h"
#include "util/clock.h"

namespace qm::upgrade {

struct AutoUpgradeEnv {
  Upgrader* upgrader = nullptr;  // Default() in the program
  std::string version;           // the running build's Version
  // The current options (wrapper.Options()), read at every check and re-arming.
  std::function<config::OptionsConfiguration()> options;
  events::Logger* bus = nullptr;  // events::Default() in the program
  Clock* clock = nullptr;         // SystemClock() in the program
  // Ends the daemon with the exit status (sends it on the stop channel).
  std::function<void(int)> stop;
  // Closed to end the task early (daemon shut-down).
  Chan<std::monostate> done;
  // Requested with done's close: cancels a request to the release server in flight.
  std::stop_token cancel;
  std::chrono::nanoseconds restart_delay = std::chrono::minutes(1);
};

// The task's body. Returns when upgrades are unsupported, the interval is set to 0 or below,
// done is closed, or after a successful upgrade has called stop(4).
void autoUpgrade(const AutoUpgradeEnv& env);

// True for a DeviceConnected event of a peer running a newer release of this program within
// the same major version.
bool NewerPeer(const events::Event& ev, std::string_view version);

}  // namespace qm::upgrade
