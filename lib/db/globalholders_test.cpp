#include "db/globalholders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/set.h"
#include "db/testing.h"

namespace qm::db {
namespace {

using protocol::FileInfo;
using testing::File;
using testing::TempStore;
using testing::Vec;

// After every step the one read answers what GetGlobal and Availability answer: the head
// record, the devices of its version in list order and whether the local device has a record;
// so does the need walk's.
TEST(GetGlobalWithHolders, AnswersWhatGetGlobalAndAvailabilityAnswer) {
  const protocol::DeviceID A = testing::Device(0xA1), B = testing::Device(0xB2),
                           C = testing::Device(0xC3), local = protocol::LocalDeviceID;
  TempStore st;
  auto s = NewFileSet("f", st.db());
  struct Step {
    const char* what;
    protocol::DeviceID device;
    FileInfo file;
  };
  FileInfo invalid = File("x", Vec({{1, 3}}), 30);
  invalid.Invalid = true;
  FileInfo deleted = File("x", Vec({{1, 4}}), 0);
  deleted.Deleted = true;
  const std::string decomposed = "cafe\xcc\x81";  // "café" with a combining accent
  const std::vector<Step> steps = {
      {"one holder", A, File("x", Vec({{1, 1}}), 10)},
      {"a second holder of that version", B, File("x", Vec({{1, 1}}), 10)},
      {"an older version behind them", C, File("y", Vec({{1, 1}}), 5)},
      {"a newer version takes the head", C, File("x", Vec({{1, 2}}), 20)},
      {"an invalid record is no holder", A, invalid},
      {"the local device holds it too", local, File("x", Vec({{1, 2}}), 20)},
      {"a deletion is the global record", B, deleted},
      {"a name in another normal form", A, File(decomposed, Vec({{1, 1}}), 7)},
  };
  size_t needed = 0;  // records the need walks handed, over all steps
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<FileInfo> files{step.file};
    ASSERT_FALSE(s->Update(step.device, files));
    for (const std::string name : {"x", "y", "missing", "caf\xc3\xa9", decomposed.c_str()}) {
      SCOPED_TRACE(name);
      auto both = GetGlobalWithHolders(st.db(), "f", name);
      auto global = s->GetGlobal(name);
      ASSERT_EQ(both.has_value(), global.has_value());
      if (!both) continue;
      EXPECT_EQ(*both->file.Marshal(), *global->Marshal());
      EXPECT_EQ(both->holders, s->Availability(name));
      EXPECT_EQ(both->localListed, s->Get(local, name).has_value());
    }
    // The need walk that hands the holders along hands the same records as the plain one, each
    // with what Availability answers for it.
    std::vector<std::vector<uint8_t>> plain, along;
    ASSERT_FALSE(s->WithNeed(local, [&](const FileIntf& f) {
      if (f.AsFileInfo() == nullptr) return false;
      plain.push_back(*f.AsFileInfo()->Marshal());
      return true;
    }));
    ASSERT_FALSE(s->WithNeedAndHolders(
        local, [&](const FileIntf& f, const std::vector<protocol::DeviceID>& holders) {
          if (f.AsFileInfo() == nullptr) return false;
          along.push_back(*f.AsFileInfo()->Marshal());
          EXPECT_EQ(holders, s->Availability(f.FileName())) << f.FileName();
          return true;
        }));
    EXPECT_EQ(along, plain);
    needed += along.size();
  }
  EXPECT_GE(needed, steps.size());
  EXPECT_FALSE(GetGlobalWithHolders(st.db(), "other", "x"));
}

TEST(GetGlobalWithHolders, BrokenListIsNothingAndNotedOnTheStore) {
  TempStore st;
  auto s = NewFileSet("f", st.db());
  ASSERT_TRUE(st->store()->Put(leveldb::WriteOptions(), st->globalKey("f", "empty"), "").ok());
  EXPECT_FALSE(GetGlobalWithHolders(st.db(), "f", "empty"));
  EXPECT_TRUE(IsDamaged(st->Damage()));
}

}  // namespace
}  // namespace qm::db
