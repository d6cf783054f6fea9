#include <gtest/gtest.h>

#include "client/netcfg/netcfg_internal.h"

namespace orv::netcfg {
namespace {

using namespace std::chrono_literals;

// The real runner: a program that hangs is killed at the limit and reported by name; a failing one
// carries its exit status and output; an argument full of shell syntax is only an argument.
TEST(NetcfgSystemRunnerTest, LimitFailureAndArguments) {
  auto runner = SystemRunner();
  Timing t{200ms, 1, 1ms};
  auto start = Clock::now();
  const Context bg = Context::Background();
  Error slow = run(bg, *runner, t, "sleep", {"30"});
  EXPECT_EQ(slow.Message(), "sleep: gave up after a minute");
  EXPECT_LT(Clock::now() - start, 10s);

  Error failed = run(bg, *runner, t, "sh", {"-c", "echo '  bad thing  '; exit 3"});
  EXPECT_EQ(failed.Message(), "sh: exit status 3: bad thing");

  Error quoted =
      run(bg, *runner, t, "test", {"Bob's \"LAN\"; exit 0", "=", "Bob's \"LAN\"; exit 0"});
  EXPECT_FALSE(quoted) << quoted.Message();
}

}  // namespace
}  // namespace orv::netcfg
