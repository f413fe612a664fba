#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace qm::util {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends; the write end is used to tell whether the read end was closed.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
};

TEST(UniqueFd, ClosesOnceWhenDestroyedResetOrAssigned) {
  Pipe p;
  {
    UniqueFd fd(p.r);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.Get(), p.r);
  }
  EXPECT_FALSE(IsOpen(p.r));

  UniqueFd w(p.w);
  Pipe q;
  w.Reset(q.r);
  EXPECT_FALSE(IsOpen(p.w));
  EXPECT_TRUE(IsOpen(q.r));
  w.Reset(q.r);  // resetting to the held descriptor keeps it open
  EXPECT_TRUE(IsOpen(q.r));

  w = UniqueFd(q.w);
  EXPECT_FALSE(IsOpen(q.r));
  EXPECT_EQ(w.Close(), 0);
  EXPECT_FALSE(IsOpen(q.w));
  EXPECT_FALSE(w);
  EXPECT_EQ(w.Close(), 0);  // nothing held: no second close
}

TEST(UniqueFd, MoveHandsOnOwnership) {
  Pipe p;
  UniqueFd a(p.r);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(a.Get(), -1);
  EXPECT_EQ(b.Get(), p.r);
  {
    UniqueFd c;
    c = std::move(b);
    EXPECT_FALSE(b);
    b = UniqueFd();  // destroying an emptied source closes nothing
    EXPECT_TRUE(IsOpen(p.r));
    UniqueFd& self = c;
    c = std::move(self);
    EXPECT_TRUE(IsOpen(p.r));
  }
  EXPECT_FALSE(IsOpen(p.r));

  UniqueFd w(p.w);
  int raw = w.Release();
  EXPECT_EQ(raw, p.w);
  EXPECT_FALSE(w);
  w.Reset();
  EXPECT_TRUE(IsOpen(raw));  // released descriptors belong to the caller
  ::close(raw);
}

TEST(UniqueFd, NegativeMeansEmpty) {
  UniqueFd fd(-5);
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.Get(), -1);
  EXPECT_EQ(UniqueFd().Get(), -1);
}

}  // namespace
}  // namespace qm::util
