// The parts of the beacons' writers that decide what a send round did, apart from the sockets.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "beacon/beacon.h"

namespace qm::beacon::internal {

// A send that did not finish within its deadline: the socket counts as broken.
bool isTimeout(int errnum);
// Errors after which the next destination is still worth trying.
bool isTemporary(int errnum);

// One message sent to every broadcast destination. send returns 0 or an errno.
struct BroadcastRound {
  int sent = 0;
  // Set when the writer must record it and end its Serve (a time-out or a lasting error).
  Error fatal;
};
BroadcastRound broadcastRound(const std::vector<dialer::IP>& dests, int port,
                              const std::function<int(const dialer::IP&)>& send);

// One message sent on every interface.
struct MulticastRound {
  int sent = 0;
  Error last;  // the last send error, if any
};
MulticastRound multicastRound(const std::vector<NetInterface>& ifaces, const std::string& group,
                              const std::function<int(const NetInterface&)>& send);

}  // namespace qm::beacon::internal
