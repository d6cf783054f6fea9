#include "client/selfupdate/pe_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "client/selfupdate/testing/pe_image.h"

namespace orv::selfupdate {
namespace {

using namespace testing;
using Fixture = PeFixture;

TEST(PeVersionTest, ReadsTheFixedVersionsAndTheStringsOfBothImageKinds) {
  for (bool pe32 : {false, true}) {
    SCOPED_TRACE(pe32 ? "PE32" : "PE32+");
    Fixture f;
    f.pe32 = pe32;
    f.product = {2, 3, 4, 5};
    f.file = {6, 7, 8, 0};
    f.strings.emplace_back("FileDescription", "Клиент ORV-Meshway");
    auto r = ReadVersionResource(image(f));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->productVersion, (std::array<uint16_t, 4>{2, 3, 4, 5}));
    EXPECT_EQ(r->fileVersion, (std::array<uint16_t, 4>{6, 7, 8, 0}));
    EXPECT_EQ(r->strings.at("ProductName"), "ORV-Meshway");
    EXPECT_EQ(r->strings.at("FileDescription"), "Клиент ORV-Meshway");
    EXPECT_EQ(*ProgramVersion(image(f)), "2.3.4.5");
  }
}

TEST(PeVersionTest, TheProgramVersionComesFromTheFixedNumbersElseTheText) {
  struct Case {
    const char* name;
    Fixture f;
    std::string want;
  };
  Fixture fourth, textOnly, textDiffers;
  fourth.product = {1, 0, 78, 0};
  textOnly.fixed = false;
  textOnly.strings = {{"ProductVersion", "1.0.79"}};
  // The text is free to say anything; the numbers are what is compared.
  textDiffers.strings = {{"ProductVersion", "9.9.9"}};
  for (const Case& c : {Case{"a zero fourth part is left out", fourth, "1.0.78"},
                        Case{"without fixed information, the text", textOnly, "1.0.79"},
                        Case{"the numbers win over the text", textDiffers, "1.0.77"}}) {
    SCOPED_TRACE(c.name);
    auto v = ProgramVersion(image(c.f));
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
}

const std::string kPrefix = "the program's version resource is not readable: ";

TEST(PeVersionTest, DamagedImagesAreRefusedWithTheReason) {
  std::string good = image(Fixture{});
  Fixture noVersion;
  noVersion.fixed = false;
  noVersion.strings = {{"ProductName", "ORV-Meshway"}};
  auto with = [&](std::function<void(std::string&)> change) {
    std::string s = good;
    change(s);
    return s;
  };
  const size_t opt = 0x44 + 20, dirs = opt + 112, sec = opt + 240;
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"empty", "", "not a Windows program"},
      {"a text file", std::string(200, 'x'), "not a Windows program"},
      {"the PE header offset past the end",
       with([](std::string& s) { put32(s, 0x3C, 0xFFFFFFF0u); }), "not a Windows program"},
      {"an unknown optional header", with([&](std::string& s) { put16(s, opt, 0x107); }),
       "unknown optional header"},
      {"optional header longer than the file",
       with([](std::string& s) { put16(s, 0x44 + 16, 0xFFFF); }), "headers cut short"},
      {"no resource directory", with([&](std::string& s) { put32(s, dirs - 4, 2); }),
       "the program has no resources"},
      {"an empty resource directory", with([&](std::string& s) { put32(s, dirs + 20, 0); }),
       "the program has no resources"},
      {"too many sections for the file", with([](std::string& s) { put16(s, 0x44 + 2, 0xFFFF); }),
       "section table cut short"},
      {"resources outside every section",
       with([&](std::string& s) { put32(s, dirs + 16, 0x9000); }), "resources outside the file"},
      {"section data past the end of the file",
       with([&](std::string& s) { put32(s, sec + 20, 0x7FFFFFF0u); }),
       "resources outside the file"},
      {"no version resource", with([](std::string& s) { put32(s, kRawAt + 0x10, 3); }),
       "the program has no version resource"},
      {"the type entry is a leaf", with([](std::string& s) { put32(s, kRawAt + 0x14, 0x48); }),
       "resource tree damaged"},
      {"a directory past the tree",
       with([](std::string& s) { put32(s, kRawAt + 0x14, 0x80000000u | 0xFFFFFF); }),
       "resource tree damaged"},
      {"a directory with more entries than bytes",
       with([](std::string& s) { put16(s, kRawAt + 0x18 + 0x0E, 0xFFFF); }),
       "resource tree damaged"},
      {"the language entry loops back to a directory",
       with([](std::string& s) { put32(s, kRawAt + 0x30 + 0x14, 0x80000000u); }),
       "resource tree damaged"},
      {"version data outside the file",
       with([](std::string& s) { put32(s, kRawAt + 0x4C, 0x7FFFFFFF); }),
       "version data outside the file"},
      {"version data past its section's data, though in the file",
       with([&](std::string& s) { put32(s, sec + 16, kBlockAt); }),
       "version data outside the file"},
      {"version data at an address of no section",
       with([](std::string& s) { put32(s, kRawAt + 0x48, 0x100); }),
       "version data outside the file"},
      {"a node longer than its data",
       with([](std::string& s) { put16(s, kRawAt + kBlockAt, 0xFFFF); }), "version data damaged"},
      {"a node shorter than its header",
       with([](std::string& s) { put16(s, kRawAt + kBlockAt, 2); }), "version data damaged"},
      {"another key", with([](std::string& s) { s[kRawAt + kBlockAt + 6] = 'W'; }),
       "version data damaged"},
      {"no product version anywhere", image(noVersion),
       "the version resource holds no product version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadVersionResource(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kPrefix + c.reason);
  }
}

TEST(PeVersionTest, EveryCutAndEveryChangedByteEndsWithoutAReadOutsideTheBytes) {
  std::string good = image(Fixture{});
  ASSERT_TRUE(ReadVersionResource(good));
  // Each shorter prefix in a copy of its own, so that a read past its end is a read past an
  // allocation that the sanitizer builds and the checked library catch.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<char> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(ReadVersionResource(std::string_view(cut.data(), cut.size()))) << "cut at " << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::string s = good;
      s[i] = static_cast<char>(v);
      auto r = ReadVersionResource(s);
      if (r) {
        EXPECT_TRUE(r->productVersion || r->strings.contains("ProductVersion"));
      }
    }
  }
}

TEST(PeVersionTest, StringNodesThatOverstateTheirLengthKeepWhatIsThere) {
  // Some resource compilers count the terminator, some overstate: the text still reads.
  Fixture f;
  f.fixed = false;
  std::string v = utf16z("1.0.80");
  std::string odd = versionNode("ProductVersion", v, 200, 1, {});
  std::string table = versionNode("040904b0", "", 0, 1, {odd});
  std::string block =
      versionNode("VS_VERSION_INFO", "", 0, 0, {versionNode("StringFileInfo", "", 0, 1, {table})});
  auto r = ProgramVersion(image(block));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "1.0.80");
}

}  // namespace
}  // namespace orv::selfupdate
