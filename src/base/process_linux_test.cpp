/*
 * Runs real system tools through RunProcess to check output capture, argument passing, killing,
 * descriptor inheritance and start failures. The timing tests use commands that would sleep for 30
 * seconds, so finishing within 5 shows that the kill worked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/process.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Both streams share one pipe, so the text arrives in the order the shell wrote it. Exit code 3
// still counts as a successful run.
TEST(ProcessLinuxTest, CapturesBothStreamsAndExitCode) {
  auto r = RunProcess(Context::Background(), {"sh", {"-c", "echo out; echo err >&2; exit 3"}}, 10s);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "out\nerr\n");
}

// A shell would expand the variable and the star and split at the semicolon; here echo prints them
// unchanged.
TEST(ProcessLinuxTest, ArgumentsAreNotInterpretedByAShell) {
  auto r = RunProcess(Context::Background(), {"echo", {"$HOME; rm -rf /", "*"}}, 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "$HOME; rm -rf / *\n");
}

// The background sleep belongs to the shell's process group, which is what the kill is aimed at.
TEST(ProcessLinuxTest, TimeLimitKillsTheProgramAndItsChildren) {
  auto start = Clock::now();
  auto r = RunProcess(Context::Background(), {"sh", {"-c", "sleep 30 & sleep 30"}}, 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrProcessTimeout));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ProcessLinuxTest, CancellationStopsTheProgram) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = Clock::now();
  // The 60-second limit lies far beyond the 50 ms cancellation, so the error can only come from
  // the context.
  auto r = RunProcess(ctx, {"sleep", {"30"}}, 60s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_LT(Clock::now() - start, 5s);
}

// Descriptors opened without close-on-exec (a socket, a log file) stay ours: a tool sees only its
// standard streams.
TEST(ProcessLinuxTest, ToolsInheritNoDescriptorOfOurs) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are replaced by the program's own streams, so only a descriptor from 3 up can
  // show a leak.
  ASSERT_GE(leaky, 3);
  std::string fd = "/proc/self/fd/" + std::to_string(leaky);
  auto r = RunProcess(Context::Background(),
                      {"sh",
                       {"-c", "test -e " + fd +
                                  " && echo open || echo closed; "
                                  "test -e /proc/self/fd/1 && echo out"}},
                      10s);
  ::close(leaky);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->output, "closed\nout\n");
}

// A failed start has to surface as an error naming the program, not as a result with some exit
// code.
TEST(ProcessLinuxTest, MissingProgramIsAnError) {
  auto r = RunProcess(Context::Background(), {"no-such-program-orvmesh", {}}, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "exec: no-such-program-orvmesh: no such file or directory");
}

}  // namespace
}  // namespace orv
