// The configuration record tree and its file form.
//
// A Configuration is a plain value: folders, devices, GUI settings, options and ignored
// devices. It is read from config.xml (ReadXML) or from the REST API's JSON form (ReadJSON),
// both of which end in the preparation step (own device, clean-up, format migrations), and is
// written back with WriteXML. The live, shared configuration is the Wrapper (wrapper.h).
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/types.h"
#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "util/defaults.h"
#include "util/error.h"

namespace qm::config {

using protocol::DeviceID;

// The format version of every record this program makes or migrates.
inline constexpr int CurrentVersion = 17;
inline constexpr const char* DefaultTheme = "default";
// The marker file at the root of every folder.
inline constexpr const char* kMarkerName = ".qmfolder";

// What the listen address "default" stands for: the TCP listener and the relay pool.
extern const std::vector<std::string> DefaultListenAddresses;
// The global discovery servers reached over IPv4, over IPv6, and both lists in that order.
extern const std::vector<std::string> DefaultDiscoveryServersV4;
extern const std::vector<std::string> DefaultDiscoveryServersV6;
extern const std::vector<std::string> DefaultDiscoveryServers;
// The default usage-report and release-metadata endpoints.
extern const char* const kDefaultURURL;
extern const char* const kDefaultReleasesURL;

struct FolderDeviceConfiguration {
  protocol::DeviceID DeviceID;
  protocol::DeviceID IntroducedBy;

  friend bool operator==(const FolderDeviceConfiguration&,
                         const FolderDeviceConfiguration&) = default;
};

struct FolderConfiguration {
  std::string ID;
  std::string Label;
  std::string RawPath;
  FolderType Type = FolderTypeReadWrite;
  std::vector<FolderDeviceConfiguration> Devices;
  int RescanIntervalS = 0;
  bool IgnorePerms = false;
  bool AutoNormalize = false;
  double MinDiskFreePct = 0;
  VersioningConfiguration Versioning;
  int Copiers = 0;
  int Pullers = 0;
  int Hashers = 0;
  PullOrder Order = OrderRandom;
  bool IgnoreDelete = false;
  int ScanProgressIntervalS = 0;
  int PullerSleepS = 0;
  int PullerPauseS = 0;
  int MaxConflicts = 0;
  bool DisableSparseFiles = false;
  bool DisableTempIndexes = false;
  bool Fsync = false;
  // The cleaned absolute path; set by prepare() and nowhere else. Not part of any file form.
  std::string cachedPath;
  // Read from old files only, so that the 13-to-14 migration can turn it into Type.
  bool DeprecatedReadOnly = false;

  // The folder's location: the cached cleaned path; "" when RawPath is empty.
  std::string Path() const;
  // Creates the marker when it is missing; the creation error is returned.
  Error CreateMarker() const;
  // True when an entry named .qmfolder exists in the folder's path.
  bool HasMarker() const;
  // The label in double quotes and the ID in parentheses, for log lines.
  std::string Description() const;
  // The device IDs of the device entries, in list order.
  std::vector<protocol::DeviceID> DeviceIDs() const;
  FolderConfiguration Copy() const { return *this; }

  // Folder preparation: cleans RawPath, caches the absolute path, clamps the rescan interval.
  void prepare();

  friend bool operator==(const FolderConfiguration&, const FolderConfiguration&) = default;
};

// A folder with only ID and RawPath set (every other field zero), prepared.
FolderConfiguration NewFolderConfiguration(std::string id, std::string path);

struct DeviceConfiguration {
  protocol::DeviceID DeviceID;
  std::string Name;
  std::vector<std::string> Addresses;
  protocol::Compression Compression = protocol::CompressMetadata;
  std::string CertName;
  bool Introducer = false;
  bool SkipIntroductionRemovals = false;
  protocol::DeviceID IntroducedBy;

  DeviceConfiguration Copy() const { return *this; }
  friend bool operator==(const DeviceConfiguration&, const DeviceConfiguration&) = default;
};

struct GUIConfiguration {
  bool Enabled = false;
  std::string RawAddress;
  std::string User;
  // Stored in whatever form the API service gives it (a bcrypt hash); never interpreted here.
  std::string Password;
  bool RawUseTLS = false;
  std::string APIKey;
  bool InsecureAdminAccess = false;
  std::string Theme;
  bool Debugging = false;
  bool InsecureSkipHostCheck = false;

  // The listen address: QMGUIADDRESS when set (its host part when it is a URL), else RawAddress.
  std::string Address() const;
  // Whether the GUI listens with TLS; QMGUIADDRESS beginning with "http" decides when set.
  bool UseTLS() const;
  // The address to open in a browser, wildcard hosts replaced by loopback.
  std::string URL() const;
  // True for a non-empty key equal to APIKey or to QMGUIAPIKEY (compared in constant time).
  bool IsValidAPIKey(std::string_view key) const;

