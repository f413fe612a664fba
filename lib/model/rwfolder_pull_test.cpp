/*
 * Exercises how the send-receive folder runner judges names and runs one pull pass. Two tests feed
 * names straight to the validity checks. Two more put matching records into the model's file set
 * and the fixture's service, call pullerIteration directly, and then check the disk, the recorded
 * batches and the pass's errors. The last runs the copier against a block map whose entry no
 * longer matches the disk. The filter it uses is handed over through a test peer, which must
 * happen before the pull and be undone before the filter goes away.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "db/testing.h"
#include "model/rwfolder_fixture.h"
#include "model/rwfolder_testing.h"
#include "model/testpeer.h"
#include "scanner/blocks.h"
#include "testing/files.h"

namespace qm::model {
namespace {

// The refusals come from a space at the end of a backslash-separated component, one of the
// reserved characters, or a control character. So "dir \file" is refused for its first component,
// while a trailing dot, a leading space and the device name CON pass.
TEST(WindowsInvalidFilename, SpacesAtComponentEndsAndReservedCharacters) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"plain.txt", false},
      {"dir\\file", false},
      {"trailing. ", true},
      {"dir \\file", true},
      {"dir\\file ", true},
      {" leading", false},
      {"trailing.", false},
      {"CON", false},
      {"a<b", true},
      {"a>b", true},
      {"a:b", true},
      {"a\"b", true},
      {"a|b", true},
      {"a?b", true},
      {"a*b", true},
      {std::string("a\x1f" "b"), true},
      {std::string("a\x01"), true},
      {"dir/ok/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsInvalidFilename(c.name), c.want) << c.name;
}

// fileValid returns an Error, so false means the name was accepted.
TEST(FileValid, NamesMustStayInsideTheFolderAndWindowsRulesAreNotApplied) {
  testing::rwFolderFixture f;
  auto rec = [](std::string name, bool deleted = false,
                protocol::FileInfoType type = protocol::FileInfoTypeFile) {
    FileInfo fi;
    fi.Name = std::move(name);
    fi.Deleted = deleted;
    fi.Type = type;
    return db::FileIntf(fi);
  };
  EXPECT_FALSE(f.rw->fileValid(rec("a/b.txt")));
  EXPECT_FALSE(f.rw->fileValid(rec("what?.txt"))) << "legal here";
  EXPECT_FALSE(f.rw->fileValid(rec("link", false, protocol::FileInfoTypeSymlinkFile)));
  // "a/../../b" enters a, returns to the folder's root and then climbs one level above it, so a
  // harmless first component does not save it.
  for (const char* bad : {"../escape", "/etc/passwd", "a/../../b", ""}) {
    EXPECT_EQ(f.rw->fileValid(rec(bad)), errInvalidFilename) << bad;
    // A deletion acts on a path too, so the deleted flag must not bypass the name check.
    EXPECT_EQ(f.rw->fileValid(rec(bad, true)), errInvalidFilename) << "deleted " << bad;
  }
}

}  // namespace
}  // namespace qm::model

namespace qm::model {

// Reads the runner's state that its tests check.
class rwFolderTestPeer {
 public:
  static Error passErr(const rwFolder& f) { return f.passErr_; }
  // What a pass's start does with the filter of the folder's own block map.
  static void setPassBlocks(rwFolder& f, ownBlocks* b) { f.passBlocks_.store(b); }
};

namespace {

TEST(PullerIteration, DirectoriesAndDeletionsWithoutAnyDevice) {
  testing::rwFolderFixture f;
  f.fx.m->AddFolder(f.cfg);
  const uint64_t local = f.fx.m->shortID().value;
  const auto rec = testing::Entry;
  const auto file = protocol::FileInfoTypeFile, dir = protocol::FileInfoTypeDirectory;
  ::qm::testing::WriteFile(f.path("old.txt"), "old");
  ::mkdir(f.path("gone").c_str(), 0755);
  ::qm::testing::WriteFile(f.path("plain"), "in the way of plain/child");
  std::vector<FileInfo> mine = {rec("old.txt", file, false, testing::Vec({{local, 1}})),
                                rec("gone", dir, false, testing::Vec({{local, 1}}))};
  // The record takes its size and modification time from the file just written, so that it
  // describes what is on disk. These fields must be set before the record is copied into the
  // service and the set below.
  const FileInfo scanned = testing::ScannedRecord("old.txt", f.path("old.txt"));
  mine[0].Size = scanned.Size;
  mine[0].ModifiedS = scanned.ModifiedS;
  mine[0].ModifiedNs = scanned.ModifiedNs;
  f.svc->local["old.txt"] = mine[0];
  f.svc->local["gone"] = mine[1];
  // The deletions carry {local:1, 2:1}, which follows the local {local:1}, so they are newer
  // versions and not conflicts. "plain/child" cannot be created because "plain" is a regular file.
  std::vector<FileInfo> theirs = {
      rec("d", dir, false, testing::Vec({{2, 1}})),
      rec("d/e", dir, false, testing::Vec({{2, 1}})),
      rec("old.txt", file, true, testing::Vec({{local, 1}, {2, 1}})),
      rec("gone", dir, true, testing::Vec({{local, 1}, {2, 1}})),
      rec("plain/child", dir, false, testing::Vec({{2, 1}})),
  };
  auto set = ModelTestPeer(*f.fx.m).fileSet("f");
  ASSERT_NE(set, nullptr);
  ASSERT_FALSE(set->Update(protocol::LocalDeviceID, mine));
  ASSERT_FALSE(set->Update(testing::ID(2), theirs));

  // Only the directory that cannot be made is left over, and it keeps the pass "changed".
  EXPECT_EQ(f.rw->pullerIteration(nullptr), 1);
  EXPECT_TRUE(std::filesystem::is_directory(f.path("d/e")));
  EXPECT_FALSE(std::filesystem::exists(f.path("old.txt")));
  EXPECT_FALSE(std::filesystem::exists(f.path("gone")));
  std::vector<std::string> recorded;
  // Names are flattened and sorted because the test does not fix how records are split into
  // batches or in which order they arrive.
  for (const auto& b : f.svc->batches) {
    for (const auto& r : b) recorded.push_back(r.Name);
  }
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"d", "d/e", "gone", "old.txt"}));
  ASSERT_EQ(f.rw->currentErrors().size(), 1u);
  EXPECT_EQ(f.rw->currentErrors()[0].Path, "plain/child");
}

// A need walk cut short by the store is no "nothing needed": the pass fails with the error
// and applies nothing it planned from the part of the list it read, deletions above all.
TEST(PullerIteration, NeedWalkErrorFailsThePassAndDeletesNothing) {
  testing::rwFolderFixture f;
  f.fx.m->AddFolder(f.cfg);
  const uint64_t local = f.fx.m->shortID().value;
  FileInfo mine;
  mine.Name = "a.txt";
  mine.Type = protocol::FileInfoTypeFile;
  mine.Permissions = 0644;
  mine.Version = testing::Vec({{local, 1}});
  // Copied from the local record and then given a version that follows it, so the deletion is
  // needed and would remove a.txt if applied.
  FileInfo deletion = mine;
  deletion.Deleted = true;
  deletion.Version = testing::Vec({{local, 1}, {2, 1}});
  FileInfo dir;
  dir.Name = "z";
  dir.Type = protocol::FileInfoTypeDirectory;
  dir.Permissions = 0755;
  dir.Version = testing::Vec({{2, 1}});
  ::qm::testing::WriteFile(f.path("a.txt"), "kept");
  f.svc->local["a.txt"] = mine;
  auto set = ModelTestPeer(*f.fx.m).fileSet("f");
  ASSERT_NE(set, nullptr);
  std::vector<FileInfo> ours = {mine}, theirs = {deletion, dir};
  ASSERT_FALSE(set->Update(protocol::LocalDeviceID, ours));
  ASSERT_FALSE(set->Update(testing::ID(2), theirs));
  // The walk reads the deletion of a.txt first, then fails on z.
  db::testing::DamageRecord(*f.fx.db(), "f", testing::ID(2), "z");

  // The return value is not checked here; the failure is read from the pass error instead.
  f.rw->pullerIteration(nullptr);
  Error err = rwFolderTestPeer::passErr(*f.rw);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("walking the need list: ")) << err.message();
  EXPECT_EQ(::qm::testing::ReadFile(f.path("a.txt")), "kept");
  EXPECT_TRUE(f.svc->batches.empty());
  EXPECT_FALSE(std::filesystem::exists(f.path("z")));
}

using testing::ID;
using testing::kBlock;
using testing::MakeFile;
using testing::PipelineTest;
using testing::ReadFileText;

// With the filter of the folder's own block map, the copier searches that map only for blocks
// the filter may hold, and other folders for every block. A search of the own map shows in a
// stale entry there, which it repoints (telling the filter).
TEST_F(PipelineTest, OwnMapIsSearchedOnlyForBlocksItsFilterMayHold) {
  const std::string content = Content(1);
  std::string changed = content;
  // Flipping one bit keeps the length but changes the hash, so the map can list y under a hash its
  // file no longer has.
  changed[3] ^= 1;
  auto hash = [](const std::string& data) {
    auto blocks = scanner::Blocks(data, kBlock, nullptr);
    EXPECT_TRUE(blocks && blocks->size() == 1u);
    return (*blocks)[0].Hash;
  };
  // Tells whether folder f's block map lists y under the hash of the given data.
  auto entryHash = [&](const std::string& data) {
    bool found = false;
    finder->Iterate({"f"}, hash(data), [&](std::string_view, std::string_view file, int32_t) {
      found = file == "y";
      return found;
    });
    return found;
  };
  // Loaded before y is indexed, the filter lacks the block's hash, so the own map is not searched
  // and the stale entry stays under the old hash. Loaded afterwards, it holds the hash, so y is
  // read, found changed and its entry moved to the new hash.
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "filled before the entry was made" : "filled with the entry");
    Reset();
    svc->serve = {{"x", content}};
    svc->candidates = {{ID(10), false}};
    std::shared_ptr<ownBlocks> own;
    if (before) own = ownBlocks::Load(fx->db(), "f", 100, 10);
    Index("f", {Global("y", content)});
    MakeFile(dir("y"), changed);
    if (!before) own = ownBlocks::Load(fx->db(), "f", 100, 10);
    ASSERT_NE(own, nullptr);
    // The runner gets a raw pointer, so own must outlive the pull; the pointer is cleared before
    // own goes out of scope.
    rwFolderTestPeer::setPassBlocks(*rw, own.get());
    auto [state, err] = Pull(Global("x", content));
    rwFolderTestPeer::setPassBlocks(*rw, nullptr);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(err) << err.message();
    // The single block, at offset 0, comes from the peer in both rounds, since y's changed data
    // can never supply it.
    EXPECT_EQ(svc->RequestedOffsets(), std::multiset<int64_t>{0});
    EXPECT_EQ(entryHash(changed), !before) << "searched and repointed";
    EXPECT_EQ(entryHash(content), before);
    if (!before) {
      // Without this update, a later search for the moved entry's new hash would be skipped.
      EXPECT_TRUE(own->mayHold(hash(changed)));
    }
  }

  // Another folder is searched whatever the own folder's filter says.
  Reset();
  const std::string other = OtherFolder("g");
  MakeFile(other + "/z", content);
  Index("g", {Global("z", content)});
  auto own = ownBlocks::Load(fx->db(), "f", 100, 10);
  ASSERT_NE(own, nullptr);
  // Makes sure the filter really rules the block out; otherwise the copy from g would prove
  // nothing.
  ASSERT_FALSE(own->mayHold(hash(content)));
  rwFolderTestPeer::setPassBlocks(*rw, own.get());
  auto [state, err] = Pull(Global("x", content));
  rwFolderTestPeer::setPassBlocks(*rw, nullptr);
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(err) << err.message();
  // No request means the block was copied from z in folder g.
  EXPECT_TRUE(svc->RequestedOffsets().empty());
  EXPECT_TRUE(ReadFileText(dir("~quillmere~x.tmp")) == content);
}

}  // namespace
}  // namespace qm::model
