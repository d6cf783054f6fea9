/*
 * Runs installAdapter against an invented adapter list and installer, so no driver is touched and
 * the exact text can be compared. The helper run() counts the installer's calls and captures the
 * output; the tests then cover installing, a pending restart, plain listing and the two kinds of
 * failure.
 */
#include "cmd/orvmesh/adapter_command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvmesh {
namespace {

using orv::tuntap::Adapter;

// What one call left behind: its error, the text on the normal stream and how often the installer
// was called.
struct outcome {
  orv::Error err;
  std::string out;
  int installs = 0;
};

outcome run(bool add, std::vector<Adapter> listed, orv::Result<Adapter> installed) {
  std::ostringstream out, err;
  outcome r;
  r.err = installAdapter(
      add, Io{out, err}, [&] { return orv::Result<std::vector<Adapter>>(listed); },
      [&] {
        ++r.installs;
        return installed;
      });
  r.out = out.str();
  // Checked here for the tests that go through run(): failures travel in the returned error, not
  // as text on the error stream.
  EXPECT_EQ(err.str(), "");
  return r;
}

const Adapter kNew{"{NEW}", "Ethernet 7"};
const std::vector<Adapter> kTwo{{"{A}", "ORV-Meshway"}, {"{B}", "ORV-Meshway 2"}};

TEST(InstallAdapterCommandTest, InstallsWhenNoneOrAsked) {
  // One case for each half of the condition that leads to an installation. The expected count is
  // the listed adapters plus the new one: 0 + 1 and 2 + 1.
  const struct {
    const char* label;
    bool add;
    std::vector<Adapter> listed;
    std::string count;
  } cases[] = {
      {"none installed, no -add", false, {}, "1"},
      {"two installed, -add", true, kTwo, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    outcome r = run(c.add, c.listed, kNew);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.installs, 1);
    EXPECT_EQ(r.out,
              "installing a virtual network adapter...\n"
              "adapter installed: Ethernet 7  ({NEW})\n"
              "this machine now has " +
                  c.count + "\n");
  }
}

// The installer said Windows must restart: the command succeeds and says so, whether the adapter
// already shows or only appears after the restart.
TEST(InstallAdapterCommandTest, RestartNeededIsSuccessAndSaidSo) {
  Adapter pending = kNew;
  pending.RestartNeeded = true;
  outcome shown = run(false, {}, pending);
  EXPECT_FALSE(shown.err) << shown.err.Message();
  EXPECT_EQ(shown.out,
            "installing a virtual network adapter...\n"
            "adapter installed: Ethernet 7  ({NEW})\n"
            "this machine now has 1\n"
            "Windows must restart to finish the installation\n");

  // Here the restart arrives as an error instead of a flag on an adapter. There is no adapter to
  // name, so the output stops after the message, with no count.
  outcome later = run(true, kTwo, orv::Fail(orv::tuntap::ErrRestartNeeded));
  EXPECT_FALSE(later.err) << later.err.Message();
  EXPECT_EQ(later.out, "installing a virtual network adapter...\n" +
                           orv::tuntap::ErrRestartNeeded.Message() + "\n");
}

TEST(InstallAdapterCommandTest, ListsWithoutInstalling) {
  outcome r = run(false, kTwo, kNew);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.installs, 0);
  EXPECT_EQ(r.out,
            "2 virtual adapter(s) are installed:\n"
            "  ORV-Meshway  ({A})\n"
            "  ORV-Meshway 2  ({B})\n"
            "\n"
            "Add another with:  orvmesh install-adapter -add\n"
            "One is needed for each network this machine belongs to.\n");
}

// A failed installation gains the administrator hint in its message, yet orv::Is must still find
// the cause, so callers can go on testing for it.
TEST(InstallAdapterCommandTest, Errors) {
  const orv::Error cause =
      orv::Error::New("the driver reported success but no new adapter appeared");
  outcome failed = run(true, kTwo, orv::Fail(cause));
  EXPECT_EQ(failed.err.Message(),
            "the driver reported success but no new adapter appeared (run this as administrator)");
  EXPECT_TRUE(orv::Is(failed.err, cause));
  EXPECT_EQ(failed.out, "installing a virtual network adapter...\n");

  // A failed listing is returned as it is, and nothing is installed.
  const orv::Error listErr = orv::Error::New("reading the network adapter list: access denied");
  std::ostringstream out, err;
  int installs = 0;
  // add is true on purpose: if the listing error were ignored, the installer would run and the
  // count would show it.
  orv::Error e = installAdapter(
      true, Io{out, err}, [&] { return orv::Result<std::vector<Adapter>>(orv::Fail(listErr)); },
      [&] {
        ++installs;
        return orv::Result<Adapter>(kNew);
      });
  EXPECT_TRUE(e.SameAs(listErr));
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace orvmesh
