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

std::string systemTempDir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

}  // namespace orv::selfupdate
