#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fileio.h"
#include "base/unique.h"

namespace orv {
namespace {

TEST(FileIoLinuxTest, DirNameKeepsRoot) {
  EXPECT_EQ(DirName("/config.json"), "/");
  EXPECT_EQ(DirName("/var/lib/ORV-Meshway/config.json"), "/var/lib/ORV-Meshway");
  EXPECT_EQ(DirName("/var//x"), "/var");
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each descriptor is closed exactly once, by whoever owns it last.
TEST(UniqueFdTest, ClosesWhatItOwnsOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    UniqueFd a(p[0]);
    UniqueFd b(p[1]);
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(moved.get(), p[0]);
    b = std::move(moved);  // b's own descriptor is closed, p[0] now b's
    EXPECT_FALSE(isOpen(p[1]));
    EXPECT_TRUE(isOpen(p[0]));
    int kept = b.release();
    EXPECT_EQ(kept, p[0]);
  }
  EXPECT_TRUE(isOpen(p[0]));  // released: no longer closed by the owner
  UniqueFd again(p[0]);
  again.reset();
  EXPECT_FALSE(isOpen(p[0]));
}

}  // namespace
}  // namespace orv
