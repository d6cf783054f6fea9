#include "net/crypto/sign.h"

#include <gtest/gtest.h>

#include "net/crypto/crypto.h"

namespace orv::crypto {
namespace {

std::string fromHex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

struct Rfc8032Case {
  const char* name;
  const char* secret;
  const char* pub;
  const char* message;
  const char* sig;
};

// Tests 1 and 2 of RFC 8032, section 7.1.
const Rfc8032Case kVectors[] = {
    {"empty message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(SignTest, MatchesTheKnownAnswers) {
  for (const auto& c : kVectors) {
    SCOPED_TRACE(c.name);
    auto pub = Ed25519PublicKey(fromHex(c.secret));
    ASSERT_TRUE(pub.has_value()) << pub.error().Message();
    EXPECT_EQ(*pub, fromHex(c.pub));
    auto sig = SignEd25519(fromHex(c.secret), fromHex(c.message));
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_EQ(*sig, fromHex(c.sig));
  }
}

TEST(SignTest, GeneratedPairsSignWhatTheVerifierAccepts) {
  auto a = GenerateEd25519();
  auto b = GenerateEd25519();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->privateKey.size(), 32u);
  EXPECT_EQ(a->publicKey.size(), 32u);
  EXPECT_NE(a->privateKey, b->privateKey);
  EXPECT_EQ(*Ed25519PublicKey(a->privateKey), a->publicKey);

  std::string package(100000, 'p');
  auto sig = SignEd25519(a->privateKey, package);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(*VerifyEd25519(a->publicKey, package, *sig));
  EXPECT_FALSE(*VerifyEd25519(b->publicKey, package, *sig));
  package[5] ^= 1;
  EXPECT_FALSE(*VerifyEd25519(a->publicKey, package, *sig));
}

TEST(SignTest, RefusesKeysOfTheWrongLength) {
  for (std::string key : {std::string(), std::string(31, 'k'), std::string(64, 'k')}) {
    auto sig = SignEd25519(key, "x");
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().Message(), "the private key is not 32 bytes");
    EXPECT_FALSE(Ed25519PublicKey(key).has_value());
  }
}

}  // namespace
}  // namespace orv::crypto
