#include "net/crypto/crypto.h"

#include <gtest/gtest.h>

namespace orv::crypto {
namespace {

TEST(CryptoTest, SealOpensOnlyWithTheSameKeyAndData) {
  std::string key(32, 'k');
  auto sealed = SealAesGcm(key, "node-token-123", "credential");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 12u + 14u + 16u);
  EXPECT_EQ(sealed->find("node-token-123"), std::string::npos);

  auto opened = OpenAesGcm(key, *sealed, "credential");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, "node-token-123");

  std::string otherKey(32, 'x');
  EXPECT_FALSE(OpenAesGcm(otherKey, *sealed, "credential").has_value());
  EXPECT_FALSE(OpenAesGcm(key, *sealed, "other").has_value());
  std::string flipped = *sealed;
  flipped[20] ^= 1;
  EXPECT_FALSE(OpenAesGcm(key, flipped, "credential").has_value());
  EXPECT_FALSE(OpenAesGcm(key, "short", "credential").has_value());
}

TEST(CryptoTest, EachSealUsesAFreshNonce) {
  std::string key(32, 'k');
  auto a = SealAesGcm(key, "same", "");
  auto b = SealAesGcm(key, "same", "");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(CryptoTest, Ed25519KnownAnswer) {
  // The first test vector of RFC 8032 (empty message).
  auto hex = [](std::string_view h) {
    std::string out;
    for (size_t i = 0; i < h.size(); i += 2)
      out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
  };
  std::string pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string sig =
      hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
          "1cf9b46b"
          "d25bf5f0595bbe24655141438e7a100b");
  auto ok = VerifyEd25519(pub, "", sig);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  auto bad = VerifyEd25519(pub, "x", sig);
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(*bad);
  EXPECT_FALSE(VerifyEd25519(pub.substr(1), "", sig).has_value());
}

}  // namespace
}  // namespace orv::crypto
