// A fixture for the command tests: a settings file and a status report in a folder of their own,
// a private machine key, captured output, and host operations that only record what they were
// asked to do. Single-threaded, like the commands.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "client/agent/status.h"
#include "client/config/config.h"
#include "client/config/seal.h"
#include "cmd/orvmesh/frontend.h"
#include "cmd/orvmesh/membership_ops.h"
#include "test_support/tempdir.h"

namespace orvmesh {

// The join hint with the placeholder server.
inline const std::string kHint =
    "\nThis computer has not joined a network yet. To join one:\n\n"
    "    orvmesh join -server https://your-server -invite ORV-XXXX-XXXX-XXXX\n"
    "    orvmesh -service restart\n\n"
    "Then wait for the administrator to approve it.\n";

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::config::SetMachineKeyPath(orv::JoinPath(keys_.path(), "machine.key"));
    o_.configPath = orv::JoinPath(dir_.path(), "config.json");
    host_.resetAdapter = [this](const std::string& name) {
      calls_.push_back("reset " + name);
      return resetErr_;
    };
    host_.removeFirewall = [this](const std::vector<std::string>& adapters) {
      std::string call = "firewall";
      for (const auto& a : adapters) call += " " + a;
      calls_.push_back(call);
      return firewallErr_;
    };
    host_.removeFirewallFor = [this](const std::string& adapter) {
      calls_.push_back("firewall of " + adapter);
      return firewallErr_;
    };
    host_.clearHosts = [this] {
      calls_.push_back("hosts");
      return hostsErr_;
    };
    host_.restartService = [this](Io) { calls_.push_back("restart"); };
  }
  void TearDown() override { orv::config::SetMachineKeyPath(""); }

  void seed(std::vector<orv::config::Membership> ms, std::string hwid = "") {
    orv::config::Config cfg;
    cfg.Memberships = std::move(ms);
    cfg.MembershipsNull = false;
    cfg.HWID = std::move(hwid);
    ASSERT_FALSE(orv::config::Save(o_.configPath, cfg));
  }
  orv::config::Config load() {
    auto [cfg, err] = orv::config::Load(o_.configPath);
    EXPECT_FALSE(err) << err.Message();
    return cfg;
  }
  void writeReport(const std::string& json) {
    ASSERT_FALSE(orv::WriteFile(orv::agent::StatusFile(o_.configPath), json, 0644));
  }
  Io io() {
    out_.str("");
    err_.str("");
    return {out_, err_};
  }
  // The front end on these arguments with this fixture's settings path.
  int runMain(std::vector<std::string> args) {
    args.insert(args.begin(), {"-config", o_.configPath});
    return Main(args, io());
  }

  orv::TempDir dir_, keys_;
  options o_;
  std::ostringstream out_, err_;
  HostOps host_;
  std::vector<std::string> calls_;
  orv::Error resetErr_, firewallErr_, hostsErr_;
};

}  // namespace orvmesh
