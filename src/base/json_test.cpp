/*
 * Checks the JSON writer and reader through their public functions, largely with tables of inputs
 * and the exact text or value expected. Quoting, float texts and writer layout are compared as
 * whole strings; the reading tests parse a text and then look at the resulting tree, the fields
 * read from it or the error. An Error converts to true when it holds a failure, so
 * EXPECT_FALSE(Get(...)) means the read succeeded. The scanner is fed both whole texts and single
 * bytes.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>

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
      {0.1f, "0.1"},    {12.5f, "12.5"},   {33.333332f, "33.333332"},
      {0, "0"},         {100, "100"},      {1e-7f, "1e-7"},
      {1e21f, "1e+21"}, {-2.25f, "-2.25"}, {0.000001f, "0.000001"},
  };
  // The table holds both edges of plain notation: 0.000001 is still written plainly and 1e21 is
  // the first to need an exponent. 33.333332 needs all its digits to read back as the same float.
  for (const auto& [f, want] : cases) EXPECT_EQ(FormatFloat32(f), want);
}

// Large integral values keep only the digits that identify the number, padded with zeros.
TEST(JsonTest, PlainNotationUsesShortestDigits) {
  // The nearest float is 123456792, but the digits 12345679 padded with one zero already read back
  // as it.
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
  // No key is spelled nodeToken, so this one is found by folding case.
  EXPECT_FALSE(Get(*v, "nodeToken", s));
  EXPECT_EQ(s, "t");
  std::string untouched = "keep";
  EXPECT_FALSE(Get(*v, "absent", untouched));
  EXPECT_EQ(untouched, "keep");
  // The error names the key as the caller spelled it, not as the text has it.
  Error e = Get(*v, "server", s);
  EXPECT_EQ(e.Message(), R"(json: cannot read number into field "server" of type string)");
}

TEST(JsonTest, NullAndOptionalBooleans) {
  auto v = Parse(R"({"a":null,"b":false,"c":"x"})");
  ASSERT_TRUE(v.has_value());
  // a starts filled so that the reset by null can be seen; plain below starts true because null
  // must leave an ordinary bool alone.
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
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through double would give
  // 9007199254740992. huge is the largest uint64_t and does not fit an int64_t.
  auto v = Parse(
      R"({"big":9007199254740993,"neg":-9007199254740993,"huge":18446744073709551615,"f":1.5})");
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
  // The last text is a whole value with a stray x behind it, which Parse refuses although
  // ParseFirst would take it.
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
  // Leniency covers only what follows the value; an empty or unfinished first value still fails.
  EXPECT_FALSE(ParseFirst("").has_value());
  EXPECT_FALSE(ParseFirst("{\"a\":").has_value());
  EXPECT_FALSE(Parse(R"({} {})").has_value());
}

// Invalid UTF-8 and unpaired surrogate escapes become U+FFFD instead of failing the document; valid
// text, pairs and bytes outside strings are left alone.
TEST(JsonTest, InvalidTextBecomesReplacementCharacters) {
  // The cut, overlong and surrogate byte sequences give one U+FFFD for each of their bytes, so
  // \xE2\x82 yields two. A lone surrogate escape gives one for its six characters.
  const std::pair<std::string, std::string> cases[] = {
      {"\"ok \xC3\xA9\"", "ok \xC3\xA9"},
      {"\"bad \xFF byte\"", "bad \xEF\xBF\xBD byte"},
      {"\"cut \xE2\x82\"", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"overlong \xC0\xAF\"", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"encoded surrogate \xED\xA0\x80\"",
       "encoded surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("lone high \ud83d!")", "lone high \xEF\xBF\xBD!"},
      {R"("lone low \ude00")", "lone low \xEF\xBF\xBD"},
      {R"("high then high \ud83d\ud83d\ude00")", "high then high \xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("pair \ud83d\ude00")", "pair \xF0\x9F\x98\x80"},
      {R"("escaped backslash \\ud83d")", R"(escaped backslash \ud83d)"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->get<std::string>(), want);
  }
  // One bad byte in a name must not cost the rest of the message: the second peer still has to
  // come through.
  auto peers = Parse("{\"t\":\"peers\",\"peers\":[{\"name\":\"caf\xE9\"},{\"name\":\"ok\"}]}");
  ASSERT_TRUE(peers.has_value()) << peers.error().Message();
  EXPECT_EQ((*peers)["peers"][0]["name"], "caf\xEF\xBF\xBD");
  EXPECT_EQ((*peers)["peers"][1]["name"], "ok");
}

TEST(JsonTest, DepthAndMembersAreBounded) {
  // nested(3) is [[[]]], so the depth equals the number of opening brackets; 64 passes and 65 must
  // fail.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(kMaxDepth)).has_value());
  auto deep = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "invalid JSON: nesting is deeper than 64 levels");

  auto members = [](size_t n) {
    std::string t = "{";
    // For n = 2 this builds {"k0":0,"k1":0}. The keys all differ, so each one counts towards the
    // limit.
    for (size_t i = 0; i < n; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return t + "}";
  };
  auto full = Parse(members(kMaxMembers));
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->size(), kMaxMembers);
  auto over = ParseFirst(members(kMaxMembers + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "invalid JSON: an object has more than 4096 members");
}

TEST(JsonTest, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  auto v = Parse(R"({"a":1,"b":{"x":1},"a":[2],"c":3,"b":"last"})");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // "a" keeps its first place though its value went from number to array, and the object in "b" is
  // dropped whole, not merged.
  EXPECT_EQ(v->dump(), R"({"a":[2],"b":"last","c":3})");
}

// One relay message of the largest size the relay accepts, made of a single object with some
// 96,000 keys: built by searching the object for every new key it cost seconds of processor time.
// Refused at the member bound, or built in one pass, it costs moments; the limit is generous.
TEST(JsonTest, AHostileMessageIsDealtWithInBoundedTime) {
  std::string text = "{";
  // The margin of 16 leaves room for the last member, at most 11 bytes here, and the closing
  // brace, so the text stays within 1 MiB.
  for (size_t i = 0; text.size() < (1u << 20) - 16; ++i) {
    text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  }
  text += "}";
  auto start = std::chrono::steady_clock::now();
  auto v = Parse(text);  // refused (the member bound) or built; either way soon
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(3)) << (v ? "built" : v.error().Message());
}

// Stops a reader right after the first value of a stream, however the bytes arrive.
TEST(JsonTest, FirstValueScannerFindsTheEndOfTheFirstValue) {
  const std::pair<std::string, size_t> cases[] = {
      // text, and how many of its bytes complete the first value (0: never complete)
      {R"(  {"a":"}\"{]","b":[1,{"c":[]}]} tail)", 32},
      {R"(["x"] ["y"])", 5},
      {R"("top \" string" rest)", 15},
      {"null ", 5},
      {"12345", 0},
      {"true,", 5},
      {R"({"a":[1,2)", 0},
      {"<html>", 1},
  };
  for (const auto& [text, end] : cases) {
    SCOPED_TRACE(text);
    // Two scanners take the same text, since a finished one stays done. The bytewise one also
    // shows where the value ends, which the result of a whole feed cannot tell.
    FirstValueScanner whole;
    EXPECT_EQ(whole.Feed(text), end != 0);
    FirstValueScanner bytewise;
    size_t doneAt = 0;
    for (size_t i = 0; i < text.size() && !doneAt; ++i) {
      if (bytewise.Feed(text.substr(i, 1))) doneAt = i + 1;
    }
    // For a scalar the count includes the byte after it: "null " gives 5, the space. Texts that
    // never complete leave doneAt at 0.
    EXPECT_EQ(doneAt, end);
  }
}

}  // namespace
}  // namespace orv::json
