#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>

#include "config/logging.h"
#include "config/migrations.h"
#include "config/paths.h"
#include "config/textutil.h"
#include "osutil/osutil.h"
#include "rand/rand.h"
#include "util/format.h"
#include "util/panic.h"
#include "util/unique_fd.h"
#include "util/utils.h"

namespace qm::config {

const char* const kDefaultURURL = "https://data.quillmere.net/newdata";
const char* const kDefaultReleasesURL = "https://upgrades.quillmere.net/meta.json";

const std::vector<std::string> DefaultListenAddresses = {
    "tcp://0.0.0.0:22000",
    "dynamic+https://relays.quillmere.net/endpoint",
};

// The pinned IDs are the device IDs the servers' certificates must have; the n-th IPv4 server
// and the n-th IPv6 server are the same machine.
const std::vector<std::string> DefaultDiscoveryServersV4 = {
    "https://discovery-v4-1.quillmere.net/v2/"
    "?id=TUZ36TH-YDHFAWL-D5NVHXU-BJXMAEW-V7AKBJB-JYUXXKB-3RHBXX3-MNAUKAL",
    "https://discovery-v4-2.quillmere.net/v2/"
    "?id=H3KTAKV-NI2URHT-3TPRNRD-4AEMOBP-J4S2RYV-ZNHYWR4-EB6QWFP-CQN6PAC",
    "https://discovery-v4-3.quillmere.net/v2/"
    "?id=V4NS7RG-JTCLFHT-FG7PTOY-5PODEIS-NV22J65-RH7DAL7-KE22KF6-D6JRJQE",
};
const std::vector<std::string> DefaultDiscoveryServersV6 = {
    "https://discovery-v6-1.quillmere.net/v2/"
    "?id=TUZ36TH-YDHFAWL-D5NVHXU-BJXMAEW-V7AKBJB-JYUXXKB-3RHBXX3-MNAUKAL",
    "https://discovery-v6-2.quillmere.net/v2/"
    "?id=H3KTAKV-NI2URHT-3TPRNRD-4AEMOBP-J4S2RYV-ZNHYWR4-EB6QWFP-CQN6PAC",
    "https://discovery-v6-3.quillmere.net/v2/"
    "?id=V4NS7RG-JTCLFHT-FG7PTOY-5PODEIS-NV22J65-RH7DAL7-KE22KF6-D6JRJQE",
};
const std::vector<std::string> DefaultDiscoveryServers = [] {
  std::vector<std::string> all = DefaultDiscoveryServersV4;
  all.insert(all.end(), DefaultDiscoveryServersV6.begin(), DefaultDiscoveryServersV6.end());
  return all;
}();

const std::vector<Field<GUIConfiguration>>& GUIConfiguration::Fields() {
  using R = GUIConfiguration;
  static const std::vector<Field<R>> f = {
      {"Enabled", &R::Enabled, "true"},
      {"RawAddress", &R::RawAddress, "127.0.0.1:8384"},
      {"Theme", &R::Theme, DefaultTheme},
  };
  return f;
}

const std::vector<Field<OptionsConfiguration>>& OptionsConfiguration::Fields() {
  using R = OptionsConfiguration;
  static const std::vector<Field<R>> f = {
      {"ListenAddresses", &R::ListenAddresses, "default"},
      {"GlobalAnnServers", &R::GlobalAnnServers, "default"},
      {"GlobalAnnEnabled", &R::GlobalAnnEnabled, "true"},
      {"LocalAnnEnabled", &R::LocalAnnEnabled, "true"},
      {"LocalAnnPort", &R::LocalAnnPort, "21027"},
      {"LocalAnnMCAddr", &R::LocalAnnMCAddr, "[ff12::8384]:21027"},
      {"MaxSendKbps", &R::MaxSendKbps, "0"},
      {"MaxRecvKbps", &R::MaxRecvKbps, "0"},
      {"ReconnectIntervalS", &R::ReconnectIntervalS, "60"},
      {"RelaysEnabled", &R::RelaysEnabled, "true"},
      {"RelayReconnectIntervalM", &R::RelayReconnectIntervalM, "10"},
      {"StartBrowser", &R::StartBrowser, "true"},
      {"NATEnabled", &R::NATEnabled, "true"},
      {"NATLeaseM", &R::NATLeaseM, "60"},
      {"NATRenewalM", &R::NATRenewalM, "30"},
      {"NATTimeoutS", &R::NATTimeoutS, "10"},
      {"URAccepted", &R::URAccepted, "0"},
      {"URURL", &R::URURL, kDefaultURURL},
      {"URPostInsecurely", &R::URPostInsecurely, "false"},
      {"URInitialDelayS", &R::URInitialDelayS, "1800"},
      {"RestartOnWakeup", &R::RestartOnWakeup, "true"},
      {"AutoUpgradeIntervalH", &R::AutoUpgradeIntervalH, "12"},
      {"KeepTemporariesH", &R::KeepTemporariesH, "24"},
      {"CacheIgnoredFiles", &R::CacheIgnoredFiles, "false"},
      {"ProgressUpdateIntervalS", &R::ProgressUpdateIntervalS, "5"},
      {"SymlinksEnabled", &R::SymlinksEnabled, "true"},
      {"LimitBandwidthInLan", &R::LimitBandwidthInLan, "false"},
      {"MinHomeDiskFreePct", &R::MinHomeDiskFreePct, "1"},
      {"ReleasesURL", &R::ReleasesURL, kDefaultReleasesURL},
      {"OverwriteRemoteDevNames", &R::OverwriteRemoteDevNames, "false"},
      {"TempIndexMinBlocks", &R::TempIndexMinBlocks, "10"},
  };
  return f;
}

namespace detail {
Error DecodeXML(std::string_view data, Configuration& cfg);
Error DecodeJSON(std::string_view data, Configuration& cfg, bool& has_version);
}  // namespace detail

namespace {

// The record every reader starts from: the declared scalar defaults of GUI and options.
Configuration WithDefaults() {
  Configuration cfg;
  if (Error err = SetDefaults(cfg.Options)) Panicf("bug: options defaults: %v", err);
  if (Error err = SetDefaults(cfg.GUI)) Panicf("bug: GUI defaults: %v", err);
  return cfg;
}

Result<std::string> ReadAll(std::istream& in) {
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Unexpected(Error("reading configuration: read error"));
  return data;
}

}  // namespace

Configuration New(const protocol::DeviceID& own) {
  Configuration cfg = WithDefaults();
  cfg.Version = CurrentVersion;
  cfg.OriginalVersion = CurrentVersion;
  if (Error err = cfg.prepare(own)) Panic("bug: error in preparing new folder: " + err.message());
  return cfg;
}

Result<Configuration> ReadXML(std::istream& in, const protocol::DeviceID& own) {
  auto data = ReadAll(in);
  if (!data) return Unexpected(data.error());
  Configuration cfg = WithDefaults();
  if (Error err = detail::DecodeXML(*data, cfg)) return Unexpected(err);
  cfg.OriginalVersion = cfg.Version;
  if (Error err = cfg.prepare(own)) return Unexpected(err);
  return cfg;
}

Result<Configuration> ReadJSON(std::istream& in, const protocol::DeviceID& own) {
  auto data = ReadAll(in);
  if (!data) return Unexpected(data.error());
  Configuration cfg = WithDefaults();
  bool has_version = false;
  if (Error err = detail::DecodeJSON(*data, cfg, has_version)) return Unexpected(err);
  // A posted configuration without a version is one of ours, not an old file: running the
  // migrations on it would turn send-only folders into send-receive ones, among other damage.
  if (!has_version) cfg.Version = CurrentVersion;
  cfg.OriginalVersion = cfg.Version;
  if (Error err = cfg.prepare(own)) return Unexpected(err);
  return cfg;
}

// ---- folders --------------------------------------------------------------------------------

FolderConfiguration NewFolderConfiguration(std::string id, std::string path) {
  FolderConfiguration f;
  f.ID = std::move(id);
  f.RawPath = std::move(path);
  f.prepare();
  return f;
}

void FolderConfiguration::prepare() {
  if (!RawPath.empty()) RawPath = osutil::Clean(RawPath);
  cachedPath = detail::CleanedFolderPath(RawPath);
  RescanIntervalS = std::clamp(RescanIntervalS, 0, 31536000);
}

std::string FolderConfiguration::Path() const {
  if (RawPath.empty()) return {};
  if (cachedPath.empty()) {
    l().Infoln("bug: uncached path call (should only happen in tests)");
    return detail::CleanedFolderPath(RawPath);
  }
  return cachedPath;
}

bool FolderConfiguration::HasMarker() const {
  struct stat st;
  return ::stat(detail::JoinPath(Path(), kMarkerName).c_str(), &st) == 0;
}

Error FolderConfiguration::CreateMarker() const {
  if (HasMarker()) return {};
  const std::string dir = Path();
  const std::string marker = detail::JoinPath(dir, kMarkerName);
  util::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Error::PathError("open", marker, errno);
  fd.Reset();  // nothing was written, so a failing close loses nothing
  if (Error err = detail::SyncDir(dir)) l().Infof("fsync %q failed: %v", dir, err);
  // The leading dot hides the marker on this platform; there is no attribute to set.
  return {};
}

std::string FolderConfiguration::Description() const { return Sprintf("%q (%s)", Label, ID); }

std::vector<protocol::DeviceID> FolderConfiguration::DeviceIDs() const {
  std::vector<protocol::DeviceID> ids;
  ids.reserve(Devices.size());
  for (const auto& d : Devices) ids.push_back(d.DeviceID);
  return ids;
}

// ---- preparation and clean-up ---------------------------------------------------------------

namespace {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Drops, in place, every entry for which drop() is true, by moving the last live entry into
// its place and examining that entry next. The first live entry of each ID at the time it is
// examined survives, which is why the later of two duplicates can be the one kept.
template <typename T, typename Drop>
void RemoveInPlace(std::vector<T>& list, Drop drop) {
  size_t count = list.size();
  size_t i = 0;
  while (i < count) {
    if (drop(list[i])) {
      if (i != count - 1) list[i] = std::move(list[count - 1]);
      count--;
      continue;
    }
    i++;
  }
  list.resize(count);
}

template <typename T>
void RemoveRepeated(std::vector<T>& list) {
  std::set<protocol::DeviceID> seen;
  RemoveInPlace(list, [&](const T& e) { return !seen.insert(e.DeviceID).second; });
}

template <typename T>
void SortByDeviceID(std::vector<T>& list) {
  std::sort(list.begin(), list.end(),
            [](const T& a, const T& b) { return a.DeviceID.Compare(b.DeviceID) < 0; });
}

}  // namespace

Error Configuration::prepare(const protocol::DeviceID& own) {
  const bool has_own = std::any_of(Devices.begin(), Devices.end(),
                                   [&](const DeviceConfiguration& d) { return d.DeviceID == own; });
  if (!has_own) {
    DeviceConfiguration d;
    d.DeviceID = own;
    d.Name = HostName();
    Devices.push_back(std::move(d));
  }
  if (Error err = clean()) return err;
  for (auto& folder : Folders) {
    const bool shared =
        std::any_of(folder.Devices.begin(), folder.Devices.end(),
                    [&](const FolderDeviceConfiguration& d) { return d.DeviceID == own; });
    if (!shared) folder.Devices.push_back({own, protocol::EmptyDeviceID});
  }
  return {};
}

namespace {

// The lists with a declared default get it when absent; the others are never absent in this
// model.
Error FillAbsentLists(Configuration& cfg) { return FillNilSlices(cfg.Options); }

// A folder ID is written into an XML attribute: a character XML cannot hold would be written as
// U+FFFD and read back as another ID, possibly one that clashes with a second folder.
Error CheckFolderID(const FolderConfiguration& folder) {
  if (Error err = detail::CheckXMLChars(folder.ID)) {
    return Errorf("folder ID %q: %s", folder.ID, err.message());
  }
  return {};
}

// The absolute, cleaned form of a path as the versioner resolves it (relative to the working
// directory).
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return osutil::Clean(path);
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return osutil::Clean(path);
  return osutil::Clean(detail::JoinPath(buf.data(), path));
}

// A staggered versioner thins out what lies in its versions directory: pointed at the folder
// itself or at one of its parents, it would thin the user's own files.
Error CheckVersionsPath(const FolderConfiguration& folder) {
  if (folder.Versioning.Type != "staggered") return {};
  auto it = folder.Versioning.Params.find("versionsPath");
  if (it == folder.Versioning.Params.end() || it->second.empty() || folder.Path().empty()) {
    return {};
  }
  const std::string versions = AbsolutePath(it->second);
  const std::string& path = folder.Path();
  const bool parent =
      versions == "/" ||
      (path.size() > versions.size() && path.starts_with(versions) && path[versions.size()] == '/');
  if (versions == path || parent) {
    return Errorf("folder %q: versions path %q is the folder or one of its parents", folder.ID,
                  it->second);
  }
  return {};
}

// Prepares every folder and refuses repeated IDs, IDs the file cannot hold, and versions
// directories that would thin the folder itself.
Error PrepareFolders(Configuration& cfg) {
  std::set<std::string> folder_ids;
  for (auto& folder : cfg.Folders) {
    folder.prepare();
    if (!folder_ids.insert(folder.ID).second) {
      return Errorf("duplicate folder ID %q in configuration", folder.ID);
    }
    if (Error err = CheckFolderID(folder)) return err;
    if (Error err = CheckVersionsPath(folder)) return err;
  }
  return {};
}

void UniqueServerLists(Configuration& cfg) {
  cfg.Options.ListenAddresses = UniqueStrings(*cfg.Options.ListenAddresses);
  cfg.Options.GlobalAnnServers = UniqueStrings(*cfg.Options.GlobalAnnServers);
}

void MigrateToCurrentVersion(Configuration& cfg) {
  if (cfg.Version > 0 && cfg.Version < 10) {
    l().Warnf(
        "Configuration version %d is deprecated. Attempting best effort conversion, but please "
        "verify manually.",
        cfg.Version);
  }
  Migrate(cfg);
}

// Each device once, in ID order; folders share only with configured devices, each once.
void TidyDeviceLists(Configuration& cfg, const std::set<protocol::DeviceID>& configured) {
  RemoveRepeated(cfg.Devices);
  SortByDeviceID(cfg.Devices);
  for (auto& folder : cfg.Folders) {
    RemoveInPlace(folder.Devices, [&](const FolderDeviceConfiguration& d) {
      return configured.count(d.DeviceID) == 0;
    });
    RemoveRepeated(folder.Devices);
    SortByDeviceID(folder.Devices);
  }
}

// A device without addresses is found through discovery.
void DefaultDeviceAddresses(Configuration& cfg) {
  for (auto& d : cfg.Devices) {
    if (d.Addresses.empty() || (d.Addresses.size() == 1 && d.Addresses[0].empty())) {
      d.Addresses = {"dynamic"};
    }
  }
}

void ClampReconnectInterval(Configuration& cfg) {
  if (cfg.Options.ReconnectIntervalS < 5) cfg.Options.ReconnectIntervalS = 5;
}

void EnsureAPIKey(Configuration& cfg) {
  if (cfg.GUI.APIKey.empty()) cfg.GUI.APIKey = rand::String(32);
}

// A configured device is no longer ignored.
void ForgetIgnoredConfiguredDevices(Configuration& cfg,
                                    const std::set<protocol::DeviceID>& configured) {
  std::vector<protocol::DeviceID> ignored;
  for (const auto& id : cfg.IgnoredDevices) {
    if (configured.count(id) == 0) ignored.push_back(id);
  }
  cfg.IgnoredDevices = std::move(ignored);
}

}  // namespace

Error Configuration::clean() {
  if (Error err = FillAbsentLists(*this)) return err;
  if (Error err = PrepareFolders(*this)) return err;
  UniqueServerLists(*this);
  MigrateToCurrentVersion(*this);

  std::set<protocol::DeviceID> configured;
  for (const auto& d : Devices) configured.insert(d.DeviceID);
  TidyDeviceLists(*this, configured);
  DefaultDeviceAddresses(*this);
  ClampReconnectInterval(*this);
  EnsureAPIKey(*this);
  ForgetIgnoredConfiguredDevices(*this, configured);
  return {};
}

}  // namespace qm::config
