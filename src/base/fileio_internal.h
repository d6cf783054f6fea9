// Platform pieces behind fileio.h. Internal to base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv {

extern const std::string_view kPathSeparators;  // every character that separates path parts
extern const bool kDriveLetters;                // "C:" prefixes exist

// A new uniquely named file; removed on destruction unless renamed away.
class TempFile {
 public:
  TempFile(std::string path, intptr_t handle) : path_(std::move(path)), h_(handle) {}
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), h_(o.h_), renamed_(o.renamed_) {
    o.h_ = -1;
    o.renamed_ = true;
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  [[nodiscard]] Error Write(std::string_view data);
  [[nodiscard]] Error Sync();
  [[nodiscard]] Error Close();
  [[nodiscard]] Error RenameOver(const std::string& target);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  intptr_t h_;
  bool renamed_ = false;
};

[[nodiscard]] Result<TempFile> CreateTempFileIn(const std::string& dir, std::string_view prefix,
                                                unsigned mode);

}  // namespace orv
