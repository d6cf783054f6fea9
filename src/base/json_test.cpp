#include "base/json.h"

#include <gtest/gtest.h>

namespace orv::json {
namespace {

TEST(JsonTest, QuoteEscapes) {
  EXPECT_EQ(Quote("a<b>&c"), R"("a\u003cb\u003e\u0026c")");
  EXPECT_EQ(Quote("q\"\\\n\t\x01"), R"("q\"\\\n\t\u0001")");
  EXPECT_EQ(Quote("Сеть"), "\"Сеть\"");
  EXPECT_EQ(Quote("bad\xff"), R"("bad\ufffd")");
  EXPECT_EQ(Quote("\u2028"), R"("\u2028")");
}

TEST(JsonTest, Float32ShortestForm) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},       {12.5f, "12.5"},   {33.333332f, "33.333332"}, {0, "0"},
      {100, "100"},        {1e-7f, "1e-7"},   {1e21f, "1e+21"},          {-2.25f, "-2.25"},
      {0.000001f, "0.000001"},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(FormatFloat32(f), want);
}

// Large integral values keep only the digits that identify the number, padded with zeros.
TEST(JsonTest, PlainNotationUsesShortestDigits) {
  EXPECT_EQ(FormatFloat32(123456789.0f), "123456790");
  EXPECT_EQ(FormatFloat32(1e20f), "100000000000000000000");
  EXPECT_EQ(FormatFloat32(-16777216.0f), "-16777216");
  EXPECT_EQ(FormatFloat64(123456789012345678.0), "123456789012345680");
  EXPECT_EQ(FormatFloat64(0.000123), "0.000123");
  EXPECT_EQ(FormatFloat64(1.5e20), "150000000000000000000");
}

TEST(JsonTest, IndentedWriterLayout) {
  Writer w(true);
  w.BeginObject().Key("memberships").Null().Key("list").BeginArray();
  w.BeginObject().Key("server").String("h").EndObject();
  w.EndArray().Key("empty").BeginArray().EndArray().Key("obj").BeginObject().EndObject();
  w.Key("n").Int(-5).Key("big").Uint(18446744073709551615ULL).Key("on").Bool(true).EndObject();
  EXPECT_EQ(w.Text(), R"({
  "memberships": null,
  "list": [
    {
      "server": "h"
    }
  ],
  "empty": [],
  "obj": {},
  "n": -5,
  "big": 18446744073709551615,
  "on": true
})");
  Writer c(false);
  c.BeginObject().Key("a").BeginArray().Int(1).Int(2).EndArray().Key("b").String("x").EndObject();
  EXPECT_EQ(c.Text(), R"({"a":[1,2],"b":"x"})");
}

TEST(JsonTest, FindPrefersExactThenIgnoresCase) {
  auto v = Parse(R"({"LOGLEVEL":"debug","logLevel":"warn","NodeToken":"t","Server":1})");
  ASSERT_TRUE(v.has_value());
  std::string s;
  EXPECT_FALSE(Get(*v, "logLevel", s));
  EXPECT_EQ(s, "warn");
  EXPECT_FALSE(Get(*v, "nodeToken", s));
  EXPECT_EQ(s, "t");
  std::string untouched = "keep";
  EXPECT_FALSE(Get(*v, "absent", untouched));
  EXPECT_EQ(untouched, "keep");
  Error e = Get(*v, "server", s);
  EXPECT_EQ(e.Message(), R"(json: cannot read number into field "server" of type string)");
}

TEST(JsonTest, NullAndOptionalBooleans) {
  auto v = Parse(R"({"a":null,"b":false,"c":"x"})");
  ASSERT_TRUE(v.has_value());
  std::optional<bool> a = true, b, c;
  EXPECT_FALSE(Get(*v, "a", a));
  EXPECT_FALSE(a.has_value());
  EXPECT_FALSE(Get(*v, "b", b));
  EXPECT_EQ(b, std::optional<bool>(false));
  EXPECT_TRUE(Get(*v, "c", c));
  bool plain = true;
  EXPECT_FALSE(Get(*v, "a", plain));
  EXPECT_TRUE(plain);
}

TEST(JsonTest, IntegersKeepSixtyFourBitsAndRejectOverflow) {
  auto v = Parse(R"({"big":9007199254740993,"neg":-9007199254740993,"huge":18446744073709551615,"f":1.5})");
  ASSERT_TRUE(v.has_value());
  int64_t n = 0;
  EXPECT_FALSE(Get(*v, "big", n));
  EXPECT_EQ(n, 9007199254740993LL);
  EXPECT_FALSE(Get(*v, "neg", n));
  EXPECT_EQ(n, -9007199254740993LL);
  EXPECT_TRUE(Get(*v, "huge", n));
  int small = 0;
  EXPECT_TRUE(Get(*v, "big", small));
  EXPECT_TRUE(Get(*v, "f", n));
}

TEST(JsonTest, ParseErrorsAreReadable) {
  for (const char* bad : {"", "{", "{\"a\":}", "nul", "[1,]", "{\"a\":1}x"}) {
    auto v = Parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_TRUE(v.error().Message().starts_with("invalid JSON: ")) << v.error().Message();
    EXPECT_EQ(v.error().Message().find("[json.exception"), std::string::npos);
  }
}

TEST(JsonTest, ParseFirstIgnoresWhatFollows) {
  auto v = ParseFirst(R"({"error":"first"} {"error":"second"} trailing junk)");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["error"], "first");
  EXPECT_FALSE(ParseFirst("").has_value());
  EXPECT_FALSE(ParseFirst("{\"a\":").has_value());
  EXPECT_FALSE(Parse(R"({} {})").has_value());
}

}  // namespace
}  // namespace orv::json
