// Release tags: parsing, ordering and choosing the release to upgrade to.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace qm::upgrade {

// How version a relates to version b.
enum Relation : int {
  MajorOlder = -2,
  Older = -1,
  Equal = 0,
  Newer = 1,
  MajorNewer = 2,
};

struct Asset {
  std::string URL;   // where the file is downloaded from
  std::string Name;  // its file name; only the last path element counts
};

struct Release {
  std::string Tag;
  bool Prerelease = false;
  std::vector<Asset> Assets;
};

extern const Error ErrVersionUpToDate;
extern const Error ErrNoReleaseDownload;
extern const Error ErrNoVersionToSelect;
extern const Error ErrUpgradeUnsupported;
extern const Error ErrUpgradeInProgress;

// The pieces of a version text: release numbers and prerelease parts (numbers or texts).
using PrereleasePart = std::variant<long long, std::string>;
struct VersionParts {
  std::vector<long long> release;
  std::vector<PrereleasePart> prerelease;
};
VersionParts versionParts(std::string_view version);

Relation CompareVersions(std::string_view a, std::string_view b);

// Sorts newest first: Less(i, j) is CompareVersions(tag i, tag j) > 0.
void SortByRelease(std::vector<Release>& releases);

// The operating-system and architecture words of this build ("linux", "amd64" / "arm64").
std::string_view OSWord();
std::string_view ArchWord();

// The asset-name prefix of a release: "quillmere-<os>-<arch>-<tag>.".
std::string releaseName(std::string_view tag);

// The last path element of a name.
std::string_view BaseName(std::string_view name);

// The newest suitable release for current that has an asset for this platform; prereleases
// only when current has a "-"; a minor upgrade wins over a major one.
Result<Release> SelectLatestRelease(std::string_view current, std::vector<Release> releases);

}  // namespace qm::upgrade
