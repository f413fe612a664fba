// Listen and device addresses as URLs ("tcp://0.0.0.0:22000", "relay://192.0.2.1:22067/?id=...")
// are the program's one URL type, util::URL, with its object form for event payloads.
#pragma once

#include <nlohmann/json.hpp>

#include "util/url.h"

namespace qm::connections {

using util::ParseURL;
using util::URL;

}  // namespace qm::connections
