// Platform pieces behind fileio.h. Internal to base.
#pragma once

#include <cstdint>
#include <functional>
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
  // Renames the file over target. On Windows a target another program holds open without delete
  // sharing (a reader, a scanner) is waited for a short while (about a second) before failing.
  [[nodiscard]] Error RenameOver(const std::string& target);
  // Puts the file in place of an existing target, which keeps its own access list and attributes
  // (on Windows; elsewhere the same as RenameOver). A read-only target is left alone: the error
  // is then ErrReadOnlyFile.
  [[nodiscard]] Error ReplaceKeepingAttributes(const std::string& target);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  intptr_t h_;
  bool renamed_ = false;
};

// Recognised through wrapping: a replacement failed after moving the replaced file aside, and it
// could not be put back; the error names where it is. Nothing more may be written in its place.
extern const Error ErrReplacedKeptAside;

// Windows: ReplaceFileW(replaced, replacement, backup, REPLACEFILE_IGNORE_MERGE_ERRORS): 0 on
// success, else the system's error code. Tests put a stand-in here that leaves the files as each
// documented failure does; nothing else changes it.
using ReplaceFileOp = std::function<unsigned long(
    const std::wstring& replaced, const std::wstring& replacement, const std::wstring& backup)>;
ReplaceFileOp& replaceFileOp();
unsigned long systemReplaceFile(const std::wstring& replaced, const std::wstring& replacement,
                                const std::wstring& backup);

[[nodiscard]] Result<TempFile> CreateTempFileIn(const std::string& dir, std::string_view prefix,
                                                unsigned mode);

}  // namespace orv
