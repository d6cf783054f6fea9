#include "client/selfupdate/pe_version.h"

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/text.h"

namespace orv::selfupdate {

namespace {

constexpr uint32_t kVersionType = 16;  // RT_VERSION
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr size_t kFixedInfoSize = 52;
constexpr uint16_t kPe32 = 0x10b, kPe32Plus = 0x20b;
constexpr uint32_t kResourceDirectory = 2;
// No real string table holds more; a larger count is a damaged file, not a reason to loop long.
constexpr int kMaxStrings = 256;

Error damaged(std::string_view what) {
  return Error::New(fmt::format("the program's version resource is not readable: {}", what));
}

// Little-endian reads with bounds: false when the bytes are not all there.
struct Bytes {
  std::string_view b;
  bool has(uint64_t off, uint64_t len) const { return off <= b.size() && len <= b.size() - off; }
  uint16_t u16(uint64_t off) const {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1])
                                                                    << 8);
  }
  uint32_t u32(uint64_t off) const {
    return static_cast<uint32_t>(u16(off)) | static_cast<uint32_t>(u16(off + 2)) << 16;
  }
};

struct Section {
  uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

// The PE headers as far as the resource lookup needs them.
struct Image {
  Bytes bytes;
  uint32_t resourceRva = 0, resourceSize = 0;
  std::vector<Section> sections;

  // The file offset of [rva, rva+len), when the whole range lies in one section's file data.
  std::optional<uint64_t> offsetOf(uint32_t rva, uint32_t len) const {
    for (const Section& s : sections) {
      if (rva < s.virtualAddress) continue;
      uint64_t inSection = rva - s.virtualAddress;
      if (inSection + len > s.rawSize) continue;
      uint64_t off = static_cast<uint64_t>(s.rawOffset) + inSection;
      if (!bytes.has(off, len)) return std::nullopt;
      return off;
    }
    return std::nullopt;
  }
};

Result<Image> readHeaders(std::string_view data) {
  Image img{Bytes{data}};
  const Bytes& b = img.bytes;
  if (!b.has(0, 64) || b.u16(0) != 0x5A4D) return Fail(damaged("not a Windows program"));
  uint32_t pe = b.u32(0x3C);
  if (!b.has(pe, 24) || b.u32(pe) != 0x00004550) return Fail(damaged("not a Windows program"));
  uint16_t sectionCount = b.u16(pe + 6);
  uint16_t optionalSize = b.u16(pe + 20);
  uint64_t opt = uint64_t{pe} + 24;
  if (!b.has(opt, optionalSize) || optionalSize < 2) return Fail(damaged("headers cut short"));
  uint16_t magic = b.u16(opt);
  uint64_t countAt, dirsAt;
  if (magic == kPe32) {
    countAt = 92, dirsAt = 96;
  } else if (magic == kPe32Plus) {
    countAt = 108, dirsAt = 112;
  } else {
    return Fail(damaged("unknown optional header"));
  }
  if (optionalSize < dirsAt) return Fail(damaged("headers cut short"));
  uint32_t dirCount = b.u32(opt + countAt);
  uint64_t resourceAt = dirsAt + 8 * uint64_t{kResourceDirectory};
  if (dirCount <= kResourceDirectory || optionalSize < resourceAt + 8) {
    return Fail(damaged("the program has no resources"));
  }
  img.resourceRva = b.u32(opt + resourceAt);
  img.resourceSize = b.u32(opt + resourceAt + 4);
  if (img.resourceRva == 0 || img.resourceSize == 0) {
    return Fail(damaged("the program has no resources"));
  }
  uint64_t table = opt + optionalSize;
  if (!b.has(table, uint64_t{sectionCount} * 40)) return Fail(damaged("section table cut short"));
  for (uint16_t i = 0; i < sectionCount; ++i) {
    uint64_t s = table + uint64_t{i} * 40;
    img.sections.push_back({b.u32(s + 12), b.u32(s + 8), b.u32(s + 16), b.u32(s + 20)});
  }
  return img;
}

// The resource tree: offsets inside it are relative to its start and must stay inside it.
struct ResourceTree {
  const Image& img;
  uint64_t base;  // file offset of the root directory
  uint32_t size;

