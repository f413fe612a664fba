#include <gtest/gtest.h>

#include <array>

#include "db/set.h"
#include "model/rwfolder.h"
#include "model/rwfolder_testing.h"

namespace qm::model {
namespace {

using namespace testing;

std::vector<uint8_t> HashOf(uint64_t n) {
  std::vector<uint8_t> h(32);
  uint64_t x = n * 0x9e3779b97f4a7c15ull + 1;
  for (auto& b : h) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return h;
}

// A local file record whose blocks carry the given hashes.
FileInfo WithBlocks(const std::string& name, const std::vector<std::vector<uint8_t>>& hashes) {
  FileInfo f;
  f.Name = name;
  f.Version.Counters = {{1, 1}};
  for (size_t i = 0; i < hashes.size(); i++) {
    f.Blocks.push_back({.Offset = static_cast<int64_t>(i) * kBlock, .Size = kBlock,
                        .Hash = hashes[i]});
  }
  f.Size = static_cast<int64_t>(hashes.size()) * kBlock;
  return f;
}

class OwnBlocksTest : public ::testing::Test {
 protected:
  OwnBlocksTest() { fx.Make({fx.Folder("f", config::FolderTypeReadWrite)}); }
  void Record(const std::string& folder, std::vector<FileInfo> files) {
    auto set = db::NewFileSet(folder, fx.db());
    ASSERT_FALSE(set->Update(protocol::LocalDeviceID, files));
  }
  ModelFixture fx;
};

// Every hash of the folder's map when it was filled, and every one added since, may be there;
// of hashes it never saw almost all are not, and hashes of another length always may be.
TEST_F(OwnBlocksTest, SaysNoOnlyToHashesItNeverSaw) {
  std::vector<std::vector<uint8_t>> held;
  for (uint64_t i = 0; i < 300; i++) held.push_back(HashOf(i));
  Record("f", {WithBlocks("a", {held.begin(), held.begin() + 100}),
               WithBlocks("b", {held.begin() + 100, held.end()})});
  Record("g", {WithBlocks("c", {HashOf(5000)})});
  auto own = ownBlocks::Load(fx.db(), "f", 1000, 400);
  ASSERT_NE(own, nullptr);
  for (const auto& h : held) EXPECT_TRUE(own->mayHold(h));
  int wrong = 0;
  for (uint64_t i = 1000; i < 11000; i++) wrong += own->mayHold(HashOf(i)) ? 1 : 0;
  EXPECT_LT(wrong, 100) << "another folder's hash is one it never saw too";
  const auto added = HashOf(20000);
  own->add(added);
  EXPECT_TRUE(own->mayHold(added));
  EXPECT_TRUE(own->mayHold(std::vector<uint8_t>(16, 7)));
  EXPECT_TRUE(own->mayHold({}));
}

TEST_F(OwnBlocksTest, MoreEntriesThanAllowedOrNoStoreMakeNoFilter) {
  std::vector<std::vector<uint8_t>> held;
  for (uint64_t i = 0; i < 50; i++) held.push_back(HashOf(i));
  Record("f", {WithBlocks("a", held)});
  EXPECT_EQ(ownBlocks::Load(fx.db(), "f", 49, 100), nullptr);
  EXPECT_NE(ownBlocks::Load(fx.db(), "f", 50, 100), nullptr);
  EXPECT_NE(ownBlocks::Load(fx.db(), "empty", 0, 0), nullptr);
  EXPECT_EQ(ownBlocks::Load(nullptr, "f", 50, 100), nullptr);
}

// A repair of an entry, by whichever copier makes it, reaches the filter of the folder whose
// map it changes while that folder's pass has one, and only that one.
TEST_F(OwnBlocksTest, RepointAddsTheNewHashToThatFolderOnly) {
  auto f = ownBlocks::Load(fx.db(), "f", 10, 10);
  auto g = ownBlocks::Load(fx.db(), "g", 10, 10);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(g, nullptr);
  const auto h = HashOf(1);
  int fixes = 0;
  auto fix = [&] {
    fixes++;
    return Error();
  };
  EXPECT_FALSE(ownBlocks::repoint(fx.db().get(), "f", h, fix));
  EXPECT_TRUE(f->mayHold(h));
  EXPECT_FALSE(g->mayHold(h));
  f.reset();
  EXPECT_EQ(ownBlocks::repoint(fx.db().get(), "f", h, [] { return Error("failed"); }).message(),
            "failed");
  EXPECT_EQ(fixes, 1);
  EXPECT_FALSE(g->mayHold(h));
}

}  // namespace
}  // namespace qm::model
