// The connect loop: dials the devices that are not connected at the best priority.
#include <climits>

#include "connections/internal/internal.h"
#include "util/format.h"
#include "util/utils.h"

namespace qm::connections {

using internal::l;

namespace {

using namespace std::chrono_literals;

// How long an address is left alone when a pass reaches it but gives up before dialing, as with a
// bad URL or an unknown scheme.
constexpr auto kGiveUpDelay = 60s;
// However the schedule falls, a pass never follows the previous one sooner than this: a redial
// frequency of zero would otherwise spin.
constexpr auto kMinSleep = 1s;

// A point of the monotonic clock in wall-clock terms, for log lines.
std::string TimeText(Clock& clock, Clock::TimePoint t) {
  // Only the distance from the clock's present is carried over: a t that is 30 seconds ahead
  // becomes the system time plus 30 seconds, whatever the clock's own epoch.
  auto wall = std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(t - clock.Now());
  return FormatRFC3339Nano(wall);
}

}  // namespace

// Runs passes over the configured devices until stop, sleeping between them. Dials happen one
// after another on the calling thread, so a slow one delays the devices after it.
void Service::connect(const Stopper& stop) {
  internal::Schedule next_dial;
  // While ramp_up is below the last computed sleep, the schedule is ignored and the waits double.
  // With addresses due 60 seconds apart, passes start at 0, 1, 3, 7, 15, 31 and 63 seconds; by the
  // last, ramp_up is 64 and the schedule rules.
  Clock::Duration ramp_up = 1s;
  Clock::Duration sleep = Clock::Duration::zero();

  while (!stop.src.stop_requested()) {
    config::Configuration cfg = cfg_->RawCopy();
    int best_priority = INT_MAX;
    // A lower number is a better priority. The best one is worked out anew in each pass because
    // the configuration may have changed.
    for (const auto& [scheme, factory] : dialers_) {
      if (factory && factory->Enabled(cfg))
        best_priority = std::min(best_priority, factory->Priority());
    }
    l().Debugln("Reconnect loop");
    const Clock::TimePoint now = clock_.Now();
    std::vector<std::string> seen;

    for (const config::DeviceConfiguration& device : cfg.Devices) {
      if (stop.src.stop_requested()) return;
      const DeviceID& id = device.DeviceID;
      if (id == my_id_ || model_->IsPaused(id)) continue;
      std::optional<int> current = currentPriority(id);
      // A device skipped here adds nothing to seen, so its addresses drop out of the schedule and
      // can be dialed in the first pass after its connection is lost.
      if (current && *current == best_priority) continue;

      l().Debugln("Reconnect loop for", id);
      std::vector<std::string> addrs;
      for (const std::string& a : device.Addresses) {
        if (a == "dynamic") {
          if (discoverer_) {
            if (auto found = discoverer_->Lookup(id)) {
              addrs.insert(addrs.end(), found->begin(), found->end());
            }
          }
        } else {
          addrs.push_back(a);
        }
      }
      // Recorded before dialing, so addresses left untried by the break below keep their scheduled
      // times.
      seen.insert(seen.end(), addrs.begin(), addrs.end());

      for (const std::string& addr : addrs) {
        if (auto it = next_dial.find(addr);
            it != next_dial.end() && ramp_up >= sleep && it->second > now) {
          l().Debugf("Not dialing %v as sleep is %v, next dial is at %s and current time is %s",
                     addr, sleep, TimeText(clock_, it->second), TimeText(clock_, now));
          continue;
        }
        // Set ahead of the checks, so each early continue below leaves the address with a delay;
        // an actual dial overwrites it with the dialer's own frequency.
        next_dial[addr] = now + kGiveUpDelay;

        auto url = ParseURL(addr);
        if (!url) {
          l().Infof("Dialer for %s: %v", addr, url.error());
          continue;
        }
        auto factory = getDialerFactory(cfg, *url);
        if (!factory) {
          if (factory.error() == errDisabled) {
            l().Debugln("Dialer for", *url, "is disabled");
          } else {
            l().Infof("Dialer for %v: %v", *url, factory.error());
          }
          continue;
        }
        const int prio = (*factory)->Priority();
        if (current && prio >= *current) {
          l().Debugf("Not dialing using %s as priority is less than current connection (%d >= %d)",
                     (*factory)->String(), prio, *current);
          continue;
        }

        std::shared_ptr<GenericDialer> d = (*factory)->New(cfg_, tls_cfg_, clock_);
        l().Debugln("dial", id, *url);
        next_dial[addr] = now + d->RedialFrequency();

        auto conn = d->Dial(id, *url, stop.src.get_token());
        if (!conn) {
          l().Debugln("dial failed", id, *url, conn.error());
          continue;
        }
        // Waits until admission takes it; a stop closes it instead.
        bool handed = false;
        // A second reference, taken before the move, so the connection can still be closed if stop
        // wins the Select.
        std::shared_ptr<tlsutil::Conn> tls = conn->Conn;
        Select({Send(conns_, std::move(*conn), [&] { handed = true; }), Recv(stop.ch)});
        if (!handed) {
          (void)tls->Close();
          return;
        }
        break;
      }
    }

    // An untried address may already be overdue, which makes sleep zero or negative; kMinSleep
    // then sets the wait.
    std::tie(next_dial, sleep) = internal::filterAndFindSleepDuration(next_dial, seen, now);
    Clock::Duration wait;
    if (ramp_up < sleep) {
      l().Debugln("initial rampup; sleep", ramp_up, "and update to", ramp_up * 2);
      wait = ramp_up;
      ramp_up *= 2;
    } else {
      l().Debugln("sleep until next dial", sleep);
      wait = sleep;
    }
    if (!internal::SleepUnlessStopped(clock_, std::max<Clock::Duration>(wait, kMinSleep),
                                      stop.ch)) {
      return;
    }
  }
}

}  // namespace qm::connections
