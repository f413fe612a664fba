// Anonymous usage reports: the report itself, the daily sender and the configuration
// subscriber that runs the sender while the user has accepted reporting.
//
//   auto ur = newUsageReportingManager(cfg, [m](const std::string& f) { return m->GlobalSize(f); });
//   ...                                  // reports flow while urAccepted >= usageReportVersion
//   nlohmann::json shown = reportData(*cfg, globalSize);   // what the GUI shows before consent
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "config/wrapper.h"
#include "db/counts.h"
#include "sync/sync.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/supervisor.h"

namespace qm::cmd {

// The version of the report's contents; reporting runs while urAccepted is at least this.
inline constexpr int usageReportVersion = 2;

// The folder model's global size of a folder.
using GlobalSizeFunc = std::function<db::Counts(const std::string& folder)>;

// The report: counts and settings of this installation, keys sorted at every level. Callers
// that arrive while another one measures the hashing speed share that measurement instead of
// running their own, so the report costs one measurement however many ask at once.
nlohmann::json reportData(const config::Wrapper& cfg, const GlobalSizeFunc& globalSize);

// The report as it is posted: one line of JSON and "\n", with <, > and & (and the two line
// separators U+2028 and U+2029) written as \u escapes.
std::string encodeReport(const nlohmann::json& report);

// The best of runs measurements of SHA-256 speed, in MiB/s cut to two decimals.
double cpuBench(int runs, std::chrono::nanoseconds duration);
double cpuBenchOnce(std::chrono::nanoseconds duration);
// Total physical memory of the machine in bytes.
Result<int64_t> memorySize();
// Memory the heap holds from the operating system, in bytes.
uint64_t heapMemoryBytes();

struct UsageReportSettings {
  Clock* clock = &SystemClock();
  // Trusted certificates for the endpoint instead of the system's (for tests).
  std::string ca_file;
  std::chrono::seconds timeout{30};
  std::chrono::hours interval{24};
};

// Posts a report after urInitialDelayS and then once per interval, until stopped.
class usageReportingService final : public Service {
 public:
  usageReportingService(std::weak_ptr<config::Wrapper> cfg, GlobalSizeFunc globalSize,
                        UsageReportSettings settings);
  void Serve() override;
  // A Stop that comes before Serve has begun makes that Serve return at once.
  void Stop() override;
  std::string String() const override { return "usageReportingService"; }

  // Builds and posts one report; any HTTP answer counts as delivered.
  Error sendUsageReport();

 private:
  const std::weak_ptr<config::Wrapper> cfg_;
  const GlobalSizeFunc globalSize_;
  const UsageReportSettings settings_;
  const std::unique_ptr<sync::Mutex> mu_;
  Chan<std::monostate> stop_ GUARDED_BY(*mu_);
  bool stopClosed_ GUARDED_BY(*mu_) = false;
  bool stopPending_ GUARDED_BY(*mu_) = false;
  // Set while a stop is asked for, so a report being posted is abandoned at once.
  std::atomic<bool> stopping_{false};
  bool insecureWarned_ = false;  // touched by the serving thread only
};

// Runs the supervisor "usageReporting" with one usageReportingService while urAccepted is at
// least usageReportVersion.
class usageReportingManager final : public config::Committer {
 public:
  usageReportingManager(std::weak_ptr<config::Wrapper> cfg, GlobalSizeFunc globalSize,
                        UsageReportSettings settings);
  ~usageReportingManager() override;

  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override;
  std::string String() const override;
  Error VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return {};
  }

  bool Running() const;

 private:
  const std::weak_ptr<config::Wrapper> cfg_;
  const GlobalSizeFunc globalSize_;
  const UsageReportSettings settings_;
  // One step tests and changes sup_, so concurrent commits never make two supervisors.
  const std::unique_ptr<sync::Mutex> mu_;
  std::unique_ptr<Supervisor> sup_ GUARDED_BY(*mu_);
};

// Makes the manager, applies the current configuration to it once (reporting starts at once
// when it is accepted already) and subscribes it to cfg.
std::shared_ptr<usageReportingManager> newUsageReportingManager(
    const std::shared_ptr<config::Wrapper>& cfg, GlobalSizeFunc globalSize,
    UsageReportSettings settings = {});

}  // namespace qm::cmd
