#include "base/filelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fileio.h"
#include "test_support/tempdir.h"

namespace orv {
namespace {

TEST(FileLock, SecondHolderWaitsUntilTheFirstReleases) {
  TempDir dir;
  std::string path = JoinPath(dir.path(), "settings.lock");
  auto first = FileLock::Acquire(path);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->Held());

  std::atomic<bool> got{false};
  std::thread second([&] {
    auto l = FileLock::Acquire(path);
    ASSERT_TRUE(l) << l.error().Message();
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load()) << "a second lock was granted while the first was held";
  first->Unlock();
  EXPECT_FALSE(first->Held());
  second.join();
  EXPECT_TRUE(got.load());
}

TEST(FileLock, MissingFolderIsAnErrorNamingThePath) {
  TempDir dir;
  std::string path = JoinPath(JoinPath(dir.path(), "absent"), "x.lock");
  auto l = FileLock::Acquire(path);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with("lock " + path + ": ")) << l.error().Message();
}

}  // namespace
}  // namespace orv
