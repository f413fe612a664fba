// Configuration texts read in one line for the package's tests; the shared helpers come from
// lib/testing.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/config.h"
#include "testing/files.h"
#include "testing/ids.h"
#include "testing/tempdir.h"

namespace qm::config::testing {

using qm::testing::ReadFile;
using qm::testing::TempDir;
using qm::testing::TestData;
// Forwards to the shared helper, so the package's tests can keep writing ID(1).
inline protocol::DeviceID ID(uint8_t b) { return qm::testing::Device(b); }

// Parses from memory. A failure is added to the test's results, and the default Configuration
// returned then lets the caller's later checks still run.
inline Configuration MustReadXML(const std::string& text, const protocol::DeviceID& own) {
  std::istringstream in(text);
  auto cfg = ReadXML(in, own);
  if (!cfg) ADD_FAILURE() << "ReadXML: " << cfg.error().message();
  return cfg ? *cfg : Configuration{};
}

// Fails in the same way as the XML helper: one recorded failure, then a default Configuration.
inline Configuration MustReadJSON(const std::string& text, const protocol::DeviceID& own) {
  std::istringstream in(text);
  auto cfg = ReadJSON(in, own);
  if (!cfg) ADD_FAILURE() << "ReadJSON: " << cfg.error().message();
  return cfg ? *cfg : Configuration{};
}

}  // namespace qm::config::testing
