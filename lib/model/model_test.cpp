/*
 * Drives a model through configuration commits, folder calls, scans and record updates, then
 * checks what comes back: returned errors and states, recorded events, captured log lines and the
 * records in the database. A ModelFixture supplies the configuration, database, manual clock and
 * event recorder, and ModelTestPeer reaches the model's runners, file sets and connections. A
 * folder must be added before it can be started, while many record and statistics checks need no
 * runner. Marks taken on the event and log recorders before an action keep earlier output out of
 * the counts. Waits on runner threads poll in real time, while periodic scans follow the manual
 * clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "model/rofolder.h"
#include "model/testing.h"

namespace qm::model {
namespace {

using testing::ID;
using testing::LogLines;
using testing::MakeFile;
using testing::ModelFixture;

// A connection that records what the model did to it.
class fakeConn final : public ConnectionRecord {
 public:
  // Only the latest deadline is kept; a test compares it with a time taken before the commit to
  // see how much room the model gave the write.
  Error SetWriteDeadline(std::chrono::steady_clock::time_point d) override {
    deadline = d;
    return {};
  }
  // Counts instead of setting a flag, so that a second disconnect of the same record shows up as
  // 2.
  Error Close() override {
    closed++;
    return {};
  }
  std::chrono::steady_clock::time_point deadline{};
  std::atomic<int> closed{0};
};

// Lets send-receive folders start with the send-only runner while the test runs, so that
// type changes can be observed before the send-receive runner exists.
class readWriteAsReadOnly {
 public:
  // Remembers whether a send-receive factory was there already. If so, neither constructor nor
  // destructor touches it, and the tests run with that one.
  readWriteAsReadOnly() : had_(folderFactories().contains(config::FolderTypeReadWrite)) {
    if (!had_) folderFactories()[config::FolderTypeReadWrite] = newROFolder;
  }
  ~readWriteAsReadOnly() {
    // The factory table outlives the test, so an entry put in here must go again, while one
    // registered elsewhere must stay.
    if (!had_) folderFactories().erase(config::FolderTypeReadWrite);
  }

 private:
  bool had_;
};

// Gives each test one send-only folder, f1, already registered and running. Tests derive their
// changes from copies of the configuration or of f.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = fx.Folder("f1", config::FolderTypeReadOnly);
    fx.Make({f});
    fx.m->AddFolder(f);
    fx.m->StartFolder("f1");
  }
  // Returns shared ownership, so a test can keep a replaced runner alive and still call it. Null
  // when the folder has no runner.
  std::shared_ptr<service> runnerOf(const std::string& id) {
    return ModelTestPeer(*fx.m).runner(id);
  }

  readWriteAsReadOnly rw;
  ModelFixture fx;
  config::FolderConfiguration f;
};

// Commits one changed field per row and compares the runner before and after. A different runner
// means the folder was restarted; only the Label row may keep the same one.
TEST_F(RegistryTest, EveryFolderFieldButTheLabelRestartsTheFolder) {
  struct Case {
    const char* field;
    std::function<void(config::FolderConfiguration&)> change;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"Label", [](auto& c) { c.Label = "other"; }, false},
      {"RawPath",
       [](auto& c) {
         c.RawPath += "/sub";
         c.prepare();
       },
       true},
      {"Type", [](auto& c) { c.Type = config::FolderTypeReadWrite; }, true},
      {"Devices",
       [](auto& c) {
         c.Devices.push_back({ID(9), {}});
       },
       true},
      {"Devices.IntroducedBy", [](auto& c) { c.Devices[0].IntroducedBy = ID(7); }, true},
      {"RescanIntervalS", [](auto& c) { c.RescanIntervalS = 61; }, true},
      {"IgnorePerms", [](auto& c) { c.IgnorePerms = true; }, true},
      {"AutoNormalize", [](auto& c) { c.AutoNormalize = !c.AutoNormalize; }, true},
      {"MinDiskFreePct", [](auto& c) { c.MinDiskFreePct = 2.5; }, true},
      {"Versioning.Type", [](auto& c) { c.Versioning.Type = "simple"; }, true},
      {"Versioning.Params", [](auto& c) { c.Versioning.Params["keep"] = "3"; }, true},
      {"Copiers", [](auto& c) { c.Copiers = 2; }, true},
      {"Pullers", [](auto& c) { c.Pullers = 2; }, true},
      {"Hashers", [](auto& c) { c.Hashers = 2; }, true},
      {"Order", [](auto& c) { c.Order = config::OrderAlphabetic; }, true},
      {"IgnoreDelete", [](auto& c) { c.IgnoreDelete = true; }, true},
      {"ScanProgressIntervalS", [](auto& c) { c.ScanProgressIntervalS = 9; }, true},
      {"PullerSleepS", [](auto& c) { c.PullerSleepS = 9; }, true},
      {"PullerPauseS", [](auto& c) { c.PullerPauseS = 9; }, true},
      {"MaxConflicts", [](auto& c) { c.MaxConflicts = 9; }, true},
      {"DisableSparseFiles", [](auto& c) { c.DisableSparseFiles = true; }, true},
      {"DisableTempIndexes", [](auto& c) { c.DisableTempIndexes = true; }, true},
      {"Fsync", [](auto& c) { c.Fsync = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    config::Configuration from = fx.cfg()->RawCopy();
    // Only this copy is changed. The fixture's stored configuration stays as it is, so a row's
    // change does not leak into the next.
    config::Configuration to = from;
    c.change(to.Folders[0]);
    // Holding the old runner keeps its address in use, so a new runner can never compare equal to
    // it by chance.
    auto before = runnerOf("f1");
    // Folder changes are applied while running, so the commit is accepted even for rows that
    // restart the folder.
    EXPECT_TRUE(fx.m->CommitConfiguration(from, to));
    EXPECT_EQ(runnerOf("f1") != before, c.restarts);
    // Back to the original for the next row.
    fx.m->RestartFolder(from.Folders[0]);
  }
}

// The commit answers true when the option change can be taken up in place and false when it
// cannot. The last three rows are samples from outside the five accepted options.
TEST_F(RegistryTest, OnlyFiveOptionsChangeWithoutARestart) {
  struct Case {
    const char* option;
    std::function<void(config::OptionsConfiguration&)> change;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"URAccepted", [](auto& o) { o.URAccepted = 3; }, true},
      {"URUniqueID", [](auto& o) { o.URUniqueID = "abcd1234"; }, true},
      {"ListenAddresses", [](auto& o) { o.ListenAddresses = std::vector<std::string>{"tcp://:1"}; },
       true},
      {"RelaysEnabled", [](auto& o) { o.RelaysEnabled = !o.RelaysEnabled; }, true},
      {"UnackedNotificationIDs", [](auto& o) { o.UnackedNotificationIDs = {"n1"}; }, true},
      {"MaxSendKbps", [](auto& o) { o.MaxSendKbps = 10; }, false},
      {"CacheIgnoredFiles", [](auto& o) { o.CacheIgnoredFiles = !o.CacheIgnoredFiles; }, false},
      {"AlwaysLocalNets", [](auto& o) { o.AlwaysLocalNets = {"10.0.0.0/8"}; }, false},
  };
  for (const auto& c : cases) {
    config::Configuration from = fx.cfg()->RawCopy();
    config::Configuration to = from;
    c.change(to.Options);
    EXPECT_EQ(fx.m->CommitConfiguration(from, to), c.answer) << c.option;
  }
}

// Device 5 is listed by the new folder and device 6 is not; both are connected beforehand. Only
// device 5 may be disconnected, which makes it reconnect with the new folder known.
TEST_F(RegistryTest, ANewFolderIsStartedAndItsConnectedDevicesReconnect) {
  auto listed = std::make_shared<fakeConn>();
  auto other = std::make_shared<fakeConn>();
  ModelTestPeer(*fx.m).addConnection(ID(5), listed);
  ModelTestPeer(*fx.m).addConnection(ID(6), other);

  config::Configuration from = fx.cfg()->RawCopy();
  config::Configuration to = from;
  auto f2 = fx.Folder("f2", config::FolderTypeReadOnly);
  f2.Devices.push_back({ID(5), {}});
  to.Folders.push_back(f2);
  // Taken before the commit, so any deadline set during it as now plus at least 250 ms passes the
  // check below, however slow the machine is.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(fx.m->CommitConfiguration(from, to));

  EXPECT_TRUE(runnerOf("f2"));
  EXPECT_EQ(fx.m->State("f2").state, "idle");
  EXPECT_EQ(listed->closed, 1);
  EXPECT_GE(listed->deadline, before + std::chrono::milliseconds(250));
  EXPECT_EQ(other->closed, 0);
  EXPECT_EQ(ModelTestPeer(*fx.m).deviceFolders(ID(5)), std::vector<std::string>{"f2"});

  // Removing it again stops its runner, forgets it and closes the shared connection.
  auto r2 = runnerOf("f2");
  // The same two configurations swapped: f2 is in the old one and missing from the new one, which
  // makes this a removal.
  EXPECT_TRUE(fx.m->CommitConfiguration(to, from));
  EXPECT_FALSE(runnerOf("f2"));
  // One close came from adding the folder and one from removing it. Nothing reports the fake
  // connection's end to the model, so it was still registered the second time.
  EXPECT_EQ(listed->closed, 2);
  EXPECT_TRUE(ModelTestPeer(*fx.m).deviceFolders(ID(5)).empty());
  // The test still holds the removed runner. Its requests must come back with an error instead of
  // waiting for a loop that has ended.
  EXPECT_TRUE(r2->Scan({}).Is(errFolderStopped));
  EXPECT_TRUE(r2->DelayScan(std::chrono::seconds(1)).Is(errFolderStopped));
}

// Device 5 shares the folder already and device 6 is being added, with both connected. The commit
// closes the connection of the device listed before and leaves that of the new one open.
TEST_F(RegistryTest, AddingADeviceDisconnectsTheDevicesListedBefore) {
  auto before = std::make_shared<fakeConn>();
  auto added = std::make_shared<fakeConn>();
  config::Configuration from = fx.cfg()->RawCopy();
  from.Folders[0].Devices.push_back({ID(5), {}});
  // Makes the running folder match the from configuration, with device 5 as a member, before the
  // commit compares from and to.
  fx.m->RestartFolder(from.Folders[0]);
  ModelTestPeer(*fx.m).addConnection(ID(5), before);
  ModelTestPeer(*fx.m).addConnection(ID(6), added);

  config::Configuration to = from;
  to.Folders[0].Devices.push_back({ID(6), {}});
  EXPECT_TRUE(fx.m->CommitConfiguration(from, to));
  EXPECT_EQ(before->closed, 1);
  EXPECT_EQ(added->closed, 0);
}

// Both calls replace the runner of a folder that is already running, so three different runners
// are seen in turn.
TEST_F(RegistryTest, AddingOrStartingARegisteredFolderRestartsIt) {
  auto first = runnerOf("f1");
  fx.m->StartFolder("f1");
  auto second = runnerOf("f1");
  EXPECT_NE(first, second);
  auto changed = f;
  changed.RescanIntervalS = 5;
  fx.m->AddFolder(changed);
  EXPECT_NE(runnerOf("f1"), second);
  // The first runner has been replaced twice by now; still held here, it must refuse work instead
  // of scanning beside its successor.
  EXPECT_TRUE(first->Scan({}).Is(errFolderStopped));
}

// Takes one scanned file through restart, reset and removal. Restart keeps its record, reset drops
// the record but keeps the folder running, and removal drops both record and folder.
TEST_F(RegistryTest, RemoveDropsTheIndexRestartAndResetAsStated) {
  fx.Serve();
  MakeFile(f.Path() + "/a", "a");
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the scan succeeded.
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  ASSERT_TRUE(fx.m->CurrentFolderFile("f1", "a"));

  fx.m->RestartFolder(f);
  EXPECT_TRUE(fx.m->CurrentFolderFile("f1", "a"));  // restart keeps the data

  fx.m->ResetFolder("f1");
  EXPECT_EQ(fx.m->State("f1").state, "idle");  // still registered and running
  // Opens a file set of its own on the database, so the check looks at the stored records without
  // going through the model.
  EXPECT_FALSE(db::NewFileSet("f1", fx.db())->Get(protocol::LocalDeviceID, "a"));

  // Puts the record back after the reset. Without this scan the check after the removal would pass
  // even if RemoveFolder dropped nothing.
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  fx.m->RemoveFolder("f1");
  EXPECT_FALSE(db::NewFileSet("f1", fx.db())->Get(protocol::LocalDeviceID, "a"));
  EXPECT_EQ(fx.m->State("f1").state, "");
  // The folder is unknown now, which is a different error from the errFolderStopped of a
  // registered folder whose runner has ended.
  EXPECT_TRUE(fx.m->ScanFolder("f1").Is(errNoSuchFolder));
}

TEST_F(RegistryTest, ARemovedAndReaddedFolderHasANewLocalIndexID) {
  const protocol::IndexID before =
      ModelTestPeer(*fx.m).fileSet("f1")->IndexID(protocol::LocalDeviceID);
  // Zero must be ruled out on both sides, or an ID that was missing once would pass as a changed
  // one.
  ASSERT_NE(before, 0u);
  fx.m->RemoveFolder("f1");
  fx.m->AddFolder(f);
  const protocol::IndexID after =
      ModelTestPeer(*fx.m).fileSet("f1")->IndexID(protocol::LocalDeviceID);
  EXPECT_NE(after, 0u);
  EXPECT_NE(after, before);
}

// A folder never added and one added but not started answer alike: empty state, zero time and no
// error.
TEST_F(RegistryTest, StateOfFoldersWithoutRunner) {
  auto f3 = fx.Folder("f3", config::FolderTypeReadOnly);
  fx.m->AddFolder(f3);
  for (const char* id : {"unknown", "f3"}) {
    auto s = fx.m->State(id);
    EXPECT_EQ(s.state, "") << id;
    EXPECT_EQ(s.changed, std::chrono::system_clock::time_point{}) << id;
    EXPECT_FALSE(s.err) << id;
  }
}

TEST(Registry, ANewFolderGetsItsDirectoryAndMarker) {
  ModelFixture fx;
  fx.Make();
  // The parent directory is missing too, so the start has to create the whole path.
  auto f = config::NewFolderConfiguration("new", fx.home() + "/deep/new");
  f.Type = config::FolderTypeReadOnly;
  fx.m->AddFolder(f);
  fx.m->StartFolder("new");
  struct stat st;
  ASSERT_EQ(::stat(f.Path().c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions, which must be for
  // the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(f.HasMarker());
}

// A local record shows that the folder held data before. Its directory is missing, and starting
// the folder must leave it missing.
TEST(Registry, AFolderWithLocalRecordsIsNotRecreated) {
  ModelFixture fx;
  fx.Make();
  auto f = config::NewFolderConfiguration("old", fx.home() + "/old");
  f.Type = config::FolderTypeReadOnly;
  std::vector<FileInfo> recs(1);
  recs[0].Name = "x";
  recs[0].Version = recs[0].Version.Update(1);
  // Stored before the folder is added, so that the record is already there when the model first
  // opens the folder.
  ASSERT_FALSE(db::NewFileSet("old", fx.db())->Update(protocol::LocalDeviceID, recs));
  fx.m->AddFolder(f);
  fx.m->StartFolder("old");
  EXPECT_FALSE(std::filesystem::exists(f.Path()));
}

// Device 9 has a record in the database but is not among the folder's devices. Starting the folder
// drops the record, and the device's sequence falls from 4 back to 0.
TEST(Registry, StaleDevicesAreForgottenAtStart) {
  ModelFixture fx;
  auto f = fx.Folder("f1", config::FolderTypeReadOnly);
  fx.Make({f});
  std::vector<FileInfo> recs(1);
  recs[0].Name = "x";
  recs[0].Sequence = 4;
  recs[0].Version = recs[0].Version.Update(9);
  ASSERT_FALSE(db::NewFileSet("f1", fx.db())->Update(ID(9), recs));
  fx.m->AddFolder(f);
  fx.m->StartFolder("f1");
  auto fset = ModelTestPeer(*fx.m).fileSet("f1");
  EXPECT_FALSE(fset->Get(ID(9), "x"));
  EXPECT_EQ(fset->Sequence(ID(9)), 0);
}

// These are caller mistakes, not runtime failures, so they surface as a thrown PanicError and not
// as a returned Error.
TEST(Registry, EmptyFolderIDsAndUnknownFoldersAreBugs) {
  ModelFixture fx;
  fx.Make();
  EXPECT_THROW(fx.m->AddFolder(config::FolderConfiguration{}), PanicError);
  EXPECT_THROW(fx.m->RestartFolder(config::FolderConfiguration{}), PanicError);
  EXPECT_THROW(fx.m->StartFolder("nope"), PanicError);
}

// Checks both barriers: verification names the bad type in its error, and a folder added without
// verification ends up in the error state with no scan run.
TEST(Registry, AnUnknownVersioningTypeIsRefusedAndNeverRuns) {
  ModelFixture fx;
  auto f = fx.Folder("f1", config::FolderTypeReadOnly);
  f.Versioning.Type = "bogus";
  fx.Make();
  config::Configuration from = fx.cfg()->RawCopy();
  config::Configuration to = from;
  to.Folders.push_back(f);
  Error err = fx.m->VerifyConfiguration(from, to);
  EXPECT_NE(err.message().find("unknown versioning type \"bogus\""), std::string::npos)
      << err.message();

  // A configuration that has one anyway keeps the folder in the error state.
  fx.m->AddFolder(f);
  fx.m->StartFolder("f1");
  EXPECT_EQ(fx.m->State("f1").state, "error");
  EXPECT_NE(fx.m->State("f1").err.message().find("bogus"), std::string::npos);
  // The folder is registered, so the answer is errFolderStopped and not errNoSuchFolder.
  EXPECT_TRUE(fx.m->ScanFolder("f1").Is(errFolderStopped));
}

// Runs the same setup for both folder types. Only the send-receive folder may warn, and only about
// config.xml.
TEST(Registry, ProtectedFilesInsideASendReceiveFolderAreWarnedAbout) {
  readWriteAsReadOnly rw;
  for (auto type : {config::FolderTypeReadWrite, config::FolderTypeReadOnly}) {
    ModelFixture fx;
    auto f = fx.Folder("f1", type);
    // The three paths cover a plain hit, a file inside the folder that the ignore patterns
    // exclude, and a sibling directory. The last one, f1's path followed by "2/elsewhere", shares
    // the folder's path as a string prefix but is not inside it.
    fx.protectedFiles = {f.Path() + "/config.xml", f.Path() + "/ignored.db",
                         f.Path() + "2/elsewhere"};
    // Written before the folder is added, so the pattern exists by the time the protected files
    // are checked.
    MakeFile(f.Path() + "/.qmignore", "ignored.db\n");
    fx.Make({f});
    // Log lines are collected across tests, so only those after this mark belong to this start.
    const size_t mark = LogLines::Get().Mark();
    fx.m->AddFolder(f);
    fx.m->StartFolder("f1");
    auto warned = LogLines::Get().Since(mark, "Some protected files may be overwritten");
    if (type == config::FolderTypeReadOnly) {
      EXPECT_TRUE(warned.empty());
      continue;
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("The at risk files are: " + f.Path() + "/config.xml"),
              std::string::npos)
        << warned[0];
    EXPECT_EQ(warned[0].find("ignored.db"), std::string::npos) << warned[0];
    EXPECT_EQ(warned[0].find("elsewhere"), std::string::npos) << warned[0];
  }
}

TEST(Registry, StartAndStringTexts) {
  ModelFixture fx;
  auto f = fx.Folder("f1", config::FolderTypeReadOnly);
  fx.Make({f});
  const size_t mark = LogLines::Get().Mark();
  fx.m->AddFolder(f);
  fx.m->StartFolder("f1");
  EXPECT_EQ(LogLines::Get().Since(mark, "Ready to synchronize f1 (readonly)").size(), 1u);
  EXPECT_TRUE(HasPrefix(fx.m->String(), "model@0x")) << fx.m->String();
  auto r = ModelTestPeer(*fx.m).runner("f1");
  EXPECT_TRUE(HasPrefix(r->String(), "roFolder/f1@0x")) << r->String();
  // A send-only runner pulls nothing, so it has neither files in progress nor files waiting.
  auto [busy, queued] = r->Jobs();
  EXPECT_TRUE(busy.empty());
  EXPECT_TRUE(queued.empty());
}

// --- local change events ---

TEST(LocalChangeDetected, ActionFollowsTheVersionAndDeletion) {
  // The folder is added but never started: the records are handed to the update methods directly,
  // so no scan or runner is involved.
  ModelFixture fx;
  auto f = fx.Folder("f1", config::FolderTypeReadOnly);
  fx.Make({f});
  fx.m->AddFolder(f);
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> counters;
    bool deleted;
    bool dir;
    const char* action;
    const char* type;
  };
  // A record counts as added only with a single version counter at value 1. A value of 2, or a
  // second device's counter, makes it modified; the deleted flag overrides both.
  const std::vector<Case> cases = {
      {{{1, 1}}, false, false, "added", "file"},
      {{{7, 1}}, false, true, "added", "dir"},  // whichever device the counter belongs to
      {{{1, 2}}, false, false, "modified", "file"},
      {{{1, 1}, {7, 1}}, false, false, "modified", "file"},
      {{{1, 1}}, true, false, "deleted", "file"},  // deleted wins over added
      {{{1, 3}}, true, true, "deleted", "dir"},
  };
  std::vector<FileInfo> recs;
  for (size_t i = 0; i < cases.size(); i++) {
    FileInfo fi;
    fi.Name = "n" + std::to_string(i);
    // Counters are written directly instead of through Update, so each row has exactly the version
    // it states.
    for (auto [id, v] : cases[i].counters) fi.Version.Counters.push_back({id, v});
    fi.Deleted = cases[i].deleted;
    if (cases[i].dir) fi.Type = protocol::FileInfoTypeDirectory;
    recs.push_back(fi);
  }
  const size_t mark = fx.events.Mark();
  ASSERT_FALSE(fx.m->updateLocalsFromScanning("f1", recs));
  auto evs = fx.events.Of(events::LocalChangeDetected, mark);
  // One change event per record, in the order given, but a single index update for the whole
  // batch: six records give six events and one update with items 6.
  ASSERT_EQ(evs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(evs[i]["action"], cases[i].action) << i;
    EXPECT_EQ(evs[i]["type"], cases[i].type) << i;
    EXPECT_EQ(evs[i]["path"], f.Path() + "/n" + std::to_string(i));
  }
  auto updates = fx.events.Of(events::LocalIndexUpdated, mark);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["items"], cases.size());

  // The puller's commits announce no local change.
  const size_t mark2 = fx.events.Mark();
  recs.resize(1);
  // Gives the remaining record a newer version than the stored one, so the pulled update is a real
  // change.
  recs[0].Version = recs[0].Version.Update(1);
  ASSERT_FALSE(fx.m->updateLocalsFromPulling("f1", recs));
  EXPECT_TRUE(fx.events.Of(events::LocalChangeDetected, mark2).empty());
  EXPECT_EQ(fx.events.Of(events::LocalIndexUpdated, mark2).size(), 1u);
  // A folder the model does not have stores and publishes nothing.
  ASSERT_FALSE(fx.m->updateLocalsFromScanning("gone", recs));
  // Still the one update from the pull: the call for the unknown folder returned no error and
  // published nothing.
  EXPECT_EQ(fx.events.Of(events::LocalIndexUpdated, mark2).size(), 1u);
}

// --- runners ---

TEST(Runner, ScansRightAfterStartAndAfterASupervisorRestart) {
  ModelFixture fx;
  auto f = fx.Folder("f1", config::FolderTypeReadOnly);
  // Zero switches the repeated scans off; the scan right after the start still takes place.
  f.RescanIntervalS = 0;
  fx.Make({f});
  // The end of the first scan fails the runner, as an unexpected error would.
  std::atomic<int> scans{0};
  std::atomic<bool> failed{false};
  auto record = fx.events.publisher();
  // The fixture's model goes first, because the new one with its own publish hook uses the same
  // configuration and database.
  fx.m.reset();
  ModelOptions opts;
  opts.clock = &fx.clock;
  // Wraps the fixture's recorder to count scans and to inject one failure. The event is recorded
  // before the throw, so the recorder sees the failing transition as well.
  opts.publish = [&](events::EventType t, events::Data d) {
    const bool scanning = t == events::StateChanged && d["to"] == "scanning";
    const bool idle = t == events::StateChanged && d["to"] == "idle";
    record(t, d);
    if (scanning) scans++;
    // exchange returns the previous value, so only the first change to idle throws and the
    // restarted run goes through.
    if (idle && !failed.exchange(true)) throw PanicError("injected failure");
  };
  // A fixed answer keeps the scans independent of how full the test machine's disk is.
  opts.diskFreePct = [](std::string_view) -> Result<double> { return 50.0; };
  fx.m = NewModel(fx.cfg(), fx.own, "own", "quillmere", "v", fx.db(), {}, std::move(opts));
  fx.m->AddFolder(f);
  fx.m->StartFolder("f1");
  const size_t logMark = LogLines::Get().Mark();
  fx.Serve();

  // Each run of Serve arms the timer for 1 ms, also the one after the failure.
  for (int want = 1; want <= 2; want++) {
    // Up to 2000 turns of 5 ms, about ten seconds of real time per scan. The clock moves in small
    // steps because an advance made before the runner has armed its timer would not fire it.
    for (int i = 0; i < 2000 && scans < want; i++) {
      fx.clock.Advance(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(scans, want);
  }
  // Without an interval no further periodic scan comes, but requests are served.
  fx.clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(fx.m->ScanFolder("f1"));
  // Two scans from the two runs plus the one requested. A periodic scan during the hour just
  // skipped would make it four.
  EXPECT_EQ(scans, 3);
  // Only the periodic scan that succeeded, in the second run of Serve, counts as the first.
  EXPECT_EQ(LogLines::Get().Since(logMark, "Completed initial scan (ro) of folder f1").size(), 1u);
}

// With an interval of 3600 seconds, a scan after 10 seconds can only come from the delay. The test
// stops at 9 seconds to show that it does not come early.
TEST(Runner, DelayScanMovesThePeriodicScan) {
  ModelFixture fx;
  auto f = fx.Folder("f1", config::FolderTypeReadOnly);
  f.RescanIntervalS = 3600;
  fx.Make({f});
  fx.StartAll();
  fx.m->DelayScan("f1", std::chrono::seconds(10));
  // The loop takes the next request only once it has re-armed the timer.
  ASSERT_FALSE(fx.m->ScanFolder("f1"));
  // Taken after the requested scan has returned, so its state changes are not mistaken for those
  // of the delayed one.
  const size_t mark = fx.events.Mark();
  fx.clock.Advance(std::chrono::seconds(9));
  // Gives the runner's thread real time to act, or the check that nothing happened would pass just
  // because it ran too soon.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fx.events.Of(events::StateChanged, mark).empty());
  fx.clock.Advance(std::chrono::seconds(1));
  // Waits up to two seconds of real time for both transitions, into scanning and back to idle.
  for (int i = 0; i < 400 && fx.events.Of(events::StateChanged, mark).size() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto evs = fx.events.Of(events::StateChanged, mark);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["to"], "scanning");
  EXPECT_EQ(evs[1]["to"], "idle");
}

// --- override ---

TEST(Override, MakesTheLocalStateWinOnSendOnlyFoldersOnly) {
  readWriteAsReadOnly rw;
  for (auto type : {config::FolderTypeReadOnly, config::FolderTypeReadWrite}) {
    ModelFixture fx;
    auto f = fx.Folder("f1", type);
    // Device 9 must be listed, since starting a folder drops the records of devices that it is not
    // shared with.
    f.Devices.push_back({ID(9), {}});
    fx.Make({f});
    fx.m->AddFolder(f);
    fx.m->StartFolder("f1");
    std::vector<FileInfo> remote(1);
    remote[0].Name = "theirs";
    remote[0].Size = 5;
    remote[0].Sequence = 1;
    remote[0].Version = remote[0].Version.Update(ID(9).Short());
    ASSERT_FALSE(ModelTestPeer(*fx.m).fileSet("f1")->Update(ID(9), remote));

    fx.m->Override("f1");
    auto local = fx.m->CurrentFolderFile("f1", "theirs");
    if (type == config::FolderTypeReadWrite) {
      EXPECT_FALSE(local);
      continue;
    }
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->Deleted);
    EXPECT_EQ(local->Size, 0);
    // The new version keeps the remote's counter and adds our own, 1 and 1. It therefore succeeds
    // the remote version instead of conflicting with it, and becomes the global one.
    EXPECT_EQ(local->Version.Counter(ID(9).Short()), 1u);
    EXPECT_EQ(local->Version.Counter(fx.own.Short()), 1u);
    auto global = fx.m->CurrentGlobalFile("f1", "theirs");
    ASSERT_TRUE(global);
    EXPECT_TRUE(global->Deleted);
  }
}

// --- statistics references and current records ---

TEST(Stats, ConnectedToStoresLastSeenAtMostOnceASecond) {
  ModelFixture fx;
  fx.Make();
  const DeviceID dev = ID(5);
  auto ref = stats::NewDeviceStatisticsReference(fx.db(), dev.String());
  // The value read before anything is stored, kept as the reference for "not written yet".
  const db::Time never = ref->GetLastSeen();

  // Asking about a device that is not connected must not count as seeing it.
  EXPECT_FALSE(fx.m->ConnectedTo(dev));
  EXPECT_TRUE(ref->GetLastSeen().Equal(never));

  ModelTestPeer(*fx.m).addConnection(dev, std::make_shared<fakeConn>());
  EXPECT_TRUE(fx.m->ConnectedTo(dev));
  const db::Time first = ref->GetLastSeen();
  EXPECT_FALSE(first.Equal(never));
  // Real time passes but the model's clock stands still, so the next call falls within the same
  // second and must leave the stored time alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fx.m->ConnectedTo(dev));
  EXPECT_TRUE(ref->GetLastSeen().Equal(first));  // coalesced
  // A full second on the model's clock is enough for the next call to store a new time.
  fx.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(fx.m->ConnectedTo(dev));
  EXPECT_FALSE(ref->GetLastSeen().Equal(first));

  // References are made for anything asked for, and cached.
  EXPECT_EQ(fx.m->deviceStatRef(ID(77)), fx.m->deviceStatRef(ID(77)));
  EXPECT_EQ(fx.m->folderStatRef("nope"), fx.m->folderStatRef("nope"));
}

TEST(Stats, SequencesAndRecordsOfHeldAndUnknownFolders) {
  ModelFixture fx;
  auto f = fx.Folder("f1", config::FolderTypeReadOnly);
  f.Devices.push_back({ID(9), {}});
  fx.Make({f});
  // Registration is enough for these queries; the folder is never started.
  fx.m->AddFolder(f);
  // The second value tells whether the folder is held: an unknown one gives 0 and false, a held
  // one without records 0 and true.
  EXPECT_EQ(fx.m->CurrentSequence("nope"), (std::pair<int64_t, bool>(0, false)));
  EXPECT_EQ(fx.m->RemoteSequence("nope"), (std::pair<int64_t, bool>(0, false)));
  EXPECT_FALSE(fx.m->CurrentFolderFile("nope", "a"));
  EXPECT_FALSE(fx.m->CurrentGlobalFile("nope", "a"));
  EXPECT_EQ(fx.m->RemoteSequence("f1"), (std::pair<int64_t, bool>(0, true)));

  std::vector<FileInfo> remote(2);
  remote[0].Name = "a";
  remote[0].Sequence = 40;
  remote[0].Version = remote[0].Version.Update(9);
  remote[1].Name = "b";
  remote[1].Sequence = 42;
  remote[1].Version = remote[1].Version.Update(9);
  ASSERT_FALSE(ModelTestPeer(*fx.m).fileSet("f1")->Update(ID(9), remote));
  // The result is the highest sequence that the remote device announced, 42, and not the number of
  // its records.
  EXPECT_EQ(fx.m->RemoteSequence("f1"), (std::pair<int64_t, bool>(42, true)));
  EXPECT_EQ(fx.m->CurrentSequence("f1"), (std::pair<int64_t, bool>(0, true)));
  // A record announced only by the remote device appears in the global view but not in the local
  // one.
  EXPECT_TRUE(fx.m->CurrentGlobalFile("f1", "b"));
  EXPECT_FALSE(fx.m->CurrentFolderFile("f1", "b"));

  FileInfo got;
  got.Name = "b";
  fx.m->receivedFile("f1", got);
  // Reads through a separate statistics reference, which shows that the name was stored in the
  // database and not just kept by the model.
  EXPECT_EQ(stats::NewFolderStatisticsReference(fx.db(), "f1")->GetLastFile().Filename, "b");
}

}  // namespace
}  // namespace qm::model
