// The adapter over a real model with a folder on disk: what the REST answers are built from.
#include "api/modeladapter.h"

#include <gtest/gtest.h>

#include "api/db.h"
#include "model/testing.h"

namespace qm::api {
namespace {

using model::testing::MakeFile;
using model::testing::ModelFixture;

class AdapterTest : public ::testing::Test {
 protected:
  // The adapter comes last, over a model that already knows folder f and has been started.
  void SetUp() override {
    f = fx.Folder("f", config::FolderTypeReadOnly);
    fx.Make({f});
    fx.StartAll();
    adapter = std::make_shared<ModelAdapter>(fx.m);
  }
  std::string path(const std::string& name) const { return f.Path() + "/" + name; }

  // Members are destroyed in reverse order, so the adapter goes before the fixture whose model it
  // was given.
  ModelFixture fx;
  config::FolderConfiguration f;
  std::shared_ptr<ModelAdapter> adapter;
};

TEST_F(AdapterTest, ScannedFolderAsTheAPISeesIt) {
  ::mkdir(path("a").c_str(), 0755);
  MakeFile(path("a/b"), "12345");
  MakeFile(path("a.txt"), "xy");
  // An Error is true on failure, so false means the scan went through. The counts, tree and
  // records below are read from what it indexed.
  ASSERT_FALSE(adapter->ScanFolder("f"));

  db::Counts global = adapter->GlobalSize("f");
  EXPECT_EQ(global.Files, 2);
  EXPECT_EQ(global.Directories, 1);
  // 5 bytes of a/b and 2 of a.txt, then the directory: 135. No other device takes part, so local
  // equals global and nothing is needed.
  EXPECT_EQ(global.Bytes, 7 + 128);  // a directory counts 128 bytes
  EXPECT_EQ(adapter->LocalSize("f"), global);
  EXPECT_EQ(adapter->NeedSize("f"), db::Counts{});

  nlohmann::json s = FolderSummary(*adapter, "f");
  EXPECT_EQ(s["state"], "idle");
  EXPECT_NE(s["stateChanged"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(s["localFiles"], 2);
  EXPECT_EQ(s["sequence"], adapter->CurrentSequence("f").first);
  // Three items were indexed, so the sequence cannot be lower than 3.
  EXPECT_GE(s["sequence"], 3);
  EXPECT_EQ(s["ignorePatterns"], false);

  // The tree's keys come in byte order ("a" before "a.txt"), whatever order the index has.
  auto walked = adapter->GlobalDirectoryTree("f", "", -1, false);
  // The walk must succeed and also give a tree: for an unknown folder, below, it succeeds with a
  // null one.
  ASSERT_TRUE(walked && *walked);
  auto& tree = *walked;
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ(tree->begin().key(), "a");
  // A directory is an object of its children, a file an array with its size at index 1. With the
  // last argument true, files are left out and a stays empty.
  EXPECT_TRUE((*tree)["a"]["b"].is_array());
  EXPECT_EQ((*tree)["a"]["b"][1], 5);
  EXPECT_EQ(adapter->GlobalDirectoryTree("f", "", -1, true).value()->dump(), R"({"a":{}})");
  EXPECT_FALSE(adapter->GlobalDirectoryTree("nope", "", -1, false).value());

  auto rec = adapter->CurrentFolderFile("f", "a.txt");
  ASSERT_TRUE(rec);
  EXPECT_EQ(JSONFileInfo(*rec)["size"], 2);
  EXPECT_EQ(JSONFileInfo(*rec)["numBlocks"], 1);
  EXPECT_TRUE(adapter->CurrentGlobalFile("f", "a.txt"));
  EXPECT_FALSE(adapter->CurrentFolderFile("f", "none"));

  auto need = adapter->NeedFolderFiles("f", 1, 10);
  ASSERT_TRUE(need) << need.error().message();
  EXPECT_EQ(need->total, 0);
  EXPECT_TRUE(need->rest.empty());
}

TEST_F(AdapterTest, IgnoresAndErrors) {
  // No ignore file: empty lists and no error.
  auto none = adapter->GetIgnores("f");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->lines.empty());
  EXPECT_TRUE(none->patterns.empty());

  ASSERT_FALSE(adapter->SetIgnores("f", {"// comment", "*.tmp"}));
  auto set = adapter->GetIgnores("f");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->lines, (std::vector<std::string>{"// comment", "*.tmp"}));
  EXPECT_FALSE(set->patterns.empty());
  EXPECT_EQ(FolderSummary(*adapter, "f")["ignorePatterns"], true);

  auto missing = adapter->GetIgnores("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Folder nope does not exist");
  EXPECT_EQ(adapter->ScanFolderSubdirs("nope", {}).message(), "no such folder");
  // Sub-paths come from the request as they are: none may lead out of the folder, and an
  // absolute one is read inside it.
  ASSERT_EQ(::symlink("/etc", path("link").c_str()), 0);
  // a/../../x enters a and climbs twice, ending outside. link points to /etc and is refused both
  // as the path itself and as a parent.
  for (std::string sub : {"../outside", "a/../../x", "link", "link/passwd"}) {
    EXPECT_EQ(adapter->ScanFolderSubdirs("f", {sub}).message(), "invalid subpath") << sub;
  }
  // Inside the folder this is f's own etc, which does not exist, so the scan succeeds and finds
  // nothing. The two checks after it show that no file of the real /etc came in.
  EXPECT_FALSE(adapter->ScanFolderSubdirs("f", {"/etc"}));
  EXPECT_FALSE(adapter->CurrentFolderFile("f", "etc/passwd"));
  EXPECT_EQ(adapter->LocalSize("f").Files, 0);
  // An unknown folder is no error for these calls: the state is empty, its time is the zero time
  // point and the completion is 0.
  EXPECT_EQ(adapter->State("nope").state, "");
  EXPECT_EQ(adapter->State("nope").changed, std::chrono::system_clock::time_point{});
  EXPECT_EQ(adapter->Completion(model::testing::ID(9), "nope").value().CompletionPct, 0);

  auto stats = adapter->ConnectionStats();
  EXPECT_TRUE(stats.contains("connections"));
  ASSERT_TRUE(stats.contains("total"));
  EXPECT_EQ(stats["total"].begin().key(), "at");  // the record's field order
  EXPECT_EQ(adapter->FolderStatistics().count("f"), 1u);
}

}  // namespace
}  // namespace qm::api
