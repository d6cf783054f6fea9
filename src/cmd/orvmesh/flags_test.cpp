#include "cmd/orvmesh/flags.h"

#include <gtest/gtest.h>

namespace orvmesh {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string config, log;
  bool add = false;
  std::vector<std::string> positional;
  std::string message;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet f;
  f.String("config", &p.config, "path to the settings file");
  f.String("log", &p.log, "log level");
  f.Bool("add", &p.add, "add one more");
  p.outcome = f.Parse(args);
  p.positional = f.Positional();
  p.message = f.Message();
  return p;
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool add;
    std::vector<std::string> positional;
  };
  const Case cases[] = {
      {{"-config", "a.json"}, "a.json", false, {}},
      {{"--config", "a.json"}, "a.json", false, {}},
      {{"-config=a=b.json"}, "a=b.json", false, {}},
      {{"--config=", "x"}, "", false, {"x"}},
      {{"-config", "-log"}, "-log", false, {}},  // a value may begin with a dash
      {{"-add", "2", "-config", "x"}, "", true, {"2", "-config", "x"}},
      {{"-add=false"}, "", false, {}},
      {{"-add=T"}, "", true, {}},
      {{"--", "-config", "x"}, "", false, {"-config", "x"}},
      {{"-", "x"}, "", false, {"-", "x"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Ok) << c.args[0];
    EXPECT_EQ(p.config, c.config) << c.args[0];
    EXPECT_EQ(p.add, c.add) << c.args[0];
    EXPECT_EQ(p.positional, c.positional) << c.args[0];
  }
}

TEST(FlagsTest, MalformedAndHelp) {
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-frob"}, "flag provided but not defined: -frob"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-add=maybe"}, "invalid boolean value \"maybe\" for -add: parse error"},
      {{"---config", "x"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, msg] : bad) {
    Parsed p = parse(args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Malformed) << args[0];
    EXPECT_EQ(p.message, msg);
  }
  EXPECT_EQ(parse({"-h"}).outcome, FlagSet::Outcome::Help);
  EXPECT_EQ(parse({"--help"}).outcome, FlagSet::Outcome::Help);
}

TEST(FlagsTest, DefaultsListingIsAlphabetical) {
  std::string a, b;
  bool s = false;
  FlagSet f;
  f.String("zeta", &a, "last");
  f.Bool("alpha", &s, "first");
  f.String("mid", &b, "middle");
  EXPECT_EQ(f.Defaults(),
            "  -alpha\n    \tfirst\n  -mid string\n    \tmiddle\n  -zeta string\n    \tlast\n");
}

}  // namespace
}  // namespace orvmesh
