#include <gtest/gtest.h>

#include "model/rwfolder_fixture.h"

namespace qm::model {
namespace {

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
  for (const char* bad : {"../escape", "/etc/passwd", "a/../../b", ""}) {
    EXPECT_EQ(f.rw->fileValid(rec(bad)), errInvalidFilename) << bad;
    EXPECT_EQ(f.rw->fileValid(rec(bad, true)), errInvalidFilename) << "deleted " << bad;
  }
}

}  // namespace
}  // namespace qm::model
