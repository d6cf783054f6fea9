#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/logfile.h"

namespace orv::logfile_internal {

Result<intptr_t> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(FromErrno("open " + path, errno));
  return fd;
}

void writeAll(intptr_t h, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(h), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::uintmax_t sizeOf(intptr_t h) {
  struct stat st {};
  if (::fstat(static_cast<int>(h), &st) != 0) return 0;
  return static_cast<std::uintmax_t>(st.st_size);
}

void closeHandle(intptr_t h) {
  if (h >= 0) ::close(static_cast<int>(h));
}

void redirectStandardStreams(intptr_t h) {
  ::dup2(static_cast<int>(h), STDOUT_FILENO);
  ::dup2(static_cast<int>(h), STDERR_FILENO);
}

}  // namespace orv::logfile_internal
