// Shared state and helpers of the quillmere executable: the run's options, the version values,
// the locations of the files kept in the configuration directory and the configuration
// bootstrap.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/wrapper.h"
#include "logger/logger.h"
#include "protocol/deviceid.h"
#include "util/chan.h"
#include "util/error.h"

namespace qm::cmd {

// The options of one run.
struct RuntimeOptions {
  std::string confDir;
  bool reset = false;
  bool showVersion = false;
  bool showPaths = false;
  bool doUpgrade = false;
  bool doUpgradeCheck = false;
  std::string upgradeTo;
  bool noBrowser = false;
  bool browserOnly = false;
  bool hideConsole = false;
  std::string logFile;
  bool auditEnabled = false;
  bool verbose = false;
  bool paused = false;
  std::string guiAddress;
  std::string guiAPIKey;
  std::string generateDir;
  bool noRestart = false;
  std::string profiler;
  std::string assetDir;
  bool cpuProfile = false;
  bool qmRestarting = false;
  int logFlags = 2;
};

RuntimeOptions defaultRuntimeOptions();
// Parses argv in the manner of Go's flag package. A bad option or -h/-help prints the usage
// text and ends the process with status 2.
RuntimeOptions parseCommandLineOptions(int argc, char** argv);
// The whole usage text as printed for the given defaults.
std::string usageText(const RuntimeOptions& defaults);
// One line per registered logging facility, sorted by name.
std::string debugFacilities();

// Build values and the ones derived from them.
extern std::string Version, Codename, BuildStamp, BuildUser, BuildHost;
extern bool IsRelease, IsBeta;
extern int64_t BuildDate;
extern std::string LongVersion;
// Runs the version checks and derives the values above; a bad version is fatal.
void initVersions();
// The pieces of the check, for tests of the patterns.
bool versionAllowed(const std::string& version);
bool versionIsRelease(const std::string& version);

// Process-wide values.
extern logger::Logger l;
extern protocol::DeviceID myID;
extern bool noDefaultFolder;
extern bool noUpgrade;
// The stop channel: one exit code, taken once by the daemon's main thread.
extern Chan<int> stop;
// Send a code on stop and return once the main thread has taken it, or at once when it has
// already taken one. restart logs "Restarting" and sends 3, shutdown "Shutting down" and 0.
void sendStop(int code);
void restart();
void shutdown();

// Locations.
extern std::map<std::string, std::string> baseDirs;
extern std::map<std::string, std::string> locations;
// Sets the two base directories from the environment; a missing home is fatal.
void initBaseDirs();
Error expandLocations();
std::string timestampedLoc(const std::string& key);

// Configuration bootstrap.
struct LoadedConfig {
  std::shared_ptr<config::Wrapper> cfg;
  Error err;
};
LoadedConfig loadConfig();
std::shared_ptr<config::Wrapper> loadOrCreateConfig();
Error archiveAndSaveConfig(config::Wrapper& cfg, int oldVersion);
Error copyFile(const std::string& src, const std::string& dst);
config::Configuration defaultConfig(const std::string& deviceName);
Result<int> getFreePort(const std::string& host, const std::vector<int>& ports);
void ensureDir(const std::string& dir, unsigned mode);
void cleanConfigDirectory();
std::string hostName();

// One-shot commands.
void showPaths();
void openGUI();
Error openURL(const std::string& url);
void generate(const std::string& dir);
Error resetDB();

// An error naming two configured devices whose short IDs are equal; none when all differ.
Error checkShortIDs(const config::Wrapper& cfg);

// The daemon; never returns.
[[noreturn]] void quillmereMain(const RuntimeOptions& options);

}  // namespace qm::cmd
