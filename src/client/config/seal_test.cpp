#include "client/config/seal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/fileio.h"
#include "test_support/tempdir.h"

namespace orv::config {
namespace {

TEST(SealTest, RoundTripAndPlainValuesPassThrough) {
  TempDir keys;
  SetMachineKeyPath(JoinPath(keys.path(), "machine.key"));
  auto sealed = Seal("node-token");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_TRUE(IsSealed(*sealed));
  EXPECT_EQ(Unseal(*sealed).value_or("?"), "node-token");
  EXPECT_EQ(Unseal("plain").value_or("?"), "plain");
  EXPECT_EQ(Seal("").value_or("?"), "");
  EXPECT_FALSE(Unseal(std::string(kSealedMarker) + "not base64!").has_value());
  EXPECT_FALSE(Unseal(std::string(kSealedMarker) + "AAAA").has_value());
  SetMachineKeyPath("");
}

#ifndef _WIN32
// The machine key unseals every stored credential: it is created for its owner (root, for the
// service) alone, whatever the creating process's umask lets through.
TEST(SealTest, TheMachineKeyIsCreatedForItsOwnerAlone) {
  TempDir keys;
  SetMachineKeyPath(JoinPath(JoinPath(keys.path(), "orvmesh"), "machine.key"));
  mode_t oldMask = ::umask(0);
  auto sealed = Seal("node-token");
  ::umask(oldMask);
  SetMachineKeyPath("");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();

  EXPECT_EQ(keys.Mode("orvmesh"), 0700u);
  EXPECT_EQ(keys.Mode("orvmesh/machine.key"), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(JoinPath(JoinPath(keys.path(), "orvmesh"), "machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_size, 32);
  // Nothing of the key's creation is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(JoinPath(keys.path(), "orvmesh"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"machine.key"});
}
#endif

}  // namespace
}  // namespace orv::config
