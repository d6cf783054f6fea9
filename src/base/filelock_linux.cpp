#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filelock.h"

namespace orv {

namespace {
Error lockError(const std::string& path, int errnum) {
  Error e = FromErrno(errnum);
  return Error::Wrapped("lock " + path + ": " + e.Message(), e);
}
}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path, LockOptions opts) {
  // Not following a link: the lock file sits in a folder that others may write to.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(lockError(path, errno));
  FileLock lock(fd);
  if (opts.administratorsOnly) {
    // Through the descriptor just opened: a lock file left readable by others, or someone else's,
    // becomes root's own again.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(lockError(path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(lockError(path, EINVAL));
    if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
      return Fail(lockError(path, errno));
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return Fail(lockError(path, errno));
  }
  Error err = filelock_internal::waitForLock(path, opts.wait, [&]() -> Result<bool> {
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return Fail(lockError(path, errno));
    }
  });
  if (err) return Fail(err);
  return lock;
}

void FileLock::Unlock() {
  if (h_ == kNone) return;
  // Closing the descriptor releases the lock.
  ::close(static_cast<int>(h_));
  h_ = kNone;
}

}  // namespace orv