  // The first entry of the directory at `dirOff` whose id is `id` (any entry when id is empty):
  // its offset field.
  std::optional<uint32_t> entry(uint32_t dirOff, std::optional<uint32_t> id) const {
    const Bytes& b = img.bytes;
    if (uint64_t{dirOff} + 16 > size) return std::nullopt;
    uint64_t dir = base + dirOff;
    uint32_t count = uint32_t{b.u16(dir + 12)} + b.u16(dir + 14);
    if (uint64_t{dirOff} + 16 + uint64_t{count} * 8 > size) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t e = dir + 16 + uint64_t{i} * 8;
      uint32_t name = b.u32(e);
      // Named entries (high bit set) never carry the numeric id asked for.
      if (!id || ((name & 0x80000000u) == 0 && name == *id)) return b.u32(e + 4);
    }
    return std::nullopt;
  }
};

// The bytes of the first version resource.
Result<std::string_view> versionBlock(const Image& img) {
  auto root = img.offsetOf(img.resourceRva, 16);
  if (!root) return Fail(damaged("resources outside the file"));
  uint32_t size = img.resourceSize;
  // The tree may be declared larger than the file holds; it cannot reach past the file.
  if (!img.bytes.has(*root, size)) size = static_cast<uint32_t>(img.bytes.b.size() - *root);
  ResourceTree tree{img, *root, size};
  constexpr uint32_t kSubdir = 0x80000000u;
  auto type = tree.entry(0, kVersionType);
  if (!type) return Fail(damaged("the program has no version resource"));
  if ((*type & kSubdir) == 0) return Fail(damaged("resource tree damaged"));
  auto name = tree.entry(*type & ~kSubdir, std::nullopt);
  if (!name || (*name & kSubdir) == 0) return Fail(damaged("resource tree damaged"));
  auto lang = tree.entry(*name & ~kSubdir, std::nullopt);
  if (!lang || (*lang & kSubdir) != 0 || uint64_t{*lang} + 16 > size) {
    return Fail(damaged("resource tree damaged"));
  }
  uint32_t dataRva = img.bytes.u32(*root + *lang);
  uint32_t dataSize = img.bytes.u32(*root + *lang + 4);
  auto data = img.offsetOf(dataRva, dataSize);
  if (!data) return Fail(damaged("version data outside the file"));
  return img.bytes.b.substr(*data, dataSize);
}

// One node of the version data: header, key, value and children, each part 4-byte aligned from
// the start of the data.
struct Node {
  uint16_t valueLength = 0, type = 0;
  std::u16string key;
  size_t valueAt = 0, childrenAt = 0, end = 0;
};

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The node at `at`, which must end within `limit`.
std::optional<Node> readNode(const Bytes& b, size_t at, size_t limit) {
  if (at + 6 > limit) return std::nullopt;
  Node n;
  uint16_t length = b.u16(at);
  if (length < 6 || at + length > limit) return std::nullopt;
  n.end = at + length;
  n.valueLength = b.u16(at + 2);
  n.type = b.u16(at + 4);
  size_t p = at + 6;
  for (;;) {
    if (p + 2 > n.end) return std::nullopt;
    char16_t c = static_cast<char16_t>(b.u16(p));
    p += 2;
    if (c == 0) break;
    n.key.push_back(c);
  }
  n.valueAt = align4(p);
  // Text values count UTF-16 units, binary ones bytes.
  size_t valueBytes = n.type == 1 ? size_t{n.valueLength} * 2 : n.valueLength;
  if (n.valueAt > n.end) {
    if (valueBytes != 0) return std::nullopt;
    n.valueAt = n.end;
  }
  if (valueBytes > n.end - n.valueAt) {
    // Some writers count a text's terminator, some a length past the node; keep what is there.
    if (n.type != 1) return std::nullopt;
    valueBytes = (n.end - n.valueAt) & ~size_t{1};
  }
  n.valueLength = static_cast<uint16_t>(valueBytes);
  n.childrenAt = std::min(align4(n.valueAt + valueBytes), n.end);
  return n;
}

