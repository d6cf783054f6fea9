#include <cstdlib>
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

Error writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return opError("write", path, GetLastError());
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

Error WriteFile(const std::string& path, std::string_view data, unsigned) {
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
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
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(h_))) return opError("sync", path_, GetLastError());
  return Error();
}

Error TempFile::Close() {
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  h_ = -1;
  if (!CloseHandle(h)) return opError("close", path_, GetLastError());
  return Error();
}

Error TempFile::RenameOver(const std::string& target) {
  if (!MoveFileExW(Widen(path_).c_str(), Widen(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error base = FromWin32(GetLastError());
    return Error::Wrapped("rename " + path_ + " " + target + ": " + base.Message(), base);
  }
  renamed_ = true;
  return Error();
}

Result<TempFile> CreateTempFileIn(const std::string& dir, std::string_view prefix, unsigned) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = JoinPath(dir, std::string(prefix) + std::to_string(rng() % 10000000000ULL));
    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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
