#include "base/base64.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Base64Test, KnownAnswersAndRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(Base64Encode(raw), enc);
    EXPECT_EQ(Base64Decode(enc), raw) << enc;
  }
}

TEST(Base64Test, RejectsWhatIsNotStrictBase64) {
  for (const char* bad :
       {"Zg", "Zg=", "Zm9v\n", "Zm9-", "Zh==", "=Zg=", "Zg==Zg==", "Z===", "Zm9_"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orv
