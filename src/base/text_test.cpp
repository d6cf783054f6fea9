#include "base/text.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, QuoteEscapesWhatDoesNotPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\ProgramData)", R"("C:\\ProgramData")"},
      {"tab\there\nline\r", R"("tab\there\nline\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"Сеть ü 日本", "\"Сеть ü 日本\""},
      {"\u200b", R"("\u200b")"},
      {"\u0085", R"("\u0085")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(TextTest, HexLowerTwoDigitsPerByte) {
  EXPECT_EQ(HexLower(""), "");
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(TextTest, LogQuotingRule) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},      {"plain", false}, {"two words", true},  {"a=b", true},
      {"say\"", true}, {"line\n", true}, {R"(C:\x)", false},   {"ORV-Meshway", false},
      {"Сеть", false}, {"\xff", true},   {"nbsp\u00a0", true}, {"1.0.77", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NeedsLogQuoting(in), want) << Quote(in);
}

TEST(TextTest, DurationForms) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},        {1h + 2min + 3s, "1h2m3s"},
      {1h, "1h0m0s"},    {90s, "1m30s"},
      {1500ms, "1.5s"},  {150ms, "150ms"},
      {1500us, "1.5ms"}, {2us, "2µs"},
      {7ns, "7ns"},      {-5s, "-5s"},
      {48h, "48h0m0s"},  {std::chrono::nanoseconds(3723000000001), "1h2m3.000000001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(TextTest, TrimSpaceHandlesUnicodeBlanks) {
  EXPECT_EQ(TrimSpace("  x y \t\n"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u3000host\u2003"), "host");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimRight("https://h///", '/'), "https://h");
}

TEST(TextTest, FoldCaseMatchesAcrossScripts) {
  EXPECT_TRUE(EqualFold("Office LAN", "office lan"));
  EXPECT_TRUE(EqualFold("Офис", "ОФИС"));
  EXPECT_TRUE(EqualFold("ÄÖÜ", "äöü"));
  EXPECT_TRUE(EqualFold("ΣΟΦΊΑ", "σοφία"));
  EXPECT_FALSE(EqualFold("office", "offices"));
}

TEST(TextTest, Utf16RoundTripAndRepair) {
  std::string s = "ORV-Meshway Сеть 😀";
  std::u16string w = Utf8ToUtf16(s);
  EXPECT_EQ(w.size(), 19u);  // the emoji takes a surrogate pair
  EXPECT_EQ(Utf16ToUtf8(w), s);
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xc3"), std::u16string(1, char16_t(0xFFFD)));
}

TEST(TextTest, ValidUtf8RejectsEveryMalformedShape) {
  struct Case {
    const char* name;
    std::string s;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII", "hello", true},
      {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"stray continuation", "a\x80z", false},
      {"cut short at the end", "ab\xe2\x82", false},
      {"cut short before ASCII", "\xc3z", false},
      {"overlong", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"never a lead byte", "\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.s), c.valid) << c.name;
}

TEST(TextTest, SplitLinesKeepsALastLineWithoutNewline) {
  EXPECT_EQ(SplitLines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitLines("").empty());
}

}  // namespace
}  // namespace orv
