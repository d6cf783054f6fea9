#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "client/selfupdate/selfupdate_internal.h"

namespace orv::selfupdate {

Error makePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return FromErrno("mkdir " + path, errno);
  return Error();
}

Error writeNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return FromErrno("open " + path, errno);
  // The mode given to open is narrowed by the umask; the package must be runnable by its owner.
  Error writeErr;
  if (::fchmod(fd, 0700) != 0) writeErr = FromErrno("chmod " + path, errno);
  while (!writeErr && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      writeErr = FromErrno("write " + path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  Error closeErr;
  if (::close(fd) != 0) closeErr = FromErrno("close " + path, errno);
  return joinErrors(writeErr, closeErr);
}

Result<intptr_t> openHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FromErrno("open " + path, errno));
  return static_cast<intptr_t>(fd);
}

Result<std::string> readHeld(intptr_t handle, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FromErrno("read " + path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void closeHeld(intptr_t handle) { ::close(static_cast<int>(handle)); }

std::string systemTempDir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

}  // namespace orv::selfupdate
