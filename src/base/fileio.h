// Whole-file reads and writes with UTF-8 paths on every platform, and the atomic replace that keeps
// a reader from ever seeing a half-written file. Errors read like "open <path>: <reason>".
// Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv {

// Recognised through wrapping: the file or folder does not exist.
extern const Error ErrNotExist;

[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// Creates or truncates path and writes data; mode applies when the file is created. On Windows a
// mode with no bits for group and others (0600) makes a file for SYSTEM and the Administrators
// only; other modes leave the file to its folder's access rules.
[[nodiscard]] Error WriteFile(const std::string& path, std::string_view data, unsigned mode);
// Writes data to a new temporary file beside path (named from `tempPrefix`), flushes it to stable
// storage and renames it over path. The file ends with `mode` (on Windows as WriteFile says). A
// path another program holds open is retried for about a second on Windows. On any failure the
// temporary file is removed and path is untouched.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                                    std::string_view tempPrefix = ".orvmesh-");
// Recognised through wrapping: the file is marked read-only.
extern const Error ErrReadOnlyFile;
// Writes a file that belongs to the system and that other programs may hold open (the hosts
// file). The new contents go to a temporary file beside it, which then replaces it; on Windows the
// new file takes the access rules and attributes of the one it replaces, and a read-only file is
// refused with ErrReadOnlyFile and left unchanged. When the finished temporary file cannot take its
// place (another program holds the file open without delete sharing, or it is a mount point), the
// file is written in place instead. A failure before that (a full disk) leaves it untouched.
[[nodiscard]] Error WriteSystemFile(const std::string& path, std::string_view data, unsigned mode,
                                    std::string_view tempPrefix = ".orvmesh-");
// Creates the folder and its parents (mode 0755 where the platform has modes).
[[nodiscard]] Error MkdirAll(const std::string& path);
[[nodiscard]] Error RemoveFile(const std::string& path);
// Renames from onto to, replacing a file that is there.
[[nodiscard]] Error RenameReplacing(const std::string& from, const std::string& to);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);

// The directory part of a path ("." when there is none); both separators count on Windows.
std::string DirName(std::string_view path);
// Joins with the platform's separator.
std::string JoinPath(std::string_view dir, std::string_view name);
extern const char kPathSeparator;

// An environment variable, empty when unset.
std::string Getenv(const char* name);

}  // namespace orv
