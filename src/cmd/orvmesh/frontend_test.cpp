#include "cmd/orvmesh/frontend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include "base/fileio.h"
#include "client/agent/background.h"
#include "client/config/config.h"
#include "test_support/tempdir.h"
#include "version/version.h"

namespace orvmesh {
namespace {

TEST(FrontendTest, SplitCommandTable) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"join", "-server", "X", "-invite", "Y"}, "join", {"-server", "X", "-invite", "Y"}},
      {{"-config", R"(C:\x.json)", "status"}, "status", {"-config", R"(C:\x.json)"}},
      {{"-log", "debug"}, "", {"-log", "debug"}},
      {{"-add", "install-adapter"}, "install-adapter", {"-add"}},
      {{"leave", "2"}, "leave", {"2"}},
      {{"network", "1", "off"}, "network", {"1", "off"}},
      {{"leave", "2", "-config", "X"}, "leave", {"2", "-config", "X"}},
      {{"-server", "join"}, "", {"-server", "join"}},
      {{"-config=C:\\x.json", "status"}, "status", {"-config=C:\\x.json"}},
      {{"-version", "status"}, "status", {"-version"}},
      {{"--frob", "status", "x"}, "x", {"--frob", "status"}},
      {{"", "status"}, "", {"status"}},  // the empty argument is the (empty) command word
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    auto [command, rest] = splitCommand(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(command, c.command) << label;
    EXPECT_EQ(rest, c.rest) << label;
  }
}