  static const std::vector<Field<GUIConfiguration>>& Fields();
  friend bool operator==(const GUIConfiguration&, const GUIConfiguration&) = default;
};

struct OptionsConfiguration {
  // The two lists with a declared default are absent (nullopt) until given; clean-up fills them.
  std::optional<std::vector<std::string>> ListenAddresses;
  std::optional<std::vector<std::string>> GlobalAnnServers;
  bool GlobalAnnEnabled = false;
  bool LocalAnnEnabled = false;
  int LocalAnnPort = 0;
  std::string LocalAnnMCAddr;
  int MaxSendKbps = 0;
  int MaxRecvKbps = 0;
  int ReconnectIntervalS = 0;
  bool RelaysEnabled = false;
  int RelayReconnectIntervalM = 0;
  bool StartBrowser = false;
  bool NATEnabled = false;
  int NATLeaseM = 0;
  int NATRenewalM = 0;
  int NATTimeoutS = 0;
  int URAccepted = 0;
  std::string URUniqueID;
  std::string URURL;
  bool URPostInsecurely = false;
  int URInitialDelayS = 0;
  bool RestartOnWakeup = false;
  int AutoUpgradeIntervalH = 0;
  int KeepTemporariesH = 0;
  bool CacheIgnoredFiles = false;
  int ProgressUpdateIntervalS = 0;
  bool SymlinksEnabled = false;
  bool LimitBandwidthInLan = false;
  double MinHomeDiskFreePct = 0;
  std::string ReleasesURL;
  std::vector<std::string> AlwaysLocalNets;
  bool OverwriteRemoteDevNames = false;
  int TempIndexMinBlocks = 0;
  std::vector<std::string> UnackedNotificationIDs;
  // Read from old files only; migration 13 to 14 moves them into the NAT options and the
  // listen addresses.
  bool DeprecatedUPnPEnabled = false;
  int DeprecatedUPnPLeaseM = 0;
  int DeprecatedUPnPRenewalM = 0;
  int DeprecatedUPnPTimeoutS = 0;
  std::vector<std::string> DeprecatedRelayServers;

  OptionsConfiguration Copy() const { return *this; }
  static const std::vector<Field<OptionsConfiguration>>& Fields();
  friend bool operator==(const OptionsConfiguration&, const OptionsConfiguration&) = default;
};

struct Configuration {
  int Version = 0;
  std::vector<FolderConfiguration> Folders;
  std::vector<DeviceConfiguration> Devices;
  GUIConfiguration GUI;
  OptionsConfiguration Options;
  std::vector<protocol::DeviceID> IgnoredDevices;
  // The root element's name when read from a file.
  std::string XMLName;
  // The Version the record had when it was read, before any migration.
  int OriginalVersion = 0;

  // A deep copy; changing it never changes this record.
  Configuration Copy() const { return *this; }

  // Writes config.xml: no declaration, four-space indent, one final newline.
  Error WriteXML(std::ostream& out) const;
  // The same bytes as a text.
  std::string MarshalXML() const;

  // Adds the own device when missing, cleans, and shares every folder with the own device.
  Error prepare(const protocol::DeviceID& own);
  // The clean-up run on every loaded, made or replacing record. Its errors refuse the record:
  // a duplicate folder ID, a folder ID holding a character XML cannot hold, and a staggered
  // versions path that is the folder itself or one of its parents.
  Error clean();

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// A fresh record for the own device: defaults applied, then prepared.
Configuration New(const protocol::DeviceID& own);
// Reads config.xml from in (defaults first, migrations included). On any error the record is
// empty.
Result<Configuration> ReadXML(std::istream& in, const protocol::DeviceID& own);
// Reads the JSON form. Member names match without regard to case; unknown ones are skipped; a
// list given as null counts as absent; a document without "version" is of the current version.
Result<Configuration> ReadJSON(std::istream& in, const protocol::DeviceID& own);

// The JSON form, members in a stable order.
nlohmann::ordered_json ToJSON(const Configuration& cfg);
nlohmann::ordered_json ToJSON(const FolderConfiguration& folder);
nlohmann::ordered_json ToJSON(const DeviceConfiguration& device);
nlohmann::ordered_json ToJSON(const GUIConfiguration& gui);
nlohmann::ordered_json ToJSON(const OptionsConfiguration& options);
// Decodes one section of the JSON form onto rec (fields absent from j keep their values).
Error FromJSON(const nlohmann::ordered_json& j, FolderConfiguration& rec);
Error FromJSON(const nlohmann::ordered_json& j, DeviceConfiguration& rec);
Error FromJSON(const nlohmann::ordered_json& j, GUIConfiguration& rec);
Error FromJSON(const nlohmann::ordered_json& j, OptionsConfiguration& rec);
// A JSON value as text; text that is not valid UTF-8 is replaced, never an exception.
std::string DumpJSON(const nlohmann::ordered_json& j, int indent = -1);

// The text forms of a device's compression setting: "metadata" (also read from "true"),
// "never" (also "false") and "always"; any other text reads as metadata.
std::string CompressionText(protocol::Compression c);
protocol::Compression CompressionFromText(std::string_view text);

}  // namespace qm::config
