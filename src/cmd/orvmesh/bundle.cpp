/*
 * Builds tar.gz and zip archives in memory, byte by byte, from the files collected with
 * Bundle::Add. Both writers store the contents uncompressed and share Crc32 and the little-endian
 * helpers le16 and le32. TarGz first lays out the whole tar and then wraps it in gzip, whose
 * trailer needs the checksum and length of the finished tar. Zip writes the entries and gathers
 * the central directory alongside, because that directory must follow them and point back at them.
 */
#include "cmd/orvmesh/bundle.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace orvmesh {

namespace {

// Entry i is the CRC of the single byte i, worked out bit by bit with the reflected polynomial, so
// Crc32 can take a whole byte per step. The table is built on the first call and kept.
const std::array<std::uint32_t, 256>& crcTable() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

void le16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
// The low half goes first: 0x04034b50 becomes the bytes 50 4b 03 04, the "PK" mark that opens a
// zip entry.
void le32(std::string& out, std::uint32_t v) {
  le16(out, v & 0xffff);
  le16(out, v >> 16);
}

// One ustar header block.
std::string tarHeader(const std::string& name, std::size_t size, std::time_t mtime) {
  char h[512] = {};
  // The name field has 100 bytes; longer names are cut to 99 so that the terminating zero fits.
  std::snprintf(h, 100, "%s", name.substr(0, 99).c_str());
  std::snprintf(h + 100, 8, "%07o", 0644u);
  std::snprintf(h + 108, 8, "%07o", 0u);
  std::snprintf(h + 116, 8, "%07o", 0u);
  // Numbers in a tar header are octal text: a size of 1000 is written as 00000001750.
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011llo", static_cast<unsigned long long>(mtime));
  // The checksum is defined over the header with its own field filled with spaces, so they must be
  // in place before the sum is taken and the digits written over them.
  std::memset(h + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, sizeof h);
}

// MS-DOS date and time of a zip entry, in UTC.
std::pair<unsigned, unsigned> dosTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  // Seconds are kept in steps of two to fit five bits: 13:45:30 gives 13 * 2048 + 45 * 32 + 15 =
  // 28079, and 13:45:31 gives the same.
  unsigned time = static_cast<unsigned>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  unsigned date =
      static_cast<unsigned>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

}  // namespace

std::uint32_t Crc32(std::string_view data) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) c = crcTable()[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Files keep the order in which they were added, and a repeated name becomes a second entry.
void Bundle::Add(std::string name, std::string content) {
  files_.emplace_back(std::move(name), std::move(content));
}

std::string Bundle::TarGz() const {
  std::string tar;
  for (const auto& [name, content] : files_) {
    tar += tarHeader(name, content.size(), mtime_);
    tar += content;
    // Tar contents fill whole 512-byte blocks: 700 bytes get 324 zeros. The outer remainder keeps
    // an empty file or an exact multiple from getting a needless block.
    tar.append((512 - content.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of a tar archive.
  tar.append(1024, '\0');

  std::string out = {'\x1f', '\x8b', 8, 0};  // gzip, deflate, no flags
  le32(out, static_cast<std::uint32_t>(mtime_));
  out += '\0';    // no extra flags
  out += '\xff';  // operating system unknown
  // Deflate's stored blocks, at most 65535 bytes each; the last one marked final.
  std::size_t at = 0;
  do {
    std::size_t n = std::min<std::size_t>(65535, tar.size() - at);
    out += static_cast<char>(at + n == tar.size() ? 1 : 0);
    le16(out, static_cast<unsigned>(n));
    // Each stored block carries its length and the complement of it, which lets a reader notice a
    // damaged header. A tar of 70144 bytes makes blocks of 65535 and 4609.
    le16(out, static_cast<unsigned>(~n & 0xffff));
    out.append(tar, at, n);
    at += n;
  } while (at < tar.size());
  le32(out, Crc32(tar));
  le32(out, static_cast<std::uint32_t>(tar.size()));
  return out;
}

std::string Bundle::Zip() const {
  auto [time, date] = dosTime(mtime_);
  std::string out, central;
  for (const auto& [name, content] : files_) {
    // Taken before the entry is appended, since the central directory must point at the start of
    // the local header.
    auto offset = static_cast<std::uint32_t>(out.size());
    std::uint32_t crc = Crc32(content);
    auto size = static_cast<std::uint32_t>(content.size());
    // Writes the local header or the central directory record; the shared fields come in the same
    // order in both, so one function keeps them in agreement.
    auto entry = [&](std::string& to, bool local) {
      le32(to, local ? 0x04034b50u : 0x02014b50u);
      if (!local) le16(to, 20);  // made by
      le16(to, 20);              // needed to extract
      le16(to, 0x0800);          // names in UTF-8
      le16(to, 0);               // stored
      le16(to, time);
      le16(to, date);
      le32(to, crc);
      le32(to, size);
      le32(to, size);
      le16(to, static_cast<unsigned>(name.size()));
      le16(to, 0);  // extra field
      if (!local) {
        le16(to, 0);  // comment
        le16(to, 0);  // disk
        le16(to, 0);  // internal attributes
        le32(to, 0);  // external attributes
        le32(to, offset);
      }
      to += name;
    };
    entry(out, true);
    out += content;
    entry(central, false);
  }
  // The end record tells a reader where the directory starts, so the position is taken after the
  // last entry and before the directory is appended.
  auto centralAt = static_cast<std::uint32_t>(out.size());
  out += central;
  le32(out, 0x06054b50u);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<unsigned>(files_.size()));
  le16(out, static_cast<unsigned>(files_.size()));
  le32(out, static_cast<std::uint32_t>(central.size()));
  le32(out, centralAt);
  le16(out, 0);
  return out;
}

}  // namespace orvmesh
