// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/u8path.h"

namespace orv {

class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0;; ++i) {
      auto p = base / ("orvmesh-test-" + std::to_string(::rand()) + "-" + std::to_string(i));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        path_ = Utf8FromPath(p);
        break;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(PathFromUtf8(path_), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(PathFromUtf8(path_), ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.push_back(Utf8FromPath(e.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Permission bits of a file in the folder. They mean something on POSIX systems only (Windows
  // guards files with access lists): check them where kPosixModes holds.
  unsigned Mode(const std::string& name) const {
    std::error_code ec;
    auto st = std::filesystem::status(PathFromUtf8(path_) / PathFromUtf8(name), ec);
    return static_cast<unsigned>(st.permissions()) & 0777u;
  }

 private:
  std::string path_;
};

#ifdef _WIN32
inline constexpr bool kPosixModes = false;
#else
inline constexpr bool kPosixModes = true;
#endif

}  // namespace orv
