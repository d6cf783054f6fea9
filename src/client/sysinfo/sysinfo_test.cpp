/*
 * Feeds made-up version values, os-release, meminfo and stat texts and processor samples to the
 * shared helpers, and compares the results with values worked out by hand. The load tests pass
 * several samples through one cpuSampler, so each expectation there depends on the calls before
 * it. The last test runs Collect on the real machine, where only ranges can be checked.
 */
#include "client/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "client/sysinfo/sysinfo_internal.h"

namespace orv::sysinfo {
namespace {

// One row of the table: the three registry values as windowsName takes them, where nullopt stands
// for a value that could not be read, and the name expected from them.
struct NameCase {
  const char* label;
  std::optional<std::string> product, build, display;
  const char* want;
};

TEST(SysinfoNames, WindowsNameFromVersionKey) {
  const std::optional<std::string> none;
  // The pair 22000 and 21999 pins the limit from both sides. A build of "2.22000" counts as 2
  // because reading stops at the point, so it stays below the limit. Without a product name the
  // display version is dropped too, and an empty display version must not leave a trailing space.
  const NameCase cases[] = {
      {"build 22000 renames", "Windows 10 Home", "22000", none, "Windows 11 Home"},
      {"build 21999 keeps", "Windows 10 Home", "21999", none, "Windows 10 Home"},
      {"bare name with version", "Windows 10", "22631", "23H2", "Windows 11 23H2"},
      {"edition kept, version appended", "Windows 10 Pro", "22631", "23H2", "Windows 11 Pro 23H2"},
      {"server edition never renamed", "Windows Server 2022 Standard", "26100", "24H2",
       "Windows Server 2022 Standard 24H2"},
      {"prefix must be at the start", "Microsoft Windows 10 Pro", "22000", none,
       "Microsoft Windows 10 Pro"},
      {"leading digits only", "Windows 10 Pro", "22000.1", none, "Windows 11 Pro"},
      {"point before enough digits", "Windows 10 Pro", "2.22000", none, "Windows 10 Pro"},
      {"non-numeric build", "Windows 10 Pro", "abc", none, "Windows 10 Pro"},
      {"no build value", "Windows 10 Pro", none, "22H2", "Windows 10 Pro 22H2"},
      {"empty display version", "Windows 10 Pro", "19045", "", "Windows 10 Pro"},
      {"no product name", none, "22631", "23H2", "Windows"},
      {"empty product name", "", "22631", "23H2", "Windows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsName(c.product, c.build, c.display), c.want) << c.label;
  }
}

TEST(SysinfoNames, AtoiAndReplacePrefix) {
  EXPECT_EQ(atoi("22631.3007"), 22631u);
  EXPECT_EQ(atoi(""), 0u);
  // A sign or a blank is not a digit, so reading stops before the first number and the value is 0.
  EXPECT_EQ(atoi("-5"), 0u);
  EXPECT_EQ(atoi(" 5"), 0u);
  EXPECT_EQ(replacePrefix("Windows 10 Pro", "Windows 10", "Windows 11"), "Windows 11 Pro");
  // The text is one character shorter than the prefix, so it cannot match and comes back whole.
  EXPECT_EQ(replacePrefix("Windows 1", "Windows 10", "Windows 11"), "Windows 1");
}

TEST(SysinfoNames, PrettyNameFromOsRelease) {
  // In the escapes row, a backslash before a quote, a backslash or a dollar sign is dropped, while
  // \n stays as two characters. An empty value must give nullopt, so that osName can go on to its
  // next source.
  const struct {
    const char* label;
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"double quotes",
       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
      {"unquoted", "ID=arch\nPRETTY_NAME=Arch\n", "Arch"},
      {"escapes inside double quotes", R"(PRETTY_NAME="A \"B\" \\ \$x \n")", R"(A "B" \ $x \n)"},
      {"no final line feed, CRLF lines", "ID=x\r\nPRETTY_NAME=\"X 1\"", "X 1"},
      {"similar key is not it", "MY_PRETTY_NAME=\"no\"\nNAME=\"Y\"\n", std::nullopt},
      {"empty value", "PRETTY_NAME=\"\"\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyName(c.text), c.want) << c.label;
}

TEST(SysinfoMemory, MeminfoInBytes) {
  auto m = meminfoMemory(
      "MemTotal:       16303436 kB\nMemFree:         1000000 kB\nMemAvailable:   "
      "10000000 kB\nBuffers:          200000 kB\nCached:          3000000 kB\n");
  // 16303436 kB is 16694718464 bytes.
  EXPECT_EQ(m.total, 16303436ull * 1024);
  // MemAvailable wins when present; free memory, buffers and caches would give only 4200000 kB.
  EXPECT_EQ(m.available, 10000000ull * 1024);

  // Old kernels: free memory and caches stand in for the missing MemAvailable.
  m = meminfoMemory("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\n");
  EXPECT_EQ(m.total, 1000ull * 1024);
  // 100 + 20 + 300 = 420 kB.
  EXPECT_EQ(m.available, 420ull * 1024);

  // Without a total the free figure is dropped as well, so both fields stay 0.
  m = meminfoMemory("MemFree: 100 kB\n");
  EXPECT_EQ(m.total, 0u);
  EXPECT_EQ(m.available, 0u);
}

TEST(SysinfoCpu, ProcStatAggregateLine) {
  auto t = procStatTimes("cpu  100 5 50 1000 20 3 2 1 7 0\ncpu0 1 2 3 4\nintr 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->idle, 1020u);                                   // idle + iowait
  // The sum is 1181; adding the 7 guest ticks would count them twice.
  EXPECT_EQ(t->total, 100u + 5 + 50 + 1000 + 20 + 3 + 2 + 1);  // guest time is inside user
  auto old = procStatTimes("cpu 10 0 10 80\n");                // a kernel with four fields
  ASSERT_TRUE(old);
  EXPECT_EQ(old->idle, 80u);
  EXPECT_EQ(old->total, 100u);
  // The line of a single processor must not pass for the aggregate.
  EXPECT_FALSE(procStatTimes("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(procStatTimes("cpu  1 2 x 4\n"));
  // Two fields end before the idle time, so there is nothing to measure.
  EXPECT_FALSE(procStatTimes("cpu  1 2\n"));
}

TEST(SysinfoCpu, LoadBetweenSamples) {
  cpuSampler s;
  EXPECT_EQ(s.next(CpuTimes{1000, 4000}), 0.0f) << "the first sample only starts the measurement";
  EXPECT_FLOAT_EQ(s.next(CpuTimes{1250, 5000}), 75.0f);   // 1000 ticks, 250 of them idle
  EXPECT_FLOAT_EQ(s.next(CpuTimes{1350, 5100}), 0.0f);    // all idle
  EXPECT_FLOAT_EQ(s.next(CpuTimes{1350, 5200}), 100.0f);  // all busy
  // The total did not grow, so there is no interval to divide by.
  EXPECT_EQ(s.next(CpuTimes{1350, 5200}), 0.0f) << "no time passed";
  // Idle grew by 150 and the total by 100, which would give a load of -50%. The next step, 50 idle
  // of 100, gives 50% only if measured from this sample.
  EXPECT_EQ(s.next(CpuTimes{1500, 5300}), 0.0f) << "more idle than total time is nonsense";
  // That odd sample still became the reference.
  EXPECT_FLOAT_EQ(s.next(CpuTimes{1550, 5400}), 50.0f);
}

// Between the two good samples the total grows by 400 and idle by 100, so 300 of 400 ticks are
// busy, 75%.
TEST(SysinfoCpu, FailedSampleKeepsThePreviousOne) {
  cpuSampler s;
  EXPECT_EQ(s.next(std::nullopt), 0.0f);
  EXPECT_EQ(s.next(CpuTimes{100, 1000}), 0.0f) << "a failure is not a first sample";
  EXPECT_EQ(s.next(std::nullopt), 0.0f);
  // Measured from the last good sample, across the failure.
  EXPECT_FLOAT_EQ(s.next(CpuTimes{200, 1400}), 75.0f);
}

TEST(SysinfoCpu, ConcurrentCallersShareOneReference) {
  // Every caller moves the one reference on: across all callers, the busy and idle ticks of the
  // whole run are each counted exactly once.
  cpuSampler s;
  (void)s.next(CpuTimes{1, 1});
  std::vector<std::thread> threads;
  std::atomic<uint64_t> step{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        // The atomic increment gives each of the 4000 samples its own number, whichever thread
        // takes it.
        uint64_t k = ++step;
        // From sample a to a later sample b, idle grows by 2(b - a) and the total by 4(b - a), so
        // any forward step gives 50% however many numbers it skips. A mix of two samples' fields
        // would break that ratio.
        float pct = s.next(CpuTimes{1 + k * 2, 1 + k * 4});
        // Samples may arrive out of order; in order each step is 50% busy.
        if (pct != 0.0f) {
          EXPECT_FLOAT_EQ(pct, 50.0f);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(SysinfoCollect, FactsOfThisMachine) {
  proto::SysInfo a = Collect();
  EXPECT_FALSE(a.OSName.empty());
  EXPECT_GT(a.MemTotal, 0u);
  EXPECT_GT(a.MemUsed, 0u);
  EXPECT_LE(a.MemUsed, a.MemTotal);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Allows five seconds between the reading and this clock.
  EXPECT_LE(now - a.At, 5);
  EXPECT_GE(a.CPUPct, 0.0f);
  EXPECT_LE(a.CPUPct, 100.0f);
  proto::SysInfo b = Collect();
  EXPECT_GE(b.CPUPct, 0.0f);
  EXPECT_LE(b.CPUPct, 100.0f);
}

}  // namespace
}  // namespace orv::sysinfo
