/*
 * Checks what a send-receive runner holds and answers after construction, without starting its
 * loop. Make builds a model with one folder and takes the runner from the factory table, while the
 * test of the defaults constructs it directly. The pull timer follows the fixture's clock, which
 * the test advances by hand.
 */
#include "model/rwfolder.h"

#include <gtest/gtest.h>

#include "model/testing.h"

namespace qm::model {
namespace {

using namespace std::chrono_literals;
using testing::ModelFixture;

class RWFolderTest : public ::testing::Test {
 protected:
  std::shared_ptr<rwFolder> Make(const std::function<void(config::FolderConfiguration&)>& edit =
                                     {}) {
    auto cfg = fx.Folder("f", config::FolderTypeReadWrite);
    if (edit) edit(cfg);
    fx.Make({cfg});
    auto svc = folderFactories().at(config::FolderTypeReadWrite)(*fx.m, cfg, nullptr, nullptr);
    auto rw = std::dynamic_pointer_cast<rwFolder>(svc);
    // A wrong type makes the cast yield null. The check cannot be an ASSERT, which returns void
    // and so does not compile in a function with a result.
    EXPECT_NE(rw, nullptr) << "type 0 must make the send-receive runner";
    return rw;
  }
  ModelFixture fx;
};

TEST_F(RWFolderTest, WorkerCountsAndWaitsDefaultForZeroAndNegative) {
  struct Case {
    int copiers, pullers, sleepS, pauseS;
    int wantCopiers, wantPullers;
    Clock::Duration wantSleep, wantPause;
  };
  // Zero and negative settings both give 1 copier, 16 pullers, 10s and 60s; the last row shows
  // that positive values are kept.
  const Case cases[] = {
      {0, 0, 0, 0, 1, 16, 10s, 60s},
      {-3, -1, -5, -7, 1, 16, 10s, 60s},
      {2, 4, 3, 5, 2, 4, 3s, 5s},
  };
  for (const auto& c : cases) {
    ModelFixture local;
    auto cfg = local.Folder("f", config::FolderTypeReadWrite);
    cfg.Copiers = c.copiers;
    cfg.Pullers = c.pullers;
    cfg.PullerSleepS = c.sleepS;
    cfg.PullerPauseS = c.pauseS;
    local.Make({cfg});
    rwFolder rw(*local.m, cfg, nullptr, nullptr, modelPullerServices(*local.m));
    EXPECT_EQ(rw.copiers(), c.wantCopiers) << c.copiers;
    EXPECT_EQ(rw.pullers(), c.wantPullers) << c.pullers;
    EXPECT_EQ(rw.sleepDuration(), c.wantSleep) << c.sleepS;
    EXPECT_EQ(rw.pauseDuration(), c.wantPause) << c.pauseS;
  }
}

TEST_F(RWFolderTest, ManyNudgesLeaveOneWaiting) {
  auto rw = Make();
  // Nothing receives here, so IndexUpdated must return without waiting even when a nudge is
  // already pending.
  for (int i = 0; i < 5; i++) rw->IndexUpdated();
  EXPECT_EQ(rw->remoteIndex().Len(), 1u);
  EXPECT_TRUE(rw->remoteIndex().TryRecv().has_value());
  EXPECT_FALSE(rw->remoteIndex().TryRecv().has_value());
}

TEST_F(RWFolderTest, PullTimerRunsFromConstruction) {
  auto rw = Make();
  // The timer is due exactly one second after construction: nothing at 999ms, then a tick when the
  // last millisecond passes.
  fx.clock.Advance(999ms);
  EXPECT_FALSE(rw->pullTimer().C().TryRecv().has_value());
  fx.clock.Advance(1ms);
  EXPECT_TRUE(rw->pullTimer().C().TryRecv().has_value());
}

TEST_F(RWFolderTest, ErrorListKeepsTheFirstTextAndSortsByBytes) {
  auto rw = Make();
  rw->newError("a", Error("first"));
  rw->newError("a", Error("second"));
  rw->newError("B", Error("upper"));
  // Upper case sorts first because the byte of B, 0x42, is below that of a, 0x61.
  EXPECT_EQ(rw->currentErrors(),
            (std::vector<fileError>{{"B", "upper"}, {"a", "first"}}));
  rw->clearErrors();
  EXPECT_TRUE(rw->currentErrors().empty());
}

TEST_F(RWFolderTest, QueuePassThroughAndTextForm) {
  auto rw = Make();
  rw->queue().Push("a", 1, {});
  rw->queue().Push("b", 1, {});
  rw->BringToFront("b");
  EXPECT_EQ(rw->Jobs().second, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(rw->String().starts_with("rwFolder/f@0x")) << rw->String();
}

TEST_F(RWFolderTest, IgnorePermissions) {
  auto rw = Make();
  FileInfo f;
  EXPECT_FALSE(rw->ignorePermissions(f));
  f.NoPermissions = true;
  EXPECT_TRUE(rw->ignorePermissions(f));
  auto ignoring = Make([](auto& c) { c.IgnorePerms = true; });
  EXPECT_TRUE(ignoring->ignorePermissions(FileInfo{}));
}

TEST(RemoveAvailability, SwapsInTheLastEntry) {
  const Availability a{testing::ID(1), false}, b{testing::ID(2), false},
      bt{testing::ID(2), true}, c{testing::ID(3), false};
  // The last entry fills the gap: removing a from {a, b, bt, c} puts c at index 0 and shortens the
  // list to {c, b, bt}. b and bt share a device and differ in the flag, so both fields have to
  // match.
  EXPECT_EQ(removeAvailability({a, b, bt, c}, a), (std::vector<Availability>{c, b, bt}));
  EXPECT_EQ(removeAvailability({a, b, bt, c}, bt), (std::vector<Availability>{a, b, c}));
  EXPECT_EQ(removeAvailability({a, c}, b), (std::vector<Availability>{a, c}));
  EXPECT_TRUE(removeAvailability({}, a).empty());
}

}  // namespace
}  // namespace qm::model
