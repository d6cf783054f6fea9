/*
 * Checks ParseCommandLine from the outside: a full serving command line, a table of refused ones
 * and the admin subcommand. Each test passes a word list as the program would get it and compares
 * the resulting fields or the exact error text. The segment file is a real one in a temporary
 * directory, since parsing reads it.
 */
#include "devserver/cli.h"

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "test_support/tempdir.h"

namespace orv::devserver {
namespace {

TEST(CliTest, ReadsTheServingFlags) {
  TempDir dir;
  std::string file = JoinPath(dir.path(), "segments.json");
  // WriteFile returns an Error that is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(WriteFile(file, R"({"segments": [{"id": "lab", "cidr": "10.77.0.0/24"}]})", 0644));
  // Mixes the accepted spellings on purpose: a value as the next word, a value after '=', and a
  // single dash.
  auto cl = ParseCommandLine({"--listen", "127.0.0.1:9000", "--segments=" + file, "-segment",
                              "id=ops,cidr=10.78.0.0/24,invite=x", "--admin-token", "t", "--state",
                              "/tmp/s.json", "--log-level", "DEBUG", "--tls-cert", "c.pem",
                              "--tls-key", "k.pem"});
  ASSERT_TRUE(cl.has_value()) << cl.error().Message();
  EXPECT_EQ(cl->mode, CommandLine::Mode::Serve);
  EXPECT_EQ(cl->options.listen, "127.0.0.1:9000");
  // One segment from the file and one from the flag, with the file's first.
  ASSERT_EQ(cl->options.segments.size(), 2u);
  EXPECT_EQ(cl->options.segments[0].id, "lab");
  EXPECT_EQ(cl->options.segments[1].invites, std::vector<std::string>{"x"});
  EXPECT_EQ(cl->options.adminToken, "t");
  EXPECT_EQ(cl->options.statePath, "/tmp/s.json");
  EXPECT_EQ(cl->logLevel, "debug");
  EXPECT_EQ(cl->options.tlsCert, "c.pem");
  EXPECT_EQ(cl->options.listen, "127.0.0.1:9000");
  // The defaults: loopback only, no admin API.
  auto plain = ParseCommandLine({"--segment", "id=lab,cidr=10.77.0.0/24"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->options.listen, "127.0.0.1:8080");
  EXPECT_EQ(plain->options.adminToken, "");
}

// The expected texts are compared whole, so rewording an error in the parser means changing it
// here too.
TEST(CliTest, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "no segment is configured: give --segments FILE or --segment SPEC"},
      {{"--segment", "id=lab,cidr=10.77.0.0/24", "--colour", "red"},
       "flag provided but not defined: -colour"},
      {{"--segment"}, "flag needs a value: -segment"},
      {{"--segment", "id=lab,cidr=10.77.0.0/24", "extra"}, "unexpected argument \"extra\""},
      {{"--segment", "id=lab,cidr=10.77.0.0/24", "--log-level", "loud"},
       "unknown log level \"loud\""},
      {{"--segment", "id=lab,cidr=10.77.0.0/24", "--tls-cert", "c.pem"},
       "--tls-cert and --tls-key go together"},
      {{"--segment", "id=lab,cidr=10.77.0.0/24", "--admin-token", " "}, "the admin token is empty"},
      {{"--segment", "id=lab,cidr=10.77.0.0/33"},
       "segment \"lab\": invalid CIDR address: 10.77.0.0/33"},
      {{"--segments", "/nonexistent/segments.json"}, ""},
      {{"admin"}, "admin: a command is needed (see --help)"},
      {{"admin", "--listen", "x", "nodes"}, "flag provided but not defined: -listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
    auto cl = ParseCommandLine(c.args);
    ASSERT_FALSE(cl.has_value());
    // An empty text means that only the failure counts; the message for an unreadable file is not
    // pinned down.
    if (!c.err.empty()) {
      EXPECT_EQ(cl.error().Message(), c.err);
    }
  }
}

TEST(CliTest, ReadsTheAdminSubcommand) {
  // Flags stand before and after the command words, to show that they are lifted out and the four
  // words left keep their order.
  auto cl =
      ParseCommandLine({"admin", "--server", "https://h:8443/", "--admin-token=t", "--insecure",
                        "block", "node-1", "lost", "laptop", "--platform", "linux"});
  ASSERT_TRUE(cl.has_value()) << cl.error().Message();
  EXPECT_EQ(cl->mode, CommandLine::Mode::Admin);
  EXPECT_EQ(cl->server, "https://h:8443");
  EXPECT_EQ(cl->options.adminToken, "t");
  EXPECT_TRUE(cl->insecure);
  EXPECT_EQ(cl->platform, "linux");
  EXPECT_EQ(cl->adminArgs, (std::vector<std::string>{"block", "node-1", "lost", "laptop"}));
  // The spec "bad" would be refused, but specs are parsed only after the loop, which --help leaves
  // first.
  auto help = ParseCommandLine({"--segment", "bad", "--help"});
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->mode, CommandLine::Mode::Help);
}

}  // namespace
}  // namespace orv::devserver
