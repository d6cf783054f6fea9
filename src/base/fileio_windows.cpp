#include <cstdlib>
#include <functional>
#include <random>

#include "base/fileio.h"
#include "base/fileio_internal.h"
#include "base/win32.h"

namespace orv {

const char kPathSeparator = '\\';
const std::string_view kPathSeparators = "\\/";
const bool kDriveLetters = true;

namespace {
Error opError(std::string_view op, const std::string& path, DWORD code) {
  Error base = FromWin32(code);
  std::string msg = std::string(op) + " " + path + ": " + base.Message();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::Wrapped(std::move(msg), Error::Wrapped(base.Message(), ErrNotExist));
  }
  return Error::Wrapped(std::move(msg), base);
}

// A file the caller keeps to its owner (no bits for group or others, like 0600) is, on Windows,
// a file for SYSTEM and the Administrators only, whatever the folder would give it. Other modes
// take the folder's rules.
struct creationRules {
  SecurityDescriptor sd;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  Error err;
  explicit creationRules(unsigned mode) {
    if (mode & 077) return;
    auto made = MakeSecurityDescriptor(StateAccessSddl(StateAccess::Private));
    if (!made) {
      err = made.error();
      return;
    }
    sd = std::move(*made);
    sa.lpSecurityDescriptor = sd.get();
  }
  SECURITY_ATTRIBUTES* attrs() { return sa.lpSecurityDescriptor ? &sa : nullptr; }
};

Error writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr))
      return opError("write", path, GetLastError());
    data.remove_prefix(n);
  }
  return Error();
}
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(opError("open", path, GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return Fail(opError("read", path, GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  creationRules rules(mode);
  if (rules.err) return rules.err;
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, rules.attrs(),
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return opError("open", path, GetLastError());
  return writeAll(h.get(), data, path);
}

Error MkdirAll(const std::string& path) {
  if (path.empty() || IsDirectory(path)) return Error();
  std::string parent = DirName(path);
  if (parent != path && parent != ".") {
    if (Error e = MkdirAll(parent)) return e;
  }
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return opError("mkdir", path, code);
  }
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return opError("remove", path, GetLastError());
  return Error();
}

Error RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Error base = FromWin32(GetLastError());
    return Error::Wrapped("rename " + from + " " + to + ": " + base.Message(), base);
  }
  return Error();
}

bool FileExists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Getenv(const char* name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

TempFile::~TempFile() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
  if (!renamed_) DeleteFileW(Widen(path_).c_str());
}

Error TempFile::Write(std::string_view data) {
  return writeAll(reinterpret_cast<HANDLE>(h_), data, path_);
}

Error TempFile::Sync() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(h_)))
    return opError("sync", path_, GetLastError());
  return Error();
}

Error TempFile::Close() {
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  h_ = -1;
  if (!CloseHandle(h)) return opError("close", path_, GetLastError());
  return Error();
}

namespace {
// Another program has the file open without delete sharing (or is in the middle of opening it):
// worth waiting a moment for.
bool heldByAnother(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION || code == ERROR_USER_MAPPED_FILE ||
         code == ERROR_UNABLE_TO_REMOVE_REPLACED || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

// Runs op until it succeeds, fails for another reason, or about a second has passed.
DWORD retryWhileHeld(const std::function<BOOL()>& op) {
  constexpr int kTries = 10;
  for (int attempt = 1;; ++attempt) {
    if (op()) return ERROR_SUCCESS;
    DWORD code = GetLastError();
    if (!heldByAnother(code) || attempt == kTries) return code;
    Sleep(100);
  }
}
}  // namespace

Error TempFile::RenameOver(const std::string& target) {
  std::wstring from = Widen(path_), to = Widen(target);
  DWORD code = retryWhileHeld([&] {
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  });
  if (code != ERROR_SUCCESS) {
    Error base = FromWin32(code);
    return Error::Wrapped("rename " + path_ + " " + target + ": " + base.Message(), base);
  }
  renamed_ = true;
  return Error();
}

unsigned long systemReplaceFile(const std::wstring& replaced, const std::wstring& replacement,
                                const std::wstring& backup) {
  if (ReplaceFileW(replaced.c_str(), replacement.c_str(), backup.empty() ? nullptr : backup.c_str(),
                   REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return ERROR_SUCCESS;
  }
  return GetLastError();
}

ReplaceFileOp& replaceFileOp() {
  static ReplaceFileOp op = systemReplaceFile;
  return op;
}

namespace {
bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
}  // namespace

Error TempFile::ReplaceKeepingAttributes(const std::string& target) {
  std::wstring to = Widen(target), from = Widen(path_);
  DWORD attrs = GetFileAttributesW(to.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return RenameOver(target);
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    return Error::Wrapped("replace " + target + ": " + ErrReadOnlyFile.Message(), ErrReadOnlyFile);
  }
  // ReplaceFileW gives the new content the old file's access list, attributes and creation time.
  // The replaced file goes to a backup name on the way: without one, a replacement that fails after
  // removing it (ERROR_UNABLE_TO_MOVE_REPLACEMENT) leaves nothing under the target's name, and one
  // that fails after moving it aside (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) leaves it under a name
  // no one knows. After every failure the file is put back under its name before anything else
  // is tried, so that a retry, or the caller's write in place, works on the file itself.
  const std::string backupPath = path_ + ".old";
  const std::wstring backup = Widen(backupPath);
  constexpr int kTries = 10;
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 1;; ++attempt) {
    code = replaceFileOp()(to, from, backup);
    if (code == ERROR_SUCCESS) break;
    // The replaced file is at the backup name only (..._MOVE_REPLACEMENT_2): back it goes. The
    // other failures leave both files under their own names.
    if (!exists(to) && exists(backup)) {
      DWORD back = retryWhileHeld(
          [&] { return MoveFileExW(backup.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH); });
      if (back != ERROR_SUCCESS) {
        Error base = FromWin32(code);
        return Error::Wrapped("replace " + target + ": " + base.Message() +
                                  "; the previous file is kept as " + backupPath,
                              ErrReplacedKeptAside);
      }
    }
    if (!heldByAnother(code) || attempt == kTries) {
      Error base = FromWin32(code);
      return Error::Wrapped("replace " + target + ": " + base.Message(), base);
    }
    Sleep(100);
  }
  renamed_ = true;
  // The previous file's contents are not needed any more; a backup that cannot be removed now is
  // only a stray file beside the target.
  if (exists(backup)) DeleteFileW(backup.c_str());
  return Error();
}

Result<TempFile> CreateTempFileIn(const std::string& dir, std::string_view prefix, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  creationRules rules(mode);
  if (rules.err) return Fail(rules.err);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = JoinPath(dir, std::string(prefix) + std::to_string(rng() % 10000000000ULL));
    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, rules.attrs(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempFile(path, reinterpret_cast<intptr_t>(h));
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return Fail(opError("open", path, code));
    }
  }
  return Fail(Error::New("creating a temporary file in " + dir + ": too many attempts"));
}

}  // namespace orv
