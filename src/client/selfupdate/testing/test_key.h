// Signing for tests with the private half of the source tree's TEST release key
// (tools/sign/testdata/test-release.key, public by design). A build configured with the test key
// as its built-in release key accepts these signatures; a build with a real key does not, and
// tests that need them skip there. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "net/crypto/sign.h"
#include "version/version.h"

namespace orv::selfupdate::testing {

inline constexpr std::string_view kTestPrivateKey = "vK4+TL2A/eHIG5wQgucQO91Nc5d4kP3AnX4T88kzHYk=";

// True when this build's built-in key is the test key.
inline bool BuiltInKeyIsTestKey() {
  auto priv = Base64Decode(kTestPrivateKey);
  if (!priv) return false;
  auto pub = crypto::Ed25519PublicKey(*priv);
  return pub && Base64Encode(*pub) == version::kReleaseKey;
}

// The base64 signature of data by the test key.
inline std::string SignWithTestKey(std::string_view data) {
  auto priv = Base64Decode(kTestPrivateKey);
  if (!priv) return "";
  auto sig = crypto::SignEd25519(*priv, data);
  return sig ? Base64Encode(*sig) : "";
}

}  // namespace orv::selfupdate::testing