TEST(FrontendTest, TakesValue) {
  const std::pair<const char*, bool> cases[] = {
      {"-config", true},    {"--log", true},      {"-add", false},
      {"--version", false}, {"-config=x", false}, {"-unknown", true},
      {"status", false},    {"-", true},          {"-allow-writable-install", false},
      {"-json", false},     {"--json", false},    {"-json=true", false},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(takesValue(arg), want) << arg;
}

struct Ran {
  int code;
  std::string out, err;
};

Ran main(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Main(args, {out, err});
  return {code, out.str(), err.str()};
}

TEST(FrontendTest, VersionWinsOverEverything) {
  for (auto args : std::vector<std::vector<std::string>>{{"-version"},
                                                         {"-version", "status"},
                                                         {"frob", "-version"},
                                                         {"-service", "stop", "-version"}}) {
    Ran r = main(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "orvmesh " + orv::version::String() + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(orv::version::ReportedVersion(), "1.0.77");
}

TEST(FrontendTest, UsageTextExactly) {
  Ran r = main({"-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  std::string want =
      "ORV-Meshway client " + orv::version::String() +
      "\n\nUsage:\n"
      "  orvmesh join -server <url> -invite <code>   join a network; run it again to join another\n"
      "  orvmesh segments                            list the networks this machine is in\n"
      "  orvmesh network <network> [on|off]          switch one network off, or back on\n"
      "  orvmesh                                     run the client in this console\n"
      "  orvmesh status                              show what the running client is doing\n"
      "  orvmesh leave [<network>]                   leave one network, or all of them\n"
      "  orvmesh cleanup                             tidy up but stay a member\n"
      "  orvmesh install-adapter [-add]              install a virtual network adapter\n"
      "  orvmesh -service install|uninstall|start|stop|status\n"
      "  orvmesh update-install -signature <sig> <file>\n"
      "  orvmesh diag [-o <file>]                    gather what support needs into one file\n"
      "\n"
      "A machine may belong to several networks at once, each on its own server, each\n"
      "with its own virtual card, address and netmask. <network> is the number from\n"
      "\"orvmesh segments\", or the segment's name, or the server's address.\n"
      "\n"
      "Settings file: " +
      orv::config::DefaultPath() +
      "\n\nOptions:\n"
      "  -add\n    \tadd one more virtual adapter, for install-adapter\n"
      "  -allow-writable-install\n    \twith -service install: install even from a folder that "
      "users other than the administrators may change\n"
      "  -config string\n    \tpath to the settings file\n"
      "  -invite string\n    \tinvitation code, for the join command\n"
      "  -json\n    \tfor status and segments: print one JSON document (the keys are in "
      "docs/status.md)\n"
      "  -log string\n    \tlog level: debug, info, warn or error\n"
      "  -o string\n    \tfor diag: the file to write the diagnostics to\n"
      "  -server string\n    \taddress of the cloud server, for the join command\n"
      "  -service string\n    \tmanage the Windows service: install, uninstall, start, stop, "
      "restart or status\n"
      "  -signature string\n    \tthe update package's signature, for update-install (which the "
      "tray starts): the package is copied into the settings folder, checked there and started\n"
      "  -version\n    \tprint the version and exit\n";
  EXPECT_EQ(r.err, want);
  // The usage names the default path, not the -config value.
  EXPECT_EQ(main({"-config", "other.json", "-help"}).err, want);
}

TEST(FrontendTest, MalformedCommandLinesExitTwo) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"-frob"}, {"status", "-config"}, {"-add=x"}}) {
    Ran r = main(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_TRUE(r.err.find("\nORV-Meshway client ") != std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(main({"-frob"}).err.starts_with("flag provided but not defined: -frob\n"));
}

TEST(FrontendTest, UnknownCommandsFailWithTheWordQuoted) {
  const std::pair<const char*, const char*> cases[] = {
      {"frob", "error: unknown command \"frob\"\n"},
      {"STATUS", "error: unknown command \"STATUS\"\n"},
      {"tab\there", "error: unknown command \"tab\\there\"\n"},
  };
  for (const auto& [word, want] : cases) {
    Ran r = main({word});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, want);
  }
}

TEST(FrontendTest, ServiceActionIgnoresTheCommandWord) {
  // The status action answers (from the service manager, or that it cannot be reached).
  Ran r = main({"-service", "status", "frob"});
  EXPECT_EQ(r.err.find("unknown command"), std::string::npos) << r.err;
  EXPECT_NE((r.out + r.err).find("service"), std::string::npos) << r.out << r.err;
}

TEST(FrontendTest, RunReportsASettingsFileItCannotRead) {
  orv::TempDir dir;
  std::string path = orv::JoinPath(dir.path(), "config.json");
  ASSERT_FALSE(orv::WriteFile(path, "{broken", 0600));
  for (const char* word : {"run", ""}) {
    std::vector<std::string> args = {"-config", path};
    if (*word) args.push_back(word);
    Ran r = main(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("error: reading the settings: invalid JSON: ")) << r.err;
  }
  auto err = run(orv::Context::Background(), path, "");
  EXPECT_TRUE(err.Message().starts_with("reading the settings: "));
  EXPECT_EQ(orv::ReadFile(path).value_or(""), "{broken");
}

TEST(FrontendTest, LogFilePathIsBesideTheSettings) {
  EXPECT_EQ(logFilePath(orv::JoinPath("dir", "config.json")), orv::JoinPath("dir", "orvmesh.log"));
}

// A static object of the program: its destructor says whether it ran while a task that the stop
// gave up on was still running.
std::atomic<bool> lingeringTaskRuns{false};
struct staticSentinel {
  ~staticSentinel() {
    if (lingeringTaskRuns.load()) {
      std::fputs("a static object was destroyed under a running task\n", stderr);
      std::fflush(stderr);
      std::_Exit(9);
    }
    std::fputs("static objects destroyed\n", stderr);
  }
};

// A background task that does not end when told to is left running by the stop; the program then
// ends without destroying its static objects under it, and with its own exit code. Without tasks
// left, it ends the ordinary way (static objects destroyed).
TEST(FrontendTest, AProgramEndingWithATaskLeftRunningDestroysNothingUnderIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static staticSentinel sentinel;
        bool started = orv::agent::startBackground([](const orv::Context&) {
          lingeringTaskRuns = true;
          std::this_thread::sleep_for(std::chrono::seconds(20));
          lingeringTaskRuns = false;
        });
        if (!started) std::_Exit(8);
        while (!lingeringTaskRuns.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (orv::agent::StopBackground(std::chrono::milliseconds(20)) != 1) std::_Exit(7);
        exitProgram(4);
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_EXIT(
      {
        static staticSentinel sentinel;
        exitProgram(5);
      },
      ::testing::ExitedWithCode(5), "static objects destroyed");
}

}  // namespace
}  // namespace orvmesh