std::string textValue(const Bytes& b, const Node& n) {
  std::u16string s;
  for (size_t p = n.valueAt; p + 2 <= n.valueAt + n.valueLength; p += 2) {
    char16_t c = static_cast<char16_t>(b.u16(p));
    if (c == 0) break;
    s.push_back(c);
  }
  return Utf16ToUtf8(s);
}

std::array<uint16_t, 4> versionOf(uint32_t ms, uint32_t ls) {
  return {static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms & 0xFFFF),
          static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls & 0xFFFF)};
}

Result<VersionResource> parseVersionInfo(std::string_view block) {
  Bytes b{block};
  auto root = readNode(b, 0, block.size());
  if (!root || root->key != u"VS_VERSION_INFO") return Fail(damaged("version data damaged"));
  VersionResource out;
  if (root->valueLength >= kFixedInfoSize && b.u32(root->valueAt) == kFixedSignature) {
    size_t f = root->valueAt;
    out.fileVersion = versionOf(b.u32(f + 8), b.u32(f + 12));
    out.productVersion = versionOf(b.u32(f + 16), b.u32(f + 20));
  }
  // Children: StringFileInfo (with string tables of String nodes) and VarFileInfo. Every node
  // is at least 8 bytes long and lies inside its parent, so each walk ends.
  for (size_t at = root->childrenAt; at < root->end;) {
    auto child = readNode(b, at, root->end);
    if (!child) break;
    if (child->key == u"StringFileInfo") {
      for (size_t t = child->childrenAt; t < child->end;) {
        auto table = readNode(b, t, child->end);
        if (!table) break;
        int count = 0;
        for (size_t s = table->childrenAt; s < table->end && count < kMaxStrings; ++count) {
          auto str = readNode(b, s, table->end);
          if (!str) break;
          out.strings.emplace(Utf16ToUtf8(str->key), textValue(b, *str));
          s = align4(str->end);
        }
        // The first table is the program's own language; the others repeat it.
        if (!out.strings.empty()) break;
        t = align4(table->end);
      }
    }
    at = align4(child->end);
  }
  if (!out.productVersion && !out.strings.contains("ProductVersion")) {
    return Fail(damaged("the version resource holds no product version"));
  }
  return out;
}

}  // namespace

const Error ErrNotNewer = Error::New("the signed package is not newer than this version");

std::string DottedVersion(const std::array<uint16_t, 4>& v) {
  std::string s = fmt::format("{}.{}.{}", v[0], v[1], v[2]);
  if (v[3] != 0) s += fmt::format(".{}", v[3]);
  return s;
}

Result<VersionResource> ReadVersionResource(std::string_view image) {
  auto img = readHeaders(image);
  if (!img) return Fail(img.error());
  auto block = versionBlock(*img);
  if (!block) return Fail(block.error());
  return parseVersionInfo(*block);
}

Result<std::string> ProgramVersion(std::string_view image) {
  auto res = ReadVersionResource(image);
  if (!res) return Fail(res.error());
  if (res->productVersion) return DottedVersion(*res->productVersion);
  return res->strings.at("ProductVersion");
}

Result<std::string> PackageVersion(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  return ProgramVersion(*bytes);
}

Error RequireNewer(std::string_view carried, std::string_view own, VersionOrder newer) {
  if (newer(carried, own)) return Error();
  return Error::Wrapped(fmt::format("the signed package is version {}, which is not newer than "
                                    "this version {}",
                                    carried, own),
                        ErrNotNewer);
}

}  // namespace orv::selfupdate
