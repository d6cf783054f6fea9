#include "client/config/seal.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orv::config
