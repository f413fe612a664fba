// Pieces of the relay client shared by its files and tests; not for other packages.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "relay/client/client.h"

namespace qm::relay::client::internal {

const logger::Logger& l();

using Probe = std::function<std::pair<std::chrono::nanoseconds, qm::Error>(std::string_view)>;

// The candidates nearest first: by probed latency in 50 ms buckets (a failed probe counts as an
// hour), each bucket shuffled.
std::vector<std::string> relayAddressesOrder(const std::vector<std::string>& input,
                                             const Probe& probe);

// The relay URLs of a pool answer, in the pool's order; keys are matched in any letter case and
// only "relay" entries are kept.
Result<std::vector<std::string>> parsePoolAnswer(std::string_view body);

Result<std::shared_ptr<RelayClient>> newStaticClient(const util::URL& uri,
                                                     std::vector<tlsutil::Certificate> certs,
                                                     std::optional<Chan<SessionInvitation>> inv,
                                                     Clock::Duration timeout, Clock& clock);
Result<std::shared_ptr<RelayClient>> newDynamicClient(const util::URL& uri,
                                                      std::vector<tlsutil::Certificate> certs,
                                                      std::optional<Chan<SessionInvitation>> inv,
                                                      Clock::Duration timeout, Clock& clock,
                                                      Probe probe);

// The relay's address as 16 bytes (IPv4-mapped for IPv4) from a stream's "ip:port" text.
protocol::Bytes RemoteIP(const std::string& addr);

}  // namespace qm::relay::client::internal
