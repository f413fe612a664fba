/*
 * Checks how block requests are answered, using real directories on disk, and how requests to a
 * peer are passed on, using a fake connection. The fixture lets a scan build the index and then
 * changes the disk behind it, so the cases can tell a decision taken from a record from one taken
 * from what lies on disk. The order in SetUp matters: the emitter goes in when the model is built,
 * files exist before the scans, and the mismatches are made after them. Tests then call the
 * request helper, which returns the error together with the bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "model/fakeconn.h"
#include "model/testing.h"
#include "protocol/connection.h"
#include "scanner/tempname.h"

namespace qm::model {
namespace {

using testing::MakeFile;
using testing::ModelFixture;

const protocol::DeviceID kPeer = testing::ID(2);
// Appears in no folder's device list, so even a folder shared with kPeer is unshared for it.
const protocol::DeviceID kStranger = testing::ID(3);

// An emitter whose registry of running pulls the test sets.
class FakeEmitter final : public ProgressEmitter {
 public:
  // Nothing is ever sent on the channel, so this blocks until Stop closes it.
  void Serve() override { stop_.Recv(); }
  void Stop() override {
    // The flag makes a repeated Stop harmless: only the first call closes the channel.
    std::call_once(stopped_, [this] { stop_.Close(); });
  }
  bool pulling(const std::string& folder, const std::string& name) const override {
    std::lock_guard lock(mu_);
    return pulls_.contains(folder + "/" + name);
  }
  // Takes effect on the next request, since pulling looks in the same set under the same lock. A
  // pull of "a" in "Sync" is kept as "Sync/a"; setting or clearing it twice changes nothing.
  void setPulling(const std::string& folder, const std::string& name, bool on) {
    std::lock_guard lock(mu_);
    if (on) {
      pulls_.insert(folder + "/" + name);
    } else {
      pulls_.erase(folder + "/" + name);
    }
  }

 private:
  // Mutable because pulling is const and still has to lock.
  mutable std::mutex mu_;
  std::set<std::string> pulls_;
  Chan<std::monostate> stop_;
  std::once_flag stopped_;
};

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three folders, one for each way in: "Sync" is shared with the peer, "other" is shared with
    // nobody the tests use, and "notemp" is shared but has temporary indexes turned off.
    sync = fx.Folder("Sync", config::FolderTypeReadOnly);
    sync.Devices.push_back({kPeer, {}});
    other = fx.Folder("other", config::FolderTypeReadOnly);
    noTemp = fx.Folder("notemp", config::FolderTypeReadOnly);
    noTemp.Devices.push_back({kPeer, {}});
    noTemp.DisableTempIndexes = true;
    fx.Make({sync, other, noTemp}, [](config::Configuration& cfg) {
      config::DeviceConfiguration peer;
      peer.DeviceID = kPeer;
      peer.Name = "peer";
      cfg.Devices.push_back(peer);
    });
    // the emitter is chosen before the model exists; rebuild it with ours
    fx.m.reset();
    ModelOptions opts;
    // Clock, events, configuration and database are the fixture's own, so its helpers go on
    // working with the rebuilt model.
    opts.clock = &fx.clock;
    opts.publish = fx.events.publisher();
    opts.diskFreePct = [](std::string_view) -> Result<double> { return 50.0; };
    opts.progressEmitter = emitter;
    fx.m = NewModel(fx.cfg(), ModelFixture::own, "own", "quillmere", "v0.0.0-test", fx.db(), {},
                    std::move(opts));

    // The letters repeat every 26 bytes, so the expected bytes follow from the offset: 0 gives
    // "abcd", and 100, which is 22 past a multiple of 26, gives "wxyz".
    for (int i = 0; i < 1000; i++) content.push_back(static_cast<char>('a' + i % 26));
    MakeFile(path("a"), content);
    MakeFile(path("b"), "bee");
    MakeFile(path("ign"), "ignored content");
    MakeFile(path(".qmignore"), "ign\n");
    MakeFile(path("del"), "gone");
    MakeFile(path("removed"), "removed after the scan");
    ::mkdir(path("d").c_str(), 0755);
    MakeFile(path("d/secret"), "inside");
    ::mkdir(path(".qmversions").c_str(), 0755);
    MakeFile(path(".qmversions/a~20240101-000000"), "old a");
    ::mkdir((fx.home() + "/Sync2").c_str(), 0755);
    // "Sync2" begins with "Sync", so a plain prefix comparison would take this file for one inside
    // the folder. The check must also see a slash right after the folder's path, and here it finds
    // "2".
    MakeFile(fx.home() + "/Sync2/x", "sibling");
    ASSERT_EQ(::symlink("/etc", path("x").c_str()), 0);
    // The target does not exist, which shows that a link is answered with its 11 bytes of target
    // text and is not followed.
    ASSERT_EQ(::symlink("target-text", path("l").c_str()), 0);
    MakeFile(path("other-file"), "x");
    MakeFile(path("swapped"), "file");
    MakeFile(noTemp.Path() + "/a", "finished");
    // The two files differ in content and both hold at least 8 bytes, so an 8-byte read succeeds
    // on either and its result names the file that was read.
    MakeFile(noTemp.Path() + "/" + scanner::defTempNamer.TempName("a"), "TEMPORARY");

    fx.StartAll();
    ASSERT_FALSE(fx.m->ScanFolder("Sync"));
    ASSERT_FALSE(fx.m->ScanFolder("notemp"));
    // Removed between two scans: the first records the file, the second turns that record into a
    // deleted one.
    std::filesystem::remove(path("del"));
    ASSERT_FALSE(fx.m->ScanFolder("Sync"));
    ASSERT_TRUE(fx.m->CurrentFolderFile("Sync", "del")->IsDeleted());
    // after the scans: a deleted entry whose file is back, a file gone from disk, a file the
    // index never saw, and a parent directory swapped for a link to an outside directory
    MakeFile(path("del"), "back again");
    // No scan follows, so the record stays valid while the file is missing.
    std::filesystem::remove(path("removed"));
    MakeFile(path("new"), "not indexed");
    ::mkdir((fx.home() + "/outside").c_str(), 0755);
    MakeFile(fx.home() + "/outside/secret", "outside");
    std::filesystem::remove(path("swapped"));
    // The index still holds a regular file here. Following the link would serve the content of
    // "b".
    ASSERT_EQ(::symlink("b", path("swapped").c_str()), 0);
    // The record of "d/secret" survives, but its parent now leads to the outside directory, where
    // a file of that name exists and would be served if the link were followed.
    std::filesystem::rename(path("d"), fx.home() + "/d-moved");
    ASSERT_EQ(::symlink((fx.home() + "/outside").c_str(), path("d").c_str()), 0);
  }

  // Builds paths in "Sync" only; files of the other folders are spelled out in full.
  std::string path(const std::string& name) const { return sync.Path() + "/" + name; }

  // The answer and the bytes the peer would receive (empty on an error).
  std::pair<Error, std::string> request(const std::string& folder, const std::string& name,
                                        int64_t offset, size_t size, bool fromTemporary = false,
                                        const DeviceID& device = kPeer) {
    // The buffer's length is the requested size. The hash is passed empty because Request does not
    // use it, and on an error whatever the buffer holds is dropped.
    std::vector<uint8_t> buf(size);
    Error err = fx.m->Request(device, folder, name, offset, {}, fromTemporary, buf);
    if (err) return {err, {}};
    return {err, std::string(buf.begin(), buf.end())};
  }

  ModelFixture fx;
  // Shared with the running model, so a test can start or end a pull between two requests.
  std::shared_ptr<FakeEmitter> emitter = std::make_shared<FakeEmitter>();
  config::FolderConfiguration sync, other, noTemp;
  std::string content;
};

TEST_F(RequestTest, AnswersEachKindOfRequest) {
  // A folder that is not shared, patterns that have not loaded and a missing record all give
  // ErrNoSuchFile. Without these checks the refusals below could pass for the wrong reason.
  ASSERT_TRUE(fx.m->folderSharedWith("Sync", kPeer));
  ASSERT_TRUE(fx.m->ignoresLoaded("Sync"));
  ASSERT_TRUE(fx.m->CurrentFolderFile("Sync", "a"));
  struct Case {
    std::string what, folder, name;
    int64_t offset;
    size_t size;
    Error want;            // no error: served
    std::string wantData;  // what the peer receives
  };
  const Error none;
  // The link "l" has 11 bytes: from offset 7 four remain, so a size of 4 is served and 5 is
  // refused. Offset 11 is refused even for an empty buffer, whereas an empty read past the end of
  // a file succeeds. "x/passwd" has no record and is refused before the disk is touched;
  // "d/secret" has one, so it gets as far as the open, which meets the link in its path and gives
  // ErrInvalid. "d-none/.." cleans to the folder itself.
  const std::vector<Case> cases = {
      {"block of a file", "Sync", "a", 26, 52, none, content.substr(26, 52)},
      {"whole small file", "Sync", "b", 0, 3, none, "bee"},
      {"dot-dot inside the folder", "Sync", "q/../b", 1, 2, none, "ee"},
      {"empty buffer past the end", "Sync", "a", 5000, 0, none, ""},
      {"link target in stored form", "Sync", "l", 0, 11, none, "target-text"},
      {"link target tail", "Sync", "l", 7, 4, none, "text"},
      {"negative offset", "Sync", "a", -1, 10, protocol::ErrInvalid, ""},
      {"unshared folder", "other", "other-file", 0, 1, protocol::ErrNoSuchFile, ""},
      {"unknown folder", "nope", "a", 0, 1, protocol::ErrNoSuchFile, ""},
      {"escape into a sibling", "Sync", "../Sync2/x", 0, 7, protocol::ErrInvalid, ""},
      {"escape to the root", "Sync", "../../../../etc/passwd", 0, 4, protocol::ErrInvalid, ""},
      {"ignored file on disk", "Sync", "ign", 0, 4, protocol::ErrNoSuchFile, ""},
      {"range past the end", "Sync", "b", 1, 3, protocol::ErrGeneric, ""},
      {"offset past the end", "Sync", "b", 10, 1, protocol::ErrGeneric, ""},
      {"link target too short", "Sync", "l", 7, 5, protocol::ErrGeneric, ""},
      {"link offset at its end", "Sync", "l", 11, 0, protocol::ErrGeneric, ""},
      {"file gone from disk", "Sync", "removed", 0, 1, protocol::ErrNoSuchFile, ""},
      {"not in the index", "Sync", "new", 0, 3, protocol::ErrNoSuchFile, ""},
      {"deleted entry, file back", "Sync", "del", 0, 4, protocol::ErrNoSuchFile, ""},
      {"through a link to /etc", "Sync", "x/passwd", 0, 4, protocol::ErrNoSuchFile, ""},
      {"indexed file now a link", "Sync", "swapped", 0, 1, protocol::ErrNoSuchFile, ""},
      {"indexed file under a swapped-in link", "Sync", "d/secret", 0, 6, protocol::ErrInvalid,
       ""},
      {"a directory", "Sync", "d-none/..", 0, 1, protocol::ErrNoSuchFile, ""},
      {"ignore file", "Sync", ".qmignore", 0, 3, protocol::ErrNoSuchFile, ""},
      {"folder marker", "Sync", ".qmfolder", 0, 0, protocol::ErrNoSuchFile, ""},
      {"old version", "Sync", ".qmversions/a~20240101-000000", 0, 5, protocol::ErrNoSuchFile,
       ""},
  };
  for (const auto& c : cases) {
    auto [err, data] = request(c.folder, c.name, c.offset, c.size);
    if (c.want) {
      EXPECT_TRUE(err.Is(c.want)) << c.what << ": got " << err.message();
    } else {
      EXPECT_FALSE(err) << c.what << ": " << err.message();
    }
    EXPECT_EQ(data, c.wantData) << c.what;
  }
}

TEST_F(RequestTest, UnsharedFolderWarnsOnceAndNegativeOffsetSaysNothing) {
  auto& lines = testing::LogLines::Get();
  size_t mark = lines.Mark();
  // The offset is checked before the sharing, so a request wrong in both ways gets ErrInvalid and
  // leaves no warning.
  EXPECT_TRUE(request("other", "other-file", -1, 1).first.Is(protocol::ErrInvalid));
  EXPECT_TRUE(lines.Since(mark, "unshared folder").empty());

  mark = lines.Mark();
  EXPECT_TRUE(request("other", "other-file", 0, 1).first.Is(protocol::ErrNoSuchFile));
  auto warned = lines.Since(mark, "unshared folder");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("Request from " + kPeer.String() + " for file \"other-file\""),
            std::string::npos);
  EXPECT_NE(warned[0].find("\"other\""), std::string::npos);

  // Sharing is judged by device and folder together: the peer may read this file, the stranger may
  // not.
  EXPECT_TRUE(request("Sync", "a", 0, 1, false, kStranger).first.Is(protocol::ErrNoSuchFile));
}

TEST_F(RequestTest, FromTemporaryReadsTheRunningPullOnly) {
  const std::string tmp = path(std::string(scanner::defTempNamer.TempName("a")));
  // These 14 bytes are shorter than the finished file, which lets a later offset fall outside the
  // temporary file but inside the finished one.
  MakeFile(tmp, "TEMPORARY DATA");

  // not being pulled: the temporary file is never read
  EXPECT_EQ(request("Sync", "a", 0, 4, true).second, content.substr(0, 4));

  emitter->setPulling("Sync", "a", true);
  EXPECT_EQ(request("Sync", "a", 0, 4, true).second, "TEMP");
  EXPECT_EQ(request("Sync", "a", 0, 4, false).second, content.substr(0, 4));
  // a block the temporary file does not hold yet comes from the finished file
  EXPECT_EQ(request("Sync", "a", 100, 4, true).second, content.substr(100, 4));

  // The pull is still registered but its file is gone, as when it has just been moved into place;
  // the failed read falls back to the finished file.
  std::filesystem::remove(tmp);
  EXPECT_EQ(request("Sync", "a", 0, 4, true).second, content.substr(0, 4));

  // a temporary file of a name the index does not hold is served while it is pulled
  emitter->setPulling("Sync", "fresh", true);
  // The temporary file is read before the index record is consulted for a regular file, so a name
  // without a record can be served here. The same request without the flag needs the record and
  // fails.
  MakeFile(path(std::string(scanner::defTempNamer.TempName("fresh"))), "fresh data");
  EXPECT_EQ(request("Sync", "fresh", 0, 5, true).second, "fresh");
  EXPECT_TRUE(request("Sync", "fresh", 0, 5, false).first.Is(protocol::ErrNoSuchFile));
}

TEST_F(RequestTest, AFolderReplacedUnderItsPathIsServedFromTheNewDirectory) {
  // This request makes the model keep the opened root. After the rename that root would still read
  // "bee" from the old directory, so the answer below shows that the path's identity is compared
  // anew.
  EXPECT_EQ(request("Sync", "b", 0, 3).second, "bee");
  std::filesystem::rename(sync.Path(), fx.home() + "/Sync-old");
  ASSERT_EQ(::mkdir(sync.Path().c_str(), 0755), 0);
  MakeFile(path("b"), "BEE");
  EXPECT_EQ(request("Sync", "b", 0, 3).second, "BEE");
  // With the path gone there is no identity to match the kept root, and opening afresh fails as
  // not existing.
  std::filesystem::remove_all(sync.Path());
  EXPECT_TRUE(request("Sync", "b", 0, 3).first.Is(protocol::ErrNoSuchFile));
}

TEST_F(RequestTest, DisabledTemporaryIndexesNeverReadTheTemporaryFile) {
  // The pull and the flag both ask for the temporary file, so only the folder's setting keeps it
  // from being read.
  emitter->setPulling("notemp", "a", true);
  EXPECT_EQ(request("notemp", "a", 0, 8, true).second, "finished");
}

// The index record that decides a request is the local record of exactly the requested
// name: not a record below it or beside it in the store's order, not one of another
// (unnormalised) form, and only while it is a valid, present file (or link, for a link).
TEST_F(RequestTest, OnlyTheLocalRecordOfTheNameItselfDecides) {
  // Records are written straight to the store, which allows combinations with the disk that a scan
  // would not produce.
  auto set = ModelTestPeer(*fx.m).fileSet("Sync");
  ASSERT_TRUE(set);
  // Both display alike but differ in bytes: the composed form takes 5, the decomposed one 6.
  const std::string nfc = "caf\xc3\xa9";          // é composed
  const std::string decomposed = "cafe\xcc\x81";  // e + combining acute
  auto record = [](std::string name, protocol::FileInfoType type = protocol::FileInfoTypeFile) {
    FileInfo f;
    f.Name = std::move(name);
    f.Type = type;
    f.Size = 4;
    f.Version.Counters.push_back({ModelFixture::own.Short(), 1});
    return f;
  };
  std::vector<FileInfo> records;
  // In byte order "pre x", "pre.txt", "pre/x" and "prefix" all follow "pre", which has no record
  // itself. A lookup that settled for the nearest or a prefixed key would find one of them.
  for (const char* name : {"pre/x", "pre.txt", "pre x", "prefix", "inv", "dir-rec", "link-rec"}) {
    records.push_back(record(name));
  }
  // The positions refer to the list above: 4 is "inv", 5 is "dir-rec" and 6 is "link-rec". A name
  // inserted before them shifts all three.
  records[4].Invalid = true;
  records[5].Type = protocol::FileInfoTypeDirectory;
  records[6].Type = protocol::FileInfoTypeSymlinkFile;
  records.push_back(record(nfc));
  ASSERT_FALSE(set->Update(protocol::LocalDeviceID, records));
  // Here "pre" replaces "pre/x", since one name cannot be both a file and a directory on disk.
  for (const char* name : {"pre", "pre.txt", "pre x", "prefix", "inv", "dir-rec", "link-rec"}) {
    MakeFile(path(name), "data");
  }
  MakeFile(path(nfc), "nfc!");
  MakeFile(path(decomposed), "nfd!");

  struct Case {
    std::string what, name;
    Error want;  // no error: served
    std::string wantData;
  };
  const Error none;
  const std::vector<Case> cases = {
      {"no record of its own, records below and beside it", "pre", protocol::ErrNoSuchFile, ""},
      {"a record beside others that begin with its name", "pre.txt", none, "data"},
      {"a name with a space", "pre x", none, "data"},
      {"a record whose name begins with another's", "prefix", none, "data"},
      {"invalid record", "inv", protocol::ErrNoSuchFile, ""},
      {"directory record over a file", "dir-rec", protocol::ErrNoSuchFile, ""},
      {"link record over a file", "link-rec", protocol::ErrNoSuchFile, ""},
      {"the record's own form", nfc, none, "nfc!"},
      {"another form of a recorded name", decomposed, protocol::ErrNoSuchFile, ""},
      {"a directory the scan recorded", "d", protocol::ErrNoSuchFile, ""},
  };
  // The two settings take different branches in Request. No pull is registered, so asking for the
  // temporary file must not change any answer.
  for (bool temp : {false, true}) {
    for (const auto& c : cases) {
      auto [err, data] = request("Sync", c.name, 0, 4, temp);
      const std::string what = c.what + (temp ? " (from temporary)" : "");
      if (c.want) {
        EXPECT_TRUE(err.Is(c.want)) << what << ": got " << err.message();
      } else {
        EXPECT_FALSE(err) << what << ": " << err.message();
      }
      EXPECT_EQ(data, c.wantData) << what;
    }
  }
}

// --- asking a peer ---

class FakeRecord final : public ConnectionRecord {
 public:
  explicit FakeRecord(std::shared_ptr<protocol::Connection> pc) : pc_(std::move(pc)) {}
  Error SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }
  Error Close() override { return {}; }
  // The one method requestGlobal needs from a record; the others just report success.
  std::shared_ptr<protocol::Connection> Protocol() const override { return pc_; }

 private:
  std::shared_ptr<protocol::Connection> pc_;
};

TEST(RequestGlobal, PassesTheConnectionsAnswerThroughUnchanged) {
  ModelFixture fx;
  fx.Make();
  // No connection has been added yet, so the error comes from the model itself.
  auto r = fx.m->requestGlobal(kPeer, "f", "a", 0, 10, {}, false);
  EXPECT_EQ(r.Err.message(), "requestGlobal: no such device: " + kPeer.String());

  auto pc = std::make_shared<testing::FakeProtocolConnection>(kPeer);
  ModelTestPeer(*fx.m).addConnection(kPeer, std::make_shared<FakeRecord>(pc));
  pc->answer = {{1, 2, 3}, {}};
  r = fx.m->requestGlobal(kPeer, "f", "dir/a", 131072, 3, std::vector<uint8_t>(32, 7), true);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Data, (std::vector<uint8_t>{1, 2, 3}));
  // The fake notes folder, name, offset, size, hash length and the temporary flag, so 3 is the
  // size and 32 the length of the hash.
  EXPECT_EQ(pc->asked, "f|dir/a|131072|3|32|t");

  // an error beside data: both as the peer sent them
  pc->answer = {{9}, protocol::ErrNoSuchFile};
  r = fx.m->requestGlobal(kPeer, "f", "a", 0, 1, {}, false);
  EXPECT_TRUE(r.Err.Is(protocol::ErrNoSuchFile));
  EXPECT_EQ(r.Data, std::vector<uint8_t>{9});
}

}  // namespace
}  // namespace qm::model
