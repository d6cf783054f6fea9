#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/fileio.h"
#include "base/fileio_internal.h"

namespace orv {

const char kPathSeparator = '/';
const std::string_view kPathSeparators = "/";
const bool kDriveLetters = false;

namespace {
Error opError(std::string_view op, const std::string& path, int err) {
  Error base = FromErrno(err);
  std::string msg = std::string(op) + " " + path + ": " + base.Message();
  if (err == ENOENT)
    return Error::Wrapped(std::move(msg), Error::Wrapped(base.Message(), ErrNotExist));
  return Error::Wrapped(std::move(msg), base);
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return opError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(opError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(opError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return opError("open", path, errno);
  Error e = writeAll(fd, data, path);
  if (::close(fd) != 0 && !e) e = opError("close", path, errno);
  return e;
}

Error MkdirAll(const std::string& path) {
  if (path.empty() || IsDirectory(path)) return Error();
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent)) return e;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return opError("mkdir", path, errno);
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return opError("remove", path, errno);
  return Error();
}

Error RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    Error base = FromErrno(errno);
    return Error::Wrapped("rename " + from + " " + to + ": " + base.Message(), base);
  }
  return Error();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TempFile::~TempFile() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
  if (!renamed_) ::unlink(path_.c_str());
}

Error TempFile::Write(std::string_view data) { return writeAll(static_cast<int>(h_), data, path_); }

Error TempFile::Sync() {
  if (::fsync(static_cast<int>(h_)) != 0) return opError("sync", path_, errno);
  return Error();
}

Error TempFile::Close() {
  int fd = static_cast<int>(h_);
  h_ = -1;
  if (::close(fd) != 0) return opError("close", path_, errno);
  return Error();
}

Error TempFile::RenameOver(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return Error::Wrapped("rename " + path_ + " " + target + ": " + FromErrno(errno).Message(),
                          FromErrno(errno));
  }
  renamed_ = true;
  return Error();
}

Error TempFile::ReplaceKeepingAttributes(const std::string& target) { return RenameOver(target); }

Result<TempFile> CreateTempFileIn(const std::string& dir, std::string_view prefix, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = JoinPath(dir, std::string(prefix) + std::to_string(rng() % 10000000000ULL));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The umask may have narrowed the bits; the caller asked for exactly these.
      ::fchmod(fd, mode);
      return TempFile(path, fd);
    }
    if (errno != EEXIST) return Fail(opError("open", path, errno));
  }
  return Fail(Error::New("creating a temporary file in " + dir + ": too many attempts"));
}

}  // namespace orv
