// Base64: the strict decoder takes only the canonical text of its bytes, and every byte string
// encodes to a text that decodes back to it.
#include <string>

#include "base/base64.h"
#include "fuzz_check.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = orv::fuzz::AsText(data, size);
  if (auto raw = Base64Decode(text)) {
    FUZZ_CHECK(Base64Encode(*raw) == text);
  }
  std::string enc = Base64Encode(text);
  FUZZ_CHECK(enc.size() == (size + 2) / 3 * 4);
  auto back = Base64Decode(enc);
  FUZZ_CHECK(back.has_value() && *back == text);
  return 0;
}
