// Format migrations: each step rewrites what changed between two consecutive formats and
// raises Version by one. The chain re-reads Version before each step, so a record of any older
// format reaches the current one in a single clean-up.
#include "config/migrations.h"

#include <algorithm>

#include "config/config.h"
#include "util/url.h"
#include "util/utils.h"

namespace qm::config {
namespace {

void convertV10V11(Configuration& cfg) {
  for (auto& f : cfg.Folders) f.MinDiskFreePct = 1;
  cfg.Version = 11;
}

void convertV11V12(Configuration& cfg) {
  for (auto& addr : *cfg.Options.ListenAddresses) {
    // "default" here is the filled-in default of a file that had no listen address, and an
    // entry with a scheme is a URL already: a "tcp://" in front would make either unusable.
    if (addr.empty() || addr == "default" || addr.find("://") != std::string::npos) continue;
    addr = Address("tcp", addr);
  }
  for (auto& dev : cfg.Devices) {
    for (auto& addr : dev.Addresses) {
      // An address that already names its scheme would become unusable with a second one.
      if (addr == "dynamic" || addr.empty() || addr.find("://") != std::string::npos) continue;
      addr = Address("tcp", addr);
    }
  }

  std::vector<std::string> servers;
  bool had_former_default = false;
  for (auto& s : *cfg.Options.GlobalAnnServers) {
    if (s == kFormerAnnounceServerV4 || s == kFormerAnnounceServerV6) {
      had_former_default = true;
      continue;
    }
    servers.push_back(s);
  }
  if (had_former_default) servers.push_back("default");
  cfg.Options.GlobalAnnServers = std::move(servers);

  if (cfg.Options.LocalAnnMCAddr == "[ff32::5222]:21026") {
    cfg.Options.LocalAnnMCAddr = "[ff12::8384]:21027";
  }
  if (cfg.Options.LocalAnnPort == 21025) cfg.Options.LocalAnnPort = 21027;
  for (auto& f : cfg.Folders) f.MaxConflicts = -1;
  cfg.Version = 12;
}

void convertReleasesURL(Configuration& cfg) {
  if (cfg.Options.ReleasesURL == kFormerReleasesURL) cfg.Options.ReleasesURL = kDefaultReleasesURL;
}

// The announce server path gains "v2/": "" and "/" become "/v2/", "/x" and "/x/" "/x/v2/".
std::string WithV2Path(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/v2/";
}

void convertV13V14(Configuration& cfg) {
  OptionsConfiguration& o = cfg.Options;
  o.CacheIgnoredFiles = false;

  o.NATEnabled = o.DeprecatedUPnPEnabled;
  o.NATLeaseM = o.DeprecatedUPnPLeaseM;
  o.NATRenewalM = o.DeprecatedUPnPRenewalM;
  o.NATTimeoutS = o.DeprecatedUPnPTimeoutS;
  o.DeprecatedUPnPEnabled = false;
  o.DeprecatedUPnPLeaseM = 0;
  o.DeprecatedUPnPRenewalM = 0;
  o.DeprecatedUPnPTimeoutS = 0;

  const std::string& pool = DefaultListenAddresses[1];
  auto& listen = *o.ListenAddresses;
  bool replaced_listen = false;
  for (const auto& relay : o.DeprecatedRelayServers) {
    if (relay != pool) continue;
    auto it = std::find(listen.begin(), listen.end(), "tcp://0.0.0.0:22000");
    if (it != listen.end()) {
      *it = "default";
      replaced_listen = true;
    }
    break;
  }
  for (const auto& relay : o.DeprecatedRelayServers) {
    if (relay.empty() || (replaced_listen && relay == pool)) continue;
    listen.push_back(relay);
  }
  o.DeprecatedRelayServers.clear();
  std::sort(listen.begin(), listen.end());

  std::vector<std::string> servers;
  for (const auto& s : *o.GlobalAnnServers) {
    auto u = util::ParseURL(s);
    if (!u) continue;
    if (u->Scheme == "https" && u->Opaque.empty()) {
      u->Path = WithV2Path(u->Path);
      servers.push_back(u->String());
    } else {
      servers.push_back(s);
    }
  }
  o.GlobalAnnServers = std::move(servers);

  for (auto& f : cfg.Folders) {
    f.Type = f.DeprecatedReadOnly ? FolderTypeReadOnly : FolderTypeReadWrite;
    f.DeprecatedReadOnly = false;
  }
  convertReleasesURL(cfg);
  cfg.Version = 14;
}

void convertV14V15(Configuration& cfg) {
  for (auto& s : *cfg.Options.GlobalAnnServers) {
    if (s == "default-v4v2/") {
      s = "default-v4";
    } else if (s == "default-v6v2/") {
      s = "default-v6";
    }
  }
  cfg.Version = 15;
}

void convertV16V17(Configuration& cfg) {
  for (auto& f : cfg.Folders) f.Fsync = true;
  cfg.Version = 17;
}

}  // namespace

const char* const kFormerAnnounceServerV4 = "udp4://announce.quillmere.net:22026";
const char* const kFormerAnnounceServerV6 = "udp6://announce-v6.quillmere.net:22026";
const char* const kFormerReleasesURL =
    "https://api.github.com/repos/quillmere/quillmere/releases?per_page=30";

void Migrate(Configuration& cfg) {
  // The steps read these lists; clean-up has filled them before, but a direct caller may not.
  if (!cfg.Options.ListenAddresses) cfg.Options.ListenAddresses.emplace();
  if (!cfg.Options.GlobalAnnServers) cfg.Options.GlobalAnnServers.emplace();
  if (cfg.Version <= 10) convertV10V11(cfg);
  if (cfg.Version == 11) convertV11V12(cfg);
  if (cfg.Version == 12) {
    convertReleasesURL(cfg);
    cfg.Version = 13;
  }
  if (cfg.Version == 13) convertV13V14(cfg);
  if (cfg.Version == 14) convertV14V15(cfg);
  if (cfg.Version == 15) cfg.Version = 16;
  if (cfg.Version == 16) convertV16V17(cfg);
}

}  // namespace qm::config
