// The diagnostics bundle's container: named text files gathered in memory and written as one
// archive, a gzip-compressed tar file (Linux) or a zip file (Windows). The entries are stored,
// not compressed: a bundle is a few hundred kilobytes of text, and no compressor is needed. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace orvmesh {

class Bundle {
 public:
  explicit Bundle(std::time_t mtime) : mtime_(mtime) {}
  void Add(std::string name, std::string content);
  const std::vector<std::pair<std::string, std::string>>& Files() const { return files_; }

  // A POSIX tar archive in a gzip member.
  std::string TarGz() const;
  // A zip archive.
  std::string Zip() const;

 private:
  std::time_t mtime_;
  std::vector<std::pair<std::string, std::string>> files_;
};

// The CRC-32 of gzip and zip.
std::uint32_t Crc32(std::string_view data);

}  // namespace orvmesh
