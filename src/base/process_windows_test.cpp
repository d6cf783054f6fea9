#include <gtest/gtest.h>

#include <thread>

#include "base/process.h"
#include "base/win32.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// The system's command interpreter, by its full path.
std::string cmdExe() {
  wchar_t buf[MAX_PATH + 1] = {};
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  return Narrow(std::wstring_view(buf, n)) + "\\cmd.exe";
}

// A stop reaches a running tool at once: the program is ended and the context's error returned.
TEST(ProcessWindowsTest, ContextEndsTheProgram) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto start = Clock::now();
  auto r = RunProcess(ctx, {cmdExe(), {"/c", "ping -n 30 127.0.0.1 >NUL"}}, 60s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);

  auto [done, cancelDone] = Context::WithCancel(Context::Background());
  cancelDone();
  auto early = RunProcess(done, {cmdExe(), {"/c", "echo x"}}, 60s);
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrCanceled));
}

TEST(ProcessWindowsTest, DecodesCodePages) {
  const struct {
    unsigned cp;
    std::string bytes, want;
  } cases[] = {
      {866, "\x8f\xe0\xa8\xa2\xa5\xe2", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {850, "Caf\x82 \x84", "Caf\xc3\xa9 \xc3\xa4"},
      {437, "plain ASCII\r\n", "plain ASCII\r\n"},
      {866, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCodePage(c.bytes, c.cp), c.want) << c.cp;
}

// What a tool prints reaches the caller decoded from the OEM code page, not as raw bytes.
TEST(ProcessWindowsTest, OutputIsDecodedFromTheOemCodePage) {
  // cmd writes "é" to the pipe in the OEM code page (0x82 in 437 and 850, not UTF-8); it must
  // come back as UTF-8.
  auto r = RunProcess(Context::Background(), {cmdExe(), {"/c", "echo \xc3\xa9"}}, 60s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->output, "\xc3\xa9\r\n");
}

}  // namespace
}  // namespace orv
