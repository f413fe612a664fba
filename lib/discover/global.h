// The global discovery client: announces this device's external addresses to one discovery
// server over HTTPS (proving the device's identity with its certificate) and asks the server
// for the addresses of other devices.
//
// Server URL options (the query of the URL): "id" pins the server's certificate to that device
// ID (checked during the TLS handshake, before anything is sent; implies "insecure", which
// turns off the usual certificate verification), "noannounce" makes the client look up only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "discover/discover.h"
#include "events/events.h"
#include "tlsutil/cert.h"

namespace qm::discover {

inline constexpr auto kGlobalRequestTimeout = std::chrono::seconds(5);
inline constexpr auto kReannounceInterval = std::chrono::minutes(30);
inline constexpr auto kAnnounceErrorRetryInterval = std::chrono::minutes(5);
inline constexpr auto kListenAddressesChangedDelay = std::chrono::seconds(2);
inline constexpr size_t kMaxLookupBody = 1 << 20;

struct GlobalOptions {
  Clock* clock = nullptr;            // SystemClock(): the announce timers
  events::Logger* events = nullptr;  // events::Default()
  // A file of trusted CA certificates for servers whose certificate is verified; empty for the
  // system's store.
  std::string ca_file;
  std::chrono::milliseconds timeout = kGlobalRequestTimeout;  // per request, all included
};

// The options of a server URL.
struct serverOptions {
  bool insecure = false;
  bool noAnnounce = false;
  std::string id;
};
// The options and the URL without its query.
Result<std::pair<std::string, serverOptions>> parseOptions(std::string_view server);

// cert is the device certificate with its key; lister may be null (nothing to announce).
Result<std::shared_ptr<FinderService>> NewGlobal(const std::string& server,
                                                 const tlsutil::Certificate& cert,
                                                 std::shared_ptr<AddressLister> lister,
                                                 GlobalOptions options = {});

}  // namespace qm::discover
