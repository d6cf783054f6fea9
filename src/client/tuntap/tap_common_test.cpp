/*
 * Tests choosing, opening and installing adapters without touching the system. Listings, attach
 * results and tool runs are made up: fakeOpener drives openWith with a fixed list and records what
 * was tried, lambdas feed installWith, and fakeRunner records the commands that runInstallTool
 * issues. The order of tries and the number of listings are checked as well as the results,
 * because they show where a search or wait stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/fileio.h"
#include "client/tuntap/tap_internal.h"
#include "test_support/tempdir.h"

namespace orv::tuntap {
namespace {

using namespace std::chrono_literals;

// A device that carries only its adapter's identity, so a test can tell which one was opened. It
// also implements GUIDSource, which AdapterGUID looks for.
class fakeDevice final : public Device, public GUIDSource {
 public:
  explicit fakeDevice(Adapter a) : a_(std::move(a)) {}
  Error Close() override { return Error(); }
  HardwareAddr MAC() const override { return {2, 0, 0, 0, 0, 1}; }
  int MTU() const override { return 1400; }
  std::string Name() const override { return a_.Name; }
  std::string GUID() const override { return a_.GUID; }
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(ErrClosed); }
  Result<std::size_t> Write(std::span<const std::uint8_t>) override { return Fail(ErrClosed); }

 private:
  Adapter a_;
};

// Reduces a list to its GUIDs, which stay distinct when names repeat, so that order can be
// compared.
std::vector<std::string> guids(const std::vector<Adapter>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.GUID);
  return out;
}

// The fourth adapter has no connection name and carries its GUID in both fields.
const std::vector<Adapter> kListed{
    {"{1}", "Ethernet 3"}, {"{2}", "ORV-Meshway"}, {"{3}", "ORV-Meshway 2"}, {"{4}", "{4}"}};

// In the third row the wanted "ORV-Meshway" is also excluded; it still comes first, while
// "ORV-Meshway 2" drops out, leaving {2}, {1}, {4}.
TEST(TapCandidatesTest, OrderAndExclusion) {
  const struct {
    const char* label;
    std::string name;
    std::vector<std::string> exclude;
    std::vector<std::string> want;
  } cases[] = {
      {"wanted one first though listed later", "ORV-Meshway 2", {}, {"{3}", "{1}", "{2}", "{4}"}},
      {"others' adapters never taken",
       "ORV-Meshway 9",
       {"ORV-Meshway", "Ethernet 3"},
       {"{3}", "{4}"}},
      {"wanted one tried even when another membership names it",
       "ORV-Meshway",
       {"ORV-Meshway", "ORV-Meshway 2"},
       {"{2}", "{1}", "{4}"}},
      {"an adapter without connection name goes by its GUID",
       "{4}",
       {"Ethernet 3"},
       {"{4}", "{2}", "{3}"}},
      {"names compare exactly", "orv-meshway", {"ethernet 3"}, {"{1}", "{2}", "{3}", "{4}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(guids(candidates(kListed, OpenOptions{c.name, c.exclude})), c.want);
  }
  // Two adapters share the wanted name: both come first, in listing order.
  std::vector<Adapter> twins{{"{a}", "x"}, {"{b}", "y"}, {"{c}", "y"}};
  EXPECT_EQ(guids(candidates(twins, OpenOptions{"y", {}})),
            (std::vector<std::string>{"{b}", "{c}", "{a}"}));
}

// An opener over a fixed listing in which some adapters are held by another program.
struct fakeOpener {
  std::vector<Adapter> listed;
  std::map<std::string, Error> held;  // GUID → the system's refusal
  // GUIDs in the order attach was called, including the refused ones.
  std::vector<std::string> tried;
  Error fatalOn;  // returned for the first adapter when set, without trying the next

  Result<std::unique_ptr<Device>> open(const OpenOptions& o) {
    return openWith(
        o, [&] { return Result<std::vector<Adapter>>(listed); },
        [&](const Adapter& a, const OpenOptions&) {
          tried.push_back(a.GUID);
          // tryNext is left unset here, which makes openWith stop; the refusal below sets it.
          if (fatalOn) return Attach{nullptr, fatalOn};
          if (auto it = held.find(a.GUID); it != held.end())
            return Attach{nullptr, it->second, true};
          return Attach{std::make_unique<fakeDevice>(a)};
        });
  }
};

// Excluding "ORV-Meshway" leaves {3}, {1}, {4} in that order. The first two are held, so the
// search must end at {4}.
TEST(TapOpenTest, SkipsAdaptersInUse) {
  const Error busy = Error::New("The process cannot access the file");
  fakeOpener f{kListed, {{"{3}", busy}, {"{1}", busy}}};
  auto dev = f.open(OpenOptions{"ORV-Meshway 2", {"ORV-Meshway"}});
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(AdapterGUID(**dev), "{4}");
  EXPECT_EQ((*dev)->Name(), "{4}");
  EXPECT_EQ(f.tried, (std::vector<std::string>{"{3}", "{1}", "{4}"}));
}

TEST(TapOpenTest, Errors) {
  const Error busy = Error::New("The process cannot access the file");
  {
    SCOPED_TRACE("the only candidate is held: the error names it and keeps the cause");
    fakeOpener f{kListed, {{"{3}", busy}}};
    // The exclusions remove {1}, {2} and {4}, so only the held {3} is left to try.
    auto dev = f.open(OpenOptions{"ORV-Meshway 2", {"Ethernet 3", "ORV-Meshway", "{4}"}});
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().Message(),
              "opening the adapter \"ORV-Meshway 2\": The process cannot access the file (is "
              "another program already using it?)");
    // The message is rewritten, but the wrapped cause must still be found.
    EXPECT_TRUE(Is(dev.error(), busy));
  }
  {
    SCOPED_TRACE("every candidate held: the last one tried is named");
    // The wanted B is tried first and A last, so the error names A. Its name contains quotes,
    // which must appear escaped.
    fakeOpener f{{{"{1}", "A \"q\""}, {"{2}", "B"}}, {{"{1}", busy}, {"{2}", busy}}};
    auto dev = f.open(OpenOptions{"B", {}});
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().Message(),
              "opening the adapter \"A \\\"q\\\"\": The process cannot access the file (is "
              "another program already using it?)");
  }
  {
    SCOPED_TRACE("nothing installed");
    fakeOpener f{{}};
    auto dev = f.open(OpenOptions{"x", {}});
    ASSERT_FALSE(dev);
    EXPECT_TRUE(dev.error().SameAs(ErrNoAdapter));
    EXPECT_EQ(dev.error().Message(), "no virtual network adapter is installed");
  }
  {
    SCOPED_TRACE("all reserved by other memberships");
    fakeOpener f{{{"{1}", "A"}, {"{2}", "B"}}};
    // C is not listed and both others are excluded, so no candidate remains and attach is never
    // called.
    auto dev = f.open(OpenOptions{"C", {"A", "B"}});
    ASSERT_FALSE(dev);
    EXPECT_TRUE(dev.error().SameAs(ErrAllAdaptersBusy));
    EXPECT_EQ(dev.error().Message(), "every virtual network adapter is already in use");
    EXPECT_TRUE(f.tried.empty());
  }
  {
    SCOPED_TRACE("a failure after opening ends the search");
    fakeOpener f{kListed};
    f.fatalOn = Error::New("bringing the adapter up: not supported");
    // No adapter has an empty name, so the listing order stands and {1} is tried first.
    auto dev = f.open(OpenOptions{"", {}});
    ASSERT_FALSE(dev);
    EXPECT_TRUE(dev.error().SameAs(f.fatalOn));
    // One try shows that the other three adapters were left alone.
    EXPECT_EQ(f.tried.size(), 1u);
  }
  {
    SCOPED_TRACE("a listing error comes back unchanged");
    const Error listErr = Error::New("reading the network adapter list: denied");
    auto dev = openWith(
        OpenOptions{}, [&] { return Result<std::vector<Adapter>>(Fail(listErr)); },
        [](const Adapter&, const OpenOptions&) { return Attach{}; });
    ASSERT_FALSE(dev);
    EXPECT_TRUE(dev.error().SameAs(listErr));
  }
}

// Short enough for quick tests, yet 200 ms leaves room for many polls of 5 ms.
const InstallTiming kFast{200ms, 5ms};
const Context kBg = Context::Background();

TEST(TapInstallTest, ReturnsTheAdapterThatAppears) {
  // The new adapter shows up on the fourth listing after the tool ended; it is not the last one
  // listed, so the answer must come from comparing with the first listing.
  std::atomic<int> lists = 0;
  bool added = false;
  auto list = [&]() -> Result<std::vector<Adapter>> {
    ++lists;
    std::vector<Adapter> out{{"{1}", "A"}};
    // Listing 1 is the one before add; listings 2 to 4 follow it without the new adapter, and the
    // fifth shows it. Placed at the front, it would be missed by code that takes the last entry.
    if (lists >= 5) out.insert(out.begin(), Adapter{"{9}", "Ethernet 4"});
    out.push_back({"{2}", "B"});
    return out;
  };
  auto got = installWith(
      kBg, list,
      [&]() -> Result<bool> {
        added = true;
        return false;
      },
      kFast);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(added);
  EXPECT_EQ(*got, (Adapter{"{9}", "Ethernet 4"}));
  // The wait ends with the listing that shows the adapter.
  EXPECT_EQ(lists.load(), 5);
}

TEST(TapInstallTest, Failures) {
  std::vector<Adapter> same{{"{1}", "A"}};
  auto start = Clock::now();
  // The list never changes, so the wait runs to its deadline.
  auto none = installWith(
      kBg, [&] { return Result<std::vector<Adapter>>(same); }, [] { return Result<bool>(false); },
      kFast);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the driver reported success but no new adapter appeared");
  // Giving up sooner would miss an adapter that is slow to appear.
  EXPECT_GE(Clock::now() - start, kFast.appearWithin);

  const Error toolErr = Error::New("installing the adapter: exit status 2 (no)");
  int lists = 0;
  auto failed = installWith(
      kBg,
      [&] {
        ++lists;
        return Result<std::vector<Adapter>>(same);
      },
      [&] { return Result<bool>(Fail(toolErr)); }, kFast);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(toolErr));
  // Only the listing before add ran; a failed add must not start the wait.
  EXPECT_EQ(lists, 1);

  const Error listErr = Error::New("listing broke");
  int n = 0;
  auto broken = installWith(
      kBg,
      [&]() -> Result<std::vector<Adapter>> {
        // The first listing succeeds, so the error comes from the wait after add and must end it
        // at once.
        if (++n == 1) return same;
        return Fail(listErr);
      },
      [] { return Result<bool>(false); }, kFast);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().SameAs(listErr));
}

// The installer's "restart needed" is success: the adapter it made is returned marked, and when
// none appears before the restart the caller is told so rather than of a failure. A stop ends the
// wait for the adapter at once.
TEST(TapInstallTest, RestartNeededAndStop) {
  std::vector<Adapter> same{{"{1}", "A"}};
  int lists = 0;
  auto listing = [&]() -> Result<std::vector<Adapter>> {
    std::vector<Adapter> out = same;
    // The second listing is the first one after add, so the adapter is found without a sleep.
    if (++lists >= 2) out.push_back({"{2}", "B"});
    return out;
  };
  auto restart = [] { return Result<bool>(true); };
  auto got = installWith(kBg, listing, restart, kFast);
  ASSERT_TRUE(got) << got.error().Message();
  // The third field is RestartNeeded, copied from the result of add.
  EXPECT_EQ(*got, (Adapter{"{2}", "B", true}));

  auto none = installWith(
      kBg, [&] { return Result<std::vector<Adapter>>(same); }, restart, kFast);
  ASSERT_FALSE(none);
  // With a restart pending, the missing adapter is reported as such and not as a driver fault.
  EXPECT_TRUE(Is(none.error(), ErrRestartNeeded));

  auto [ctx, cancel] = Context::WithCancel(kBg);
  // Cancels after 20 ms from another thread, while installWith is in its sleep.
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  auto stopped = installWith(
      ctx, [&] { return Result<std::vector<Adapter>>(same); }, [] { return Result<bool>(false); },
      InstallTiming{1h, 1h});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled));
  EXPECT_LT(Clock::now() - start, 5s);
}

// Either line character ends the line, so "\r\n" leaves no stray return at the end and a leading
// return gives an empty result.
TEST(TapInstallTest, FirstLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"one", "one"},
      {"one\ntwo", "one"},
      {"one\r\ntwo", "one"},
      {"\rone", ""},
      {"Device node created. Install is complete when drivers are installed...\nUpdating "
       "drivers...",
       "Device node created. Install is complete when drivers are installed..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(firstLine(in), want) << in;
}

class fakeRunner : public Runner {
 public:
  Error Start(const Command&) override { return Error::New("no program is started here"); }
  // Starts nothing: it records its arguments and gives the prepared answer, so a test can check
  // the exact command afterwards.
  Result<ProcessResult> Run(const Context& ctx, const Command& cmd,
                            Clock::duration limit) override {
    contexts.push_back(ctx);
    calls.push_back(cmd);
    limits.push_back(limit);
    return answer;
  }
  std::vector<Context> contexts;
  std::vector<Command> calls;
  std::vector<Clock::duration> limits;
  // A default result stands for a successful run with exit status 0.
  Result<ProcessResult> answer = ProcessResult{};
};

TEST(TapInstallToolTest, RunsTheToolBesideTheProgram) {
  TempDir dir;
  std::string driver = JoinPath(dir.path(), "driver");
  fakeRunner r;

  auto [ctx, cancel] = Context::WithCancel(kBg);
  // The driver folder does not exist yet, so the advice is returned before the runner is used.
  auto missing = runInstallTool(ctx, r, dir.path(), 1h);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "the adapter driver is missing from " + driver +
                "\n\nInstall the TAP-Windows6 adapter and run this again. It ships with OpenVPN,\n"
                "and the setup package for this product installs it for you.");
  EXPECT_TRUE(r.calls.empty());

  // An Error tests true when it holds a failure, so false means that the folder was made.
  ASSERT_FALSE(MkdirAll(driver));
  std::string tool = JoinPath(driver, "tapinstall.exe");
  // An empty file is enough, because only its existence is checked and the runner is a fake.
  ASSERT_FALSE(WriteFile(tool, "", 0755));
  auto installed = runInstallTool(ctx, r, dir.path(), 1h);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_FALSE(*installed);  // no restart needed
  ASSERT_EQ(r.calls.size(), 1u);
  // The caller's context reaches the run, so a stop ends the tool.
  cancel();
  // The recorded context was stored before the cancel, so this holds only if it is tied to the
  // caller's.
  EXPECT_TRUE(r.contexts[0].Done());
  EXPECT_EQ(r.calls[0].program, tool);
  EXPECT_EQ(r.calls[0].args,
            (std::vector<std::string>{"install", JoinPath(driver, "OemVista.inf"), "tap0901"}));
  // The limit must reach the runner unchanged.
  EXPECT_EQ(r.limits[0], 1h);

  // Exit status 1 is the tool's "installed; restart to finish".
  r.answer = ProcessResult{1, "Device node created. Install is complete when drivers are ..."};
  auto needsRestart = runInstallTool(kBg, r, dir.path(), 1h);
  ASSERT_TRUE(needsRestart) << needsRestart.error().Message();
  EXPECT_TRUE(*needsRestart);

  // The output has three lines; the message keeps the first and cuts it before the carriage
  // return.
  r.answer = ProcessResult{2, "devcon failed.\r\nline two\nline three\n"};
  auto failed = runInstallTool(kBg, r, dir.path(), 1h);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "installing the adapter: exit status 2 (devcon failed.)");

  const Error noStart = Error::New("exec: tapinstall.exe: Access is denied.");
  // A tool that cannot start is an error of the run itself, with no exit status to report.
  r.answer = Fail(noStart);
  auto e = runInstallTool(kBg, r, dir.path(), 1h);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "installing the adapter: exec: tapinstall.exe: Access is denied. ()");
  // The original error stays reachable through the added text.
  EXPECT_TRUE(Is(e.error(), noStart));
}

}  // namespace
}  // namespace orv::tuntap
