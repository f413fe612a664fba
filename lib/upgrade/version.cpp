/*
 * Splits version texts into parts, orders them and picks the release to upgrade to.
 * CompareVersions works on the parts from versionParts, and both sorting and selection rest on its
 * order. Selection also matches asset names against the prefix from releaseName, which ties it to
 * the platform of the build. Apart from the constant errors there is no shared state.
 */
#include "upgrade/version.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "upgrade/log.h"

namespace qm::upgrade {

// Callers tell these errors apart with Is, and tests also compare some of the texts, so a changed
// wording can break them.
const Error ErrVersionUpToDate("current version is up to date");
const Error ErrNoReleaseDownload("couldn't find a release to download");
const Error ErrNoVersionToSelect("no version to select");
const Error ErrUpgradeUnsupported("upgrade unsupported");
const Error ErrUpgradeInProgress("upgrade already in progress");

namespace {

// The whole piece has to be a number: "4" gives 4, while "", "4a" and a value too large for long
// long give nothing. from_chars takes a leading minus but no plus or blank.
std::optional<long long> ParseDecimal(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives at least one piece, even for empty input, and keeps empty ones: "1..2" becomes "1", "" and
// "2". The pieces are views into s's text and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Called only for two numbers that differ, so Equal cannot arise.
Relation Sign(bool a_larger, bool major) {
  if (major) return a_larger ? MajorNewer : MajorOlder;
  return a_larger ? Newer : Older;
}

}  // namespace

VersionParts versionParts(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  // Must come before the search for a dash: in "1.2.3+45-gabc" the dash belongs to the build text
  // and would otherwise start a prerelease.
  v = v.substr(0, v.find('+'));
  size_t dash = v.find('-');
  std::string_view rel = v.substr(0, dash);
  VersionParts parts;
  // A piece that is no number counts as 0, so "1.x.3" equals "1.0.3" and an empty text becomes the
  // single number 0.
  for (auto piece : SplitDots(rel)) parts.release.push_back(ParseDecimal(piece).value_or(0));
  if (dash != std::string_view::npos) {
    for (auto piece : SplitDots(v.substr(dash + 1))) {
      if (auto n = ParseDecimal(piece)) {
        parts.prerelease.emplace_back(*n);
      } else {
        parts.prerelease.emplace_back(std::string(piece));
      }
    }
  }
  return parts;
}

Relation CompareVersions(std::string_view a, std::string_view b) {
  VersionParts pa = versionParts(a), pb = versionParts(b);
  size_t n = std::min(pa.release.size(), pb.release.size());
  for (size_t i = 0; i < n; i++) {
    if (pa.release[i] != pb.release[i]) {
      // The first number is major, and so is the second while the first is 0: 0.14.12 to 0.15.0 is
      // a major step, 1.2.3 to 1.3.0 is not.
      bool major = i == 0 || (i == 1 && pa.release[0] == 0);
      return Sign(pa.release[i] > pb.release[i], major);
    }
  }
  // Settled before prereleases are looked at, so "1.0" is older than "1.0.0-rc".
  if (pa.release.size() != pb.release.size()) {
    return pa.release.size() > pb.release.size() ? Newer : Older;
  }
  if (pa.prerelease.empty() != pb.prerelease.empty()) {
    return pa.prerelease.empty() ? Newer : Older;
  }
  n = std::min(pa.prerelease.size(), pb.prerelease.size());
  for (size_t i = 0; i < n; i++) {
    const auto &x = pa.prerelease[i], &y = pb.prerelease[i];
    if (x.index() != y.index()) return x.index() == 1 ? Newer : Older;  // text beats number
    // Both hold the same kind here, so numbers compare by value (10 after 9) and texts by bytes.
    if (x != y) return x > y ? Newer : Older;
  }
  if (pa.prerelease.size() != pb.prerelease.size()) {
    return pa.prerelease.size() > pb.prerelease.size() ? Newer : Older;
  }
  return Equal;
}

void SortByRelease(std::vector<Release>& releases) {
  std::stable_sort(releases.begin(), releases.end(), [](const Release& x, const Release& y) {
    // Strictly greater, because the sort needs false for equal elements. Tags such as "V1.2.3" and
    // "v1.2.3" keep their given order.
    return CompareVersions(x.Tag, y.Tag) > 0;
  });
}

std::string_view OSWord() { return "linux"; }

std::string_view ArchWord() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
#error "unsupported architecture"
#endif
}

std::string releaseName(std::string_view tag) {
  // The final dot keeps the prefix for v0.14.13 from matching an asset of v0.14.13-rc.1.
  return Sprintf("quillmere-%s-%s-%s.", OSWord(), ArchWord(), tag);
}

std::string_view BaseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

Result<Release> SelectLatestRelease(std::string_view current, std::vector<Release> releases) {
  if (releases.empty()) return std::unexpected(ErrNoVersionToSelect);
  SortByRelease(releases);
  // Going upwards, each match can simply replace the one before, and the last is the newest.
  std::reverse(releases.begin(), releases.end());  // oldest first
  bool prereleases_ok = current.find('-') != std::string_view::npos;

  std::optional<Release> selected;
  for (const auto& rel : releases) {
    Relation r = CompareVersions(rel.Tag, current);
    // An equal release passes, so the version already running can be the result.
    if (r == Older || r == MajorOlder) continue;
    // With current v0.14.12, v0.14.13 is selected first and returned when v0.15.0 comes up. A
    // selection merely equal to current does not stop the walk.
    if (r == MajorNewer && selected && CompareVersions(selected->Tag, current) == Newer) {
      return *selected;
    }
    // Goes by the release's flag, not by a dash in its tag.
    if (rel.Prerelease && !prereleases_ok) continue;
    std::string prefix = releaseName(rel.Tag);
    for (const auto& asset : rel.Assets) {
      l().Debugf("expected release asset %q", prefix);
      std::string_view base = BaseName(asset.Name);
      l().Debugln("considering release", base);
      if (base.starts_with(prefix)) selected = rel;
    }
  }
  if (!selected) return std::unexpected(ErrNoReleaseDownload);
  return *selected;
}

}  // namespace qm::upgrade
