// Windows program images made in memory for tests: headers, one resource section and a version
// resource laid out as a resource compiler does, with the numbers and texts a test chooses. Only
// as much of a program as a version reader looks at; nothing in it runs. Stateless.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace orv::selfupdate::testing {

// Little-endian byte writing.
inline void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& s, size_t at, uint32_t v) {
  put16(s, at, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void pad4(std::string& s) { s.resize((s.size() + 3) & ~size_t{3}, '\0'); }
inline std::string utf16z(std::string_view text) {
  std::string out;
  for (char16_t c : Utf8ToUtf16(text)) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  out.append(2, '\0');
  return out;
}

// One node of version data as the resource compiler lays it out.
inline std::string versionNode(std::string_view key, const std::string& value, uint16_t valueLength,
                               uint16_t type, const std::vector<std::string>& children) {
  std::string n(6, '\0');
  n += utf16z(key);
  pad4(n);
  n += value;
  for (const std::string& c : children) {
    pad4(n);
    n += c;
  }
  put16(n, 0, static_cast<uint16_t>(n.size()));
  put16(n, 2, valueLength);
  put16(n, 4, type);
  return n;
}
inline std::string textNode(std::string_view key, std::string_view text) {
  std::string v = utf16z(text);
  return versionNode(key, v, static_cast<uint16_t>(v.size() / 2), 1, {});
}

struct PeFixture {
  std::array<uint16_t, 4> product{1, 0, 77, 0}, file{1, 0, 77, 0};
  bool fixed = true;
  std::vector<std::pair<std::string, std::string>> strings{{"ProductName", "ORV-Meshway"},
                                                           {"ProductVersion", "1.0.77"}};
  bool pe32 = false;
};

inline std::string versionInfo(const PeFixture& f) {
  std::string fixed;
  if (f.fixed) {
    fixed.assign(52, '\0');
    put32(fixed, 0, 0xFEEF04BD);
    put32(fixed, 4, 0x00010000);
    put32(fixed, 8, uint32_t{f.file[0]} << 16 | f.file[1]);
    put32(fixed, 12, uint32_t{f.file[2]} << 16 | f.file[3]);
    put32(fixed, 16, uint32_t{f.product[0]} << 16 | f.product[1]);
    put32(fixed, 20, uint32_t{f.product[2]} << 16 | f.product[3]);
  }
  std::vector<std::string> texts;
  for (const auto& [k, v] : f.strings) texts.push_back(textNode(k, v));
  std::string table = versionNode("040904b0", "", 0, 1, texts);
  std::string sfi = versionNode("StringFileInfo", "", 0, 1, {table});
  std::string translation("\x09\x04\xb0\x04", 4);
  std::string vfi =
      versionNode("VarFileInfo", "", 0, 1, {versionNode("Translation", translation, 4, 0, {})});
  return versionNode("VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), 0, {sfi, vfi});
}

inline constexpr uint32_t kSectionRva = 0x1000, kRawAt = 0x200, kBlockAt = 0x58;

// A program image of headers and one resource section holding the version data `block`.
inline std::string image(const std::string& block, bool pe32 = false) {
  std::string rsrc(kBlockAt, '\0');
  // Root: one id entry, type 16, to the directory at 0x18; that one: id 1 to 0x30; that one:
  // language 0x409 to the data entry at 0x48.
  put16(rsrc, 0x0E, 1);
  put32(rsrc, 0x10, 16);
  put32(rsrc, 0x14, 0x80000000u | 0x18);
  put16(rsrc, 0x18 + 0x0E, 1);
  put32(rsrc, 0x18 + 0x10, 1);
  put32(rsrc, 0x18 + 0x14, 0x80000000u | 0x30);
  put16(rsrc, 0x30 + 0x0E, 1);
  put32(rsrc, 0x30 + 0x10, 0x409);
  put32(rsrc, 0x30 + 0x14, 0x48);
  put32(rsrc, 0x48, kSectionRva + kBlockAt);
  put32(rsrc, 0x4C, static_cast<uint32_t>(block.size()));
  rsrc += block;
  pad4(rsrc);

  uint16_t optSize = pe32 ? 224 : 240;
  std::string img(kRawAt, '\0');
  img[0] = 'M', img[1] = 'Z';
  put32(img, 0x3C, 0x40);
  img.replace(0x40, 4, std::string("PE\0\0", 4));
  size_t coff = 0x44;
  put16(img, coff, pe32 ? 0x14c : 0x8664);
  put16(img, coff + 2, 1);
  put16(img, coff + 16, optSize);
  size_t opt = coff + 20;
  put16(img, opt, pe32 ? 0x10b : 0x20b);
  size_t dirs = opt + (pe32 ? 96 : 112);
  put32(img, dirs - 4, 16);
  put32(img, dirs + 16, kSectionRva);
  put32(img, dirs + 20, static_cast<uint32_t>(rsrc.size()));
  size_t sec = opt + optSize;
  img.replace(sec, 5, ".rsrc");
  put32(img, sec + 8, static_cast<uint32_t>(rsrc.size()));
  put32(img, sec + 12, kSectionRva);
  put32(img, sec + 16, static_cast<uint32_t>(rsrc.size()));
  put32(img, sec + 20, kRawAt);
  return img + rsrc;
}
inline std::string image(const PeFixture& f) { return image(versionInfo(f), f.pe32); }

// A setup program's image as far as a version check reads it: product and file version `version`
// (dotted numbers).
inline std::string SetupImage(std::string_view version) {
  PeFixture f;
  std::array<uint16_t, 4> v{};
  size_t i = 0;
  for (size_t start = 0; i < 4; ++i) {
    size_t dot = version.find('.', start);
    v[i] = static_cast<uint16_t>(std::stoi(std::string(version.substr(start, dot - start))));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  f.product = f.file = v;
  f.strings = {{"ProductName", "ORV-Meshway"}, {"ProductVersion", std::string(version)}};
  return image(f);
}

}  // namespace orv::selfupdate::testing
