#include "base/filelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fileio.h"
#include "base/process.h"
#include "test_support/tempdir.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

TEST(FileLock, SecondHolderWaitsUntilTheFirstReleases) {
  TempDir dir;
  std::string path = JoinPath(dir.path(), "settings.lock");
  auto first = FileLock::Acquire(path);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->Held());

  std::atomic<bool> got{false};
  std::thread second([&] {
    auto l = FileLock::Acquire(path, {.wait = 10s});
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

// Run by HeldByAnotherProcessEndsTheWaitWithASentence in a process of its own: holds the lock
// named in ORV_TEST_HOLD_LOCK until the file "<lock>.release" appears.
TEST(FileLockHelper, HoldsTheLockForAnotherTest) {
  std::string path = Getenv("ORV_TEST_HOLD_LOCK");
  if (path.empty()) GTEST_SKIP() << "started only by another test, as a process of its own";
  auto held = FileLock::Acquire(path, {.administratorsOnly = true});
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_FALSE(WriteFile(path + ".ready", "", 0644));
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!FileExists(path + ".release") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
}

// A lock that another program keeps (another user's, before the lock file was private) no longer
// stops every writer: the wait ends with a sentence that names the file, and the lock is had once
// the other lets go.
TEST(FileLock, HeldByAnotherProcessEndsTheWaitWithASentence) {
  TempDir dir;
  std::string path = JoinPath(dir.path(), "config.json.lock");
  auto self = ProgramPath();
  ASSERT_TRUE(self) << self.error().Message();
  setEnv("ORV_TEST_HOLD_LOCK", path);
  Result<ProcessResult> child = Fail(Error::New("not run"));
  std::thread holder([&] {
    child = RunProcess(Context::Background(),
                       {*self, {"--gtest_filter=FileLockHelper.HoldsTheLockForAnotherTest"}}, 60s);
  });
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!FileExists(path + ".ready") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  bool ready = FileExists(path + ".ready");
  setEnv("ORV_TEST_HOLD_LOCK", "");
  if (ready) {
    for (bool adminOnly : {false, true}) {
      SCOPED_TRACE(adminOnly ? "administrators only" : "plain");
      auto start = std::chrono::steady_clock::now();
      auto l = FileLock::Acquire(path, {.wait = 300ms, .administratorsOnly = adminOnly});
      auto waited = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(l) << "the lock was granted while another process held it";
      EXPECT_TRUE(Is(l.error(), ErrLockHeld)) << l.error().Message();
      EXPECT_EQ(l.error().Message(),
                "the lock file " + path +
                    " is held by another program: end that program or try again later");
      EXPECT_GE(waited, 300ms);
      EXPECT_LT(waited, 5s);
    }
  }
  ASSERT_FALSE(WriteFile(path + ".release", "", 0644));
  holder.join();
  ASSERT_TRUE(ready) << "the helper process never took the lock: "
                     << (child ? child->output : child.error().Message());
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(child->exitCode, 0) << child->output;
  auto l = FileLock::Acquire(path, {.wait = 5s});
  EXPECT_TRUE(l) << l.error().Message();
}

}  // namespace
}  // namespace orv
