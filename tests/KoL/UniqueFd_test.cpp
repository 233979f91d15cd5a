// The descriptor owner: every descriptor it is given is closed exactly once, by its last
// owner, and a moved-from owner holds none.
#include "KoL/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace KoL {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceByItsLastOwner) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd first(fds[0]);
    UniqueFd second(fds[1]);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.fd(), -1);
    EXPECT_EQ(moved.fd(), fds[0]);
    // Given another descriptor, an owner closes the one it held.
    moved = std::move(second);
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_TRUE(is_open(fds[1]));
    moved = std::move(moved); // onto itself: still held
    EXPECT_TRUE(is_open(fds[1]));
  }
  EXPECT_FALSE(is_open(fds[1]));
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosingAndAFailedCallHoldsNone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int released = -1;
  {
    UniqueFd owner(fds[0]);
    released = owner.release();
    EXPECT_FALSE(owner);
    UniqueFd other(fds[1]);
    other.reset();
    EXPECT_FALSE(is_open(fds[1]));
  }
  EXPECT_TRUE(is_open(released));
  ::close(released);
  EXPECT_FALSE(UniqueFd(-1));
  EXPECT_EQ(UniqueFd(-5).fd(), -1);
}

} // namespace
} // namespace KoL
