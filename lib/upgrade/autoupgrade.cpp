/*
 * Runs a loop that waits on peer-connected events, a timer and the done channel, and turns the
 * first two into release checks. A successful upgrade leads to a restart wait on the same timer
 * and then to the stop callback. Failed requests and upgrades go back to waiting, since the timer
 * is set before the release server is asked.
 */
#include "upgrade/autoupgrade.h"

#include "upgrade/commands.h"
#include "upgrade/log.h"

namespace qm::upgrade {

bool NewerPeer(const events::Event& ev, std::string_view version) {
  const auto& d = ev.Data;
  if (!d.is_object()) return false;
  // A missing key or a value of another type reads as empty, so a malformed event is turned down
  // instead of throwing.
  auto text = [&](const char* key) -> std::string {
    auto it = d.find(key);
    return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("clientName") != "quillmere") return false;
  std::string remote = text("clientVersion");
  if (CompareVersions(remote, version) != Newer) return false;
  l().Infof(
      "Connected to device %s with a newer version (current %q < remote %q). Checking for "
      "upgrades.",
      text("id"), version, remote);
  return true;
}

void autoUpgrade(const AutoUpgradeEnv& env) {
  auto sub = env.bus->Subscribe(events::DeviceConnected);
  // The loop ends by break and by return; the destructor unsubscribes on both.
  struct Unsub {
    const AutoUpgradeEnv& env;
    std::shared_ptr<events::Subscription> sub;
    ~Unsub() { env.bus->Unsubscribe(sub); }
  } unsub{env, sub};

  Chan<std::monostate> timer(1);
  Clock::FuncId armed = 0;
  auto arm = [&](Clock::Duration d) {
    env.clock->Cancel(armed);
    // A tick the old timer already sent would pass for the new one: left in place, it could end
    // the restart wait at once.
    while (timer.TryRecv()) {
    }
    // With room for one tick, TrySend never blocks the clock's callback.
    armed = env.clock->AfterFunc(d, [timer] { timer.TrySend({}); });
  };
  arm(Clock::Duration::zero());

  for (;;) {
    bool check = false, quit = false;
    Select({
        Recv(sub->C(),
             [&](std::optional<events::Event> ev) {
               if (!ev) {
                 quit = true;
               } else {
                 check = NewerPeer(*ev, env.version);
               }
             }),
        Recv(timer, [&](auto) { check = true; }),
        Recv(env.done, [&](auto) { quit = true; }),
    });
    if (quit) break;
    if (!check) continue;

    // A device-triggered check re-arms the timer too, so the next periodic check counts from it.
    auto opts = env.options();
    if (opts.AutoUpgradeIntervalH <= 0) break;  // turned off while running: stop, don't spin
    arm(std::chrono::hours(opts.AutoUpgradeIntervalH));

    auto rel = env.upgrader->LatestRelease(opts.ReleasesURL, env.version, env.cancel);
    // Tested before the error, so a cancelled request ends the task without being logged as a
    // failure.
    if (env.cancel.stop_requested()) break;
    if (!rel) {
      if (rel.error().Is(ErrUpgradeUnsupported)) break;
      l().Infoln("Automatic upgrade:", rel.error());
      continue;
    }
    if (CompareVersions(rel->Tag, env.version) != Newer) continue;
    l().Infof("Automatic upgrade (current %q < latest %q)", env.version, rel->Tag);
    Error err = env.upgrader->To(*rel, env.cancel);
    if (env.cancel.stop_requested()) break;
    if (err) {
      l().Warnln("Automatic upgrade:", err);
      continue;
    }
    l().Warnf("Automatically upgraded to version %q. Restarting in 1 minute.", rel->Tag);
    arm(env.restart_delay);
    bool shut_down = false;
    Select({
        Recv(timer, [](auto) {}),
        Recv(env.done, [&](auto) { shut_down = true; }),
    });
    // Needed when done ended the wait and the timer is still pending.
    env.clock->Cancel(armed);
    if (!shut_down) env.stop(kExitUpgrading);  // the daemon ending otherwise keeps its code
    return;
  }
  env.clock->Cancel(armed);
}

}  // namespace qm::upgrade
