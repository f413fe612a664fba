/*
 * Checks the folder state tracker, the rescan delay formula and the folder health check. The
 * tracker test makes a chain of changes and compares the recorded events with them. The health
 * tests build a folder on disk through a fixture, break one thing at a time and compare the
 * returned error, then follow how a result reaches the runner of a started folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "model/testing.h"

namespace qm::model {
namespace {

using testing::EventRecorder;
using testing::ModelFixture;

// --- state tracker ---

TEST(StateTracker, EventsFollowTheChanges) {
  EventRecorder rec;
  stateTracker st("f1", rec.publisher());

  struct Step {
    std::function<void()> change;
    bool publishes;
  };
  const Error first("disk on fire");
  // The steps share one tracker and run in order, so each expectation depends on the state the
  // previous step left. Inserting or moving a step changes what the later ones should publish.
  const std::vector<Step> steps = {
      {[&] { st.clearError(); }, false},                          // not in error: nothing
      {[&] { st.setState(folderState::FolderIdle); }, false},     // same state: nothing
      {[&] { st.setState(folderState::FolderScanning); }, true},  // first change: no duration
      {[&] { st.setError(first); }, true},
      {[&] { st.setError(Error("disk on fire")); }, false},  // same text, other identity
      {[&] { st.setError(Error("disk gone")); }, true},      // error to error
      {[&] { st.clearError(); }, true},
      {[&] { st.clearError(); }, false},
  };
  size_t expected = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    steps[i].change();
    // The flag adds 0 or 1, and checking the total after every step pins a missing or extra event
    // to the step that caused it.
    expected += steps[i].publishes;
    ASSERT_EQ(rec.Of(events::StateChanged).size(), expected) << "step " << i;
  }
  auto evs = rec.Of(events::StateChanged);
  ASSERT_EQ(evs.size(), 4u);

  // Comparing the whole object also shows that the first event has no "duration" key.
  EXPECT_EQ(evs[0], events::Data::parse(R"({"folder":"f1","to":"scanning","from":"idle"})"));
  EXPECT_EQ(evs[1]["from"], "scanning");
  EXPECT_EQ(evs[1]["to"], "error");
  EXPECT_EQ(evs[1]["error"], "disk on fire");
  EXPECT_TRUE(evs[1]["duration"].is_number_float());
  EXPECT_EQ(evs[2]["from"], "error");
  EXPECT_EQ(evs[2]["to"], "error");
  EXPECT_EQ(evs[2]["error"], "disk gone");
  EXPECT_EQ(evs[3]["to"], "idle");
  // The event for leaving the error state names it only in "from"; the error text is not repeated.
  EXPECT_FALSE(evs[3].contains("error"));
  for (size_t i = 1; i < evs.size(); i++) EXPECT_TRUE(evs[i].contains("duration")) << i;

  auto now = st.getState();
  EXPECT_EQ(now.state, folderState::FolderIdle);
  EXPECT_FALSE(now.err);
}

TEST(StateTracker, SettingTheErrorStateDirectlyIsABug) {
  EventRecorder rec;
  stateTracker st("f1", rec.publisher());
  // The panic comes before any assignment, so the tracker must still be idle afterwards.
  EXPECT_THROW(st.setState(folderState::FolderError), PanicError);
  EXPECT_EQ(st.getState().state, folderState::FolderIdle);
  EXPECT_EQ(String(static_cast<folderState>(7)), "unknown");
}

TEST(FolderScanner, RescanDelayStaysWithinAQuarterOfTheInterval) {
  const auto i = std::chrono::duration_cast<Clock::Duration>(std::chrono::seconds(60));
  EXPECT_EQ(rescanDelay(i, 0), std::chrono::seconds(45));
  // The largest draw is 2i - 1, and (3i + 2i - 1) / 4 lies a quarter of a tick below 75 s. Integer
  // division rounds that down to one whole tick below.
  EXPECT_EQ(rescanDelay(i, 2 * i.count() - 1), std::chrono::seconds(75) - Clock::Duration(1));
  EXPECT_EQ(rescanDelay(i, i.count()), std::chrono::seconds(60));
}

// --- health check ---

TEST(CheckFolderHealth, FindsTheFirstProblem) {
  struct Case {
    const char* name;
    // Runs before the model is made, so the model sees the edited configuration; an empty function
    // changes nothing.
    std::function<void(config::FolderConfiguration&)> edit;
    // One reading serves both the folder's disk and the home disk, so which limit is tested
    // depends on whether the case sets a folder minimum.
    double freePct;
    const Error* want;  // null: healthy
  };
  // Both limits are tested at the edge: 10 passes and 9.99 fails for the folder, 1 passes and 0.99
  // fails for the home disk. In "path problems hide free space" the reading of 0.1 would fail the
  // home disk too, so getting the path error proves the order of the checks.
  const std::vector<Case> cases = {
      {"healthy", {}, 50, nullptr},
      {"empty path",
       [](auto& f) {
         f.RawPath.clear();
         f.cachedPath.clear();
       },
       50, &errFolderPathEmpty},
      {"path is a file",
       [](auto& f) {
         // The file exists, so stat succeeds and only the directory test can reject the path.
         testing::MakeFile(f.Path() + "-file", "x");
         f.RawPath = f.Path() + "-file";
         f.prepare();
       },
       50, &errFolderPathMissing},
      {"path missing",
       [](auto& f) {
         f.RawPath = f.Path() + "-gone";
         f.prepare();
       },
       50, &errFolderPathMissing},
      {"marker missing", [](auto& f) { ::unlink((f.Path() + "/.qmfolder").c_str()); }, 50,
       &errFolderMarkerMissing},
      {"path problems hide free space",
       [](auto& f) {
         f.RawPath.clear();
         f.cachedPath.clear();
       },
       0.1, &errFolderPathEmpty},
      {"folder free space at the minimum", [](auto& f) { f.MinDiskFreePct = 10; }, 10, nullptr},
      {"folder free space below the minimum", [](auto& f) { f.MinDiskFreePct = 10; }, 9.99,
       &errFolderNoSpace},
      {"no folder minimum; home disk at its minimum", {}, 1, nullptr},
      {"home disk below its minimum", {}, 0.99, &errHomeDiskNoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edits touch files on disk as well as the configuration, so each case gets its own
    // fixture.
    ModelFixture fx;
    auto f = fx.Folder("f1", config::FolderTypeReadOnly);
    if (c.edit) c.edit(f);
    fx.Make({f});
    fx.freePct = c.freePct;
    Error err = fx.m->CheckFolderHealth("f1");
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(err.Is(*c.want)) << err.message();
    }
  }
}

TEST(CheckFolderHealth, MovesTheRunnerIntoAndOutOfTheErrorState) {
  ModelFixture fx;
  auto f = fx.Folder("f1", config::FolderTypeReadOnly);
  fx.Make({f});
  fx.m->AddFolder(f);
  fx.m->StartFolder("f1");
  // Remembers the current place in the log so that the counts below cover only lines written from
  // here on.
  auto mark = testing::LogLines::Get().Mark();

  ::unlink((f.Path() + "/.qmfolder").c_str());
  EXPECT_TRUE(fx.m->CheckFolderHealth("f1").Is(errFolderMarkerMissing));
  EXPECT_EQ(fx.m->State("f1").state, "error");
  EXPECT_EQ(fx.m->State("f1").err.message(), "folder marker missing");
  // The disk runs low before the marker is put back, so no healthy check comes in between and the
  // runner moves straight from one error to the other. That is the only way to reach the "error
  // changed" line.
  fx.freePct = 0.5;
  testing::MakeFile(f.Path() + "/.qmfolder", "");
  EXPECT_TRUE(fx.m->CheckFolderHealth("f1").Is(errHomeDiskNoSpace));
  fx.freePct = 50;
  EXPECT_FALSE(fx.m->CheckFolderHealth("f1"));
  EXPECT_EQ(fx.m->State("f1").state, "idle");

  // Three checks with three outcomes leave one line each: the first failure stops the folder, the
  // second changes the error and the third clears it.
  auto& lines = testing::LogLines::Get();
  EXPECT_EQ(lines.Since(mark, "Stopping folder \"Label f1\" (f1) - folder marker missing").size(),
            1u);
  EXPECT_EQ(lines
                .Since(mark,
                       "Folder \"Label f1\" (f1) error changed: \"folder marker missing\" -> "
                       "\"home disk has insufficient free space\"")
                .size(),
            1u);
  EXPECT_EQ(lines.Since(mark, "Folder \"f1\" error is cleared, restarting").size(), 1u);
}

TEST(CheckFolderHealth, AFolderGoneFromTheConfigurationKeepsItsState) {
  ModelFixture fx;
  auto f = fx.Folder("f1", config::FolderTypeReadOnly);
  fx.Make({});  // the live configuration lacks the folder
  fx.m->AddFolder(f);
  fx.m->StartFolder("f1");
  // The runner exists but the configuration lookup fails first, so the error is returned without
  // being set on the runner, which stays idle.
  Error err = fx.m->CheckFolderHealth("f1");
  EXPECT_EQ(err.message(), "folder does not exist");
  EXPECT_EQ(fx.m->State("f1").state, "idle");
}

}  // namespace
}  // namespace qm::model
