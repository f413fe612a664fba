/*
 * Pins down the version rules with tables: how two texts compare, how one is split, how a list is
 * sorted and which release is selected. Selection is tested with releases built by Rel, whose
 * asset names come from releaseName, so the tables hold on each supported architecture. Expected
 * errors are given as text beside the expected tags, which lets one loop check both outcomes.
 */
#include "upgrade/version.h"

#include <gtest/gtest.h>

namespace qm::upgrade {
namespace {

// want tells how a relates to b. Several pairs appear in both directions, because a comparison
// that is right one way round can still be wrong the other way.
TEST(CompareVersions, Table) {
  struct Case {
    const char *a, *b;
    Relation want;
  } cases[] = {
      {"0.14.12", "0.14.13", Older},
      {"v0.14.12", "0.14.13", Older},
      {"0.14.12", "v0.15.0", MajorOlder},  // second number while the first is 0
      {"0.15.0", "0.14.12", MajorNewer},
      {"0.14.12", "1.0.0", MajorOlder},
      {"1.2.3", "1.3.0", Older},  // second number no longer major once the first is not 0
      {"1.3.0", "1.2.3", Newer},
      {"1.0.0", "0.9.0", MajorNewer},
      {"0.14.12", "0.14.12-rc.1", Newer},
      {"0.14.12-rc.1", "0.14.12", Older},
      {"0.14.12-rc.10", "0.14.12-rc.9", Newer},   // numbers numerically
      {"0.14.12-beta.1", "0.14.12-rc.1", Older},  // texts by byte order
      {"0.14.12-1", "0.14.12-rc", Older},         // a number is older than a text
      {"0.14.12-rc.1", "0.14.12-rc", Newer},      // more parts is newer
      {"1.0", "1.0.0", Older},
      {"1.0.0", "1.0", Newer},
      {"1.2.3+x", "1.2.3", Equal},
      {"v1.2.3+45-gabcdef0-dirty", "v1.2.3", Equal},  // "+" stripped before "-" is split
      {"V1.2.3", "v1.2.3", Equal},
      {"1.x.3", "1.0.3", Equal},  // not a number counts as 0
      {"v1.2.3", "v1.2.3", Equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// Everything after the "+" is gone, and the rest keeps its kinds: "rc" and "beta" stay texts while
// 4 becomes a number. The kind matters because a number ranks below a text.
TEST(VersionParts, SplitsReleaseAndPrerelease) {
  auto p = versionParts("v1.20.3-rc.4.beta+build.7");
  EXPECT_EQ(p.release, (std::vector<long long>{1, 20, 3}));
  ASSERT_EQ(p.prerelease.size(), 3u);
  EXPECT_EQ(std::get<std::string>(p.prerelease[0]), "rc");
  EXPECT_EQ(std::get<long long>(p.prerelease[1]), 4);
  EXPECT_EQ(std::get<std::string>(p.prerelease[2]), "beta");
  EXPECT_TRUE(versionParts("2.0").prerelease.empty());
}

TEST(SortByRelease, NewestFirst) {
  // Neither ascending nor descending, so the test cannot pass on an untouched or merely reversed
  // list. The release candidate must land between its own release and the one before.
  std::vector<Release> rs{{"v0.14.12", false, {}},
                          {"v1.0.0", false, {}},
                          {"v0.14.13-rc.1", true, {}},
                          {"v0.14.13", false, {}}};
  SortByRelease(rs);
  std::vector<std::string> tags;
  for (auto& r : rs) tags.push_back(r.Tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"v1.0.0", "v0.14.13", "v0.14.13-rc.1", "v0.14.12"}));
}

// Builds a release for the tables. With asset set it gets one asset for this platform and one for
// another; without it the list is empty, which makes the release unselectable.
Release Rel(std::string tag, bool pre = false, bool asset = true) {
  Release r{tag, pre, {}};
  if (asset) {
    // The "dl/" in front checks along the way that only the last path element is matched.
    r.Assets.push_back({"https://example.invalid/" + tag, "dl/" + releaseName(tag) + "zip"});
    // Must never match, whatever machine the test runs on.
    r.Assets.push_back({"https://example.invalid/other", "quillmere-plan9-mips-" + tag + ".zip"});
  }
  return r;
}

// In the first case the list is put in the order v0.14.13, v0.15.0, v1.0.0; the first is selected
// and the major step after it ends the search. With only majors on offer nothing is selected when
// they come up, so the walk goes on to the newest.
TEST(SelectLatestRelease, Table) {
  struct Case {
    const char* name;
    std::string current;
    std::vector<Release> list;
    std::string want;  // tag, or the error text
  } cases[] = {
      {"minor before major",
       "v0.14.12",
       {Rel("v1.0.0"), Rel("v0.14.13"), Rel("v0.15.0")},
       "v0.14.13"},
      {"only majors: newest", "v0.14.12", {Rel("v0.15.0"), Rel("v1.0.0")}, "v1.0.0"},
      {"prerelease skipped", "v0.14.12", {Rel("v0.14.13"), Rel("v0.14.14-rc.1", true)}, "v0.14.13"},
      {"prerelease taken by a prerelease",
       "v0.14.12-rc.1",
       {Rel("v0.14.13"), Rel("v0.14.14-rc.1", true)},
       "v0.14.14-rc.1"},
      {"dash but not marked",
       "v0.14.12",
       {Rel("v0.14.13"), Rel("v0.14.14-rc.1", false)},
       "v0.14.14-rc.1"},
      {"no asset for this platform",
       "v0.14.12",
       {Rel("v0.14.13"), Rel("v0.14.14", false, false)},
       "v0.14.13"},
      {"current itself", "v0.14.12", {Rel("v0.14.12"), Rel("v0.14.11")}, "v0.14.12"},
      {"only older",
       "v0.14.12",
       {Rel("v0.14.11"), Rel("v0.13.0")},
       "couldn't find a release to download"},
      {"no assets",
       "v0.14.12",
       {Rel("v0.14.13", false, false)},
       "couldn't find a release to download"},
      {"empty", "v0.14.12", {}, "no version to select"},
  };
  for (auto& c : cases) {
    auto got = SelectLatestRelease(c.current, c.list);
    // Success yields the tag and failure the message, so both fit the single want column.
    EXPECT_EQ(got ? got->Tag : got.error().message(), c.want) << c.name;
  }
  // The table compares only texts; these two lines check that the errors are also recognised by
  // Is. For "v1" against "v0.1" the list is not empty, but its release is older, hence the other
  // error.
  EXPECT_TRUE(SelectLatestRelease("v1", {}).error().Is(ErrNoVersionToSelect));
  EXPECT_TRUE(SelectLatestRelease("v1", {Rel("v0.1")}).error().Is(ErrNoReleaseDownload));
}

TEST(ReleaseName, AssetMatching) {
  std::string prefix = releaseName("v0.14.13");
  EXPECT_EQ(prefix,
            "quillmere-" + std::string(OSWord()) + "-" + std::string(ArchWord()) + "-v0.14.13.");
  // The third name has "-rc.1" put in before the prefix's final dot, giving
  // "...-v0.14.13-rc.1.zip". It shares all of the prefix but the dot and must be refused. The
  // fourth shows that the prefix has to stand at the start of the name.
  struct Case {
    std::string name;
    bool match;
  } cases[] = {
      {prefix + "zip", true},
      {"some/dir/" + prefix + "zip", true},  // only the last path element counts
      {std::string(prefix).insert(prefix.size() - 1, "-rc.1") + "zip", false},
      {"x" + prefix + "zip", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(BaseName(c.name).starts_with(prefix), c.match) << c.name;
    // One release, newer than the current one, with one asset: whether anything is selected
    // depends on the asset name alone. The URL plays no part in the choice.
    Release r{"v0.14.13", false, {{"u", c.name}}};
    EXPECT_EQ(SelectLatestRelease("v0.14.12", {r}).has_value(), c.match) << c.name;
  }
}

}  // namespace
}  // namespace qm::upgrade
