// The need list as the GUI pages through it: the send-receive runner's files in progress and
// queued first, then the rest of the need, and BringToFront reordering the queue through the
// model.
#include <gtest/gtest.h>

#include "model/rwfolder.h"
#include "model/testing.h"

namespace qm::model {
namespace {

using testing::ModelFixture;

const protocol::DeviceID kPeer = testing::ID(2);

std::vector<std::string> Names(const std::vector<db::FileInfoTruncated>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.Name);
  return out;
}

std::string N(int i) { return "n" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; i++) out.push_back(N(i));
  return out;
}

class NeedFilesTest : public ::testing::Test {
 protected:
  // Twelve files n00..n11 that the peer has and this device needs; the first `pulling` are
  // popped from the runner's queue (in progress) and the next `queued` wait in it.
  void Prepare(int pulling, int queued) {
    rw.reset();
    fxp = std::make_unique<ModelFixture>();
    ModelFixture& fx = *fxp;
    auto f = fx.Folder("f", config::FolderTypeReadWrite);
    f.Devices.push_back({kPeer, {}});
    fx.Make({f}, [](config::Configuration& cfg) {
      config::DeviceConfiguration d;
      d.DeviceID = kPeer;
      cfg.Devices.push_back(d);
    });
    fx.m->AddFolder(f);
    fx.m->StartFolder("f");
    std::vector<FileInfo> files;
    for (int i = 0; i < 12; i++) {
      FileInfo r;
      r.Name = N(i);
      r.Size = 100 + i;
      r.ModifiedS = 1700000000;
      r.Version = r.Version.Update(7);
      files.push_back(r);
    }
    ASSERT_FALSE(ModelTestPeer(*fx.m).fileSet("f")->Update(kPeer, files));
    rw = std::dynamic_pointer_cast<rwFolder>(ModelTestPeer(*fx.m).runner("f"));
    ASSERT_NE(rw, nullptr);
    for (int i = 0; i < pulling + queued; i++) rw->queue().Push(N(i), 100 + i, {});
    for (int i = 0; i < pulling; i++) (void)rw->queue().Pop();
  }

  std::unique_ptr<ModelFixture> fxp;  // outlives the runner, whose timers run on its clock
  std::shared_ptr<rwFolder> rw;
};

TEST_F(NeedFilesTest, PagesRunThroughInProgressQueuedAndTheRest) {
  struct Case {
    int pulling, queued, page, perPage;
    std::vector<std::string> progress, waiting, rest;
  };
  const Case cases[] = {
      // Both chunks fall before the page; the rest walk skips the first three needed records
      // (whatever they are) and leaves out the names already listed.
      {4, 3, 2, 10, {}, {}, Range(3, 12)},
      // All in progress, the first two queued, no room for the rest.
      {3, 4, 1, 5, Range(0, 3), Range(3, 5), {}},
      // The page starts inside the queued names and ends in the rest, which leaves out only
      // the names listed on this page.
      {2, 3, 2, 4, {}, Range(4, 5), Range(0, 3)},
      // Nothing pulled: the need alone, paged.
      {0, 0, 3, 5, {}, {}, Range(10, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pulling << " pulling, " << c.queued << " queued, page "
                                      << c.page << "/" << c.perPage);
    Prepare(c.pulling, c.queued);
    const NeedPage p = fxp->m->NeedFolderFiles("f", c.page, c.perPage).value();
    EXPECT_EQ(Names(p.progress), c.progress);
    EXPECT_EQ(Names(p.queued), c.waiting);
    EXPECT_EQ(Names(p.rest), c.rest);
    EXPECT_EQ(p.total, 12);
  }
}

TEST_F(NeedFilesTest, BringToFrontThroughTheModelReordersTheQueuedPage) {
  Prepare(1, 4);
  Model& m = *fxp->m;
  m.BringToFront("f", N(3));
  m.BringToFront("f", "not queued");
  m.BringToFront("no such folder", N(2));
  const NeedPage p = m.NeedFolderFiles("f", 1, 3).value();
  EXPECT_EQ(Names(p.progress), std::vector<std::string>{N(0)});
  EXPECT_EQ(Names(p.queued), (std::vector<std::string>{N(3), N(1)}));
  EXPECT_TRUE(p.rest.empty());
  // The next name the puller takes is the one brought to the front.
  EXPECT_EQ(rw->queue().Pop().first, N(3));
}

}  // namespace
}  // namespace qm::model
