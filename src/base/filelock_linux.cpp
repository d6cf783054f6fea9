#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/filelock.h"

namespace orv {

Result<FileLock> FileLock::Acquire(const std::string& path) {
  // Not following a link: the lock file sits in a folder that others may write to.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Error e = FromErrno(errno);
    return Fail(Error::Wrapped("lock " + path + ": " + e.Message(), e));
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error e = FromErrno(errno);
    ::close(fd);
    return Fail(Error::Wrapped("lock " + path + ": " + e.Message(), e));
  }
  return FileLock(fd);
}

void FileLock::Unlock() {
  if (h_ == kNone) return;
  // Closing the descriptor releases the lock.
  ::close(static_cast<int>(h_));
  h_ = kNone;
}

}  // namespace orv
