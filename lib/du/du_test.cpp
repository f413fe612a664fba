#include "du/du.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::du {
namespace {

TEST(DuTest, ReportsConsistentCountsAndErrors) {
  auto u = Get("/tmp");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_GT(u->TotalBytes, 0);
  EXPECT_GE(u->TotalBytes, u->AvailBytes);
  // The caller's share never exceeds all free bytes.
  EXPECT_GE(u->AvailBytes, u->FreeBytes);
  EXPECT_GE(u->FreeBytes, 0);

  auto missing = Get("/nonexistent/dir");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(Get(std::string("/tmp\0x", 6)));
}

}  // namespace
}  // namespace qm::du
