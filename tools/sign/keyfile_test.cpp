/*
 * Tests the signing tool at two levels: the parse, sign and verify functions on texts in memory,
 * and whole command lines through Run on files in a temporary directory. The command-line test is
 * one chain in which the key pair from keygen signs a package that is then verified, altered and
 * verified again, so its steps depend on their order. An Error is false on success, which is why a
 * good signature appears as EXPECT_FALSE around Verify.
 */
#include "sign/keyfile.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fileio.h"
#include "net/crypto/crypto.h"
#include "net/crypto/sign.h"
#include "test_support/tempdir.h"

namespace orv::signtool {
namespace {

// ORV_SIGN_TESTDATA must be defined by the build as the directory of the fixtures. A missing file
// fails the test but yields an empty text, so the caller goes on.
std::string fixture(const char* name) {
  auto text = ReadFile(std::string(ORV_SIGN_TESTDATA) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// Starts each command with empty strings, as Run only appends. A string passed in is overwritten,
// so the same variable can serve several commands.
int run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
  std::string o, e;
  int code = Run(args, o, e);
  if (out) *out = o;
  if (err) *err = e;
  return code;
}

TEST(SignToolTest, TheTestKeyPairIsMarkedAndMatches) {
  std::string keyText = fixture("test-release.key");
  // The marker has to stay in the key file, so that a key kept with the tests is not mistaken for
  // a release key.
  EXPECT_NE(keyText.find("NOT FOR PRODUCTION"), std::string::npos);
  auto seed = ParsePrivateKeyFile(keyText);
  ASSERT_TRUE(seed.has_value()) << seed.error().Message();
  auto pub = ParsePublicKey(fixture("test-release.pub"));
  ASSERT_TRUE(pub.has_value()) << pub.error().Message();
  auto sig = Sign(*seed, "package");
  ASSERT_TRUE(sig.has_value());
  EXPECT_FALSE(Verify(*pub, "package", *sig));
}

TEST(SignToolTest, KeyFilesAndSignatures) {
  auto pair = crypto::GenerateEd25519();
  ASSERT_TRUE(pair.has_value());
  std::string text = FormatPrivateKeyFile(pair->privateKey, {"comment one", "Public key: x"});
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("# comment one\n# Public key: x\n", 0), 0u);
  EXPECT_EQ(*ParsePrivateKeyFile(text), pair->privateKey);
  EXPECT_EQ(*ParsePublicKey("  " + Base64Encode(pair->publicKey) + "\n"), pair->publicKey);

  struct Bad {
    std::string text;
    std::string err;
  } bad[] = {
      {"# only a comment\n", "the private key is empty"},
      {"c2hvcnQ=\n", "the private key is not 32 bytes in standard base64"},
      {"not base64 at all\n", "the private key is not 32 bytes in standard base64"},
  };
  for (const auto& b : bad) {
    auto r = ParsePrivateKeyFile(b.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), b.err);
  }

  auto sig = Sign(pair->privateKey, "the package");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->size(), 88u);  // 64 bytes in base64 with padding
  // The added space and line feed must be ignored, since signature files end in a line feed.
  EXPECT_FALSE(Verify(pair->publicKey, "the package", " " + *sig + "\n"));
  EXPECT_EQ(Verify(pair->publicKey, "the packagE", *sig).Message(),
            "the signature does not match: it was not made by this key over this file");
  EXPECT_EQ(Verify(pair->publicKey, "the package", "***").Message(),
            "the signature is not standard base64");
}

TEST(SignToolTest, TheCommandLineMakesKeysAndSignsFiles) {
  TempDir dir;
  std::string prefix = JoinPath(dir.path(), "release");
  std::string pub, err;
  ASSERT_EQ(run({"keygen", prefix}, &pub), 0);
  EXPECT_EQ(pub.size(), 45u);  // 44 characters and a line feed
  EXPECT_EQ(dir.Mode("release.key"), 0600u);
  EXPECT_EQ(*ReadFile(prefix + ".pub"), pub);
  // Both files exist by now; the message names the .key file because that one is checked first.
  EXPECT_EQ(run({"keygen", prefix}, nullptr, &err), 1);
  EXPECT_EQ(err, "error: " + prefix + ".key exists already; not replacing it\n");

  std::string again;
  ASSERT_EQ(run({"pubkey", prefix + ".key"}, &again), 0);
  // The public key is computed again from the stored seed, so equality shows that the two files
  // belong together.
  EXPECT_EQ(again, pub);

  std::string pkg = JoinPath(dir.path(), "orvmesh-setup-1.0.78.exe");
  ASSERT_FALSE(WriteFile(pkg, std::string(100000, 'p'), 0644));
  std::string sig;
  ASSERT_EQ(run({"sign", prefix + ".key", pkg}, &sig), 0);
  ASSERT_EQ(run({"sign", prefix + ".key", pkg, "-o", pkg + ".sig"}), 0);
  EXPECT_EQ(*ReadFile(pkg + ".sig"), sig);  // Ed25519 signatures are deterministic

  // The signature checks the way the client checks it: the raw key over the whole file.
  auto rawSig = Base64Decode(std::string(sig.substr(0, sig.size() - 1)));
  auto rawPub = Base64Decode(std::string(pub.substr(0, pub.size() - 1)));
  ASSERT_TRUE(rawSig && rawPub);
  EXPECT_TRUE(*crypto::VerifyEd25519(*rawPub, *ReadFile(pkg), *rawSig));

  std::string out;
  EXPECT_EQ(run({"verify", prefix + ".pub", pkg, pkg + ".sig"}, &out), 0);
  EXPECT_EQ(out, "good signature\n");
  // The lengths leave out the line feeds: 44 characters of key and 88 of signature, passed as
  // texts. No files have these names, so both are taken literally.
  EXPECT_EQ(run({"verify", pub.substr(0, 44), pkg, sig.substr(0, 88)}), 0);
  // The same length with other content, so the failure can come only from the bytes.
  ASSERT_FALSE(WriteFile(pkg, std::string(100000, 'q'), 0644));
  EXPECT_EQ(run({"verify", prefix + ".pub", pkg, pkg + ".sig"}, nullptr, &err), 1);
  EXPECT_EQ(err,
            "error: the signature does not match: it was not made by this key over this file\n");
  // Passes the text of a public key file in place of its name. The code would be 1 for the altered
  // package as well as for the foreign key.
  EXPECT_EQ(run({"verify", fixture("test-release.pub"), pkg, pkg + ".sig"}), 1);

  // One file name is missing, so this is misuse, code 2, and not a failed operation, code 1.
  EXPECT_EQ(run({"sign", prefix + ".key"}), 2);
  EXPECT_EQ(run({"launch"}, nullptr, &err), 2);
  EXPECT_EQ(err.rfind("error: unknown command \"launch\"\nusage:", 0), 0u);
}

}  // namespace
}  // namespace orv::signtool
