// The signing tool's key files: a key that is read is written out in the file's layout and read
// back the same; signatures of any text are checked without failing but with an error value.
#include <string>

#include "fuzz_check.h"
#include "sign/keyfile.h"

using namespace orv;

namespace {
// The test key of tools/sign/testdata.
constexpr std::string_view kPublicKey = "zD9HSZNYSC8o9ua9P0xLeFDhWmPkBG0El1JX6GRAN6g=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = orv::fuzz::SplitParts(orv::fuzz::AsText(data, size), 2);
  if (auto seed = signtool::ParsePrivateKeyFile(parts[0])) {
    FUZZ_CHECK(seed->size() == 32);
    auto again = signtool::ParsePrivateKeyFile(signtool::FormatPrivateKeyFile(*seed, {"a key"}));
    FUZZ_CHECK(again.has_value() && *again == *seed);
  }
  if (auto pub = signtool::ParsePublicKey(parts[0])) {
    FUZZ_CHECK(pub->size() == 32);
    (void)signtool::Verify(*pub, parts[1], "");
  }
  static const std::string kKey = *signtool::ParsePublicKey(kPublicKey);
  FUZZ_CHECK(!signtool::Verify(kKey, parts[1], parts[0]).ok());
  return 0;
}
