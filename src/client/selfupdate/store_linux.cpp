#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/fileio.h"
#include "client/selfupdate/selfupdate_internal.h"

namespace orv::selfupdate {

namespace {

// Package folders hold one file; anything deeper than this is not of our making.
constexpr int kMaxDepth = 8;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The names in the folder open as fd (without "." and ".."); the descriptor stays open.
std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> out;
  int copy = ::dup(fd);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// Opens a folder itself, never a link in its place.
int openFolder(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the entry `name` of the folder open as dirfd, relative to that descriptor so that no
// path is looked up again. Only our own entries go; a link is removed itself and never descended.
void removeAt(int dirfd, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_uid != ::geteuid()) return;
  if (!S_ISDIR(st.st_mode)) {
    // A file, or a link: this name only; a file's other names, a link's target stay.
    ::unlinkat(dirfd, name.c_str(), 0);
    return;
  }
  if (depth >= kMaxDepth) return;
  Fd folder(openFolder(dirfd, name.c_str()));
  struct stat opened {};
  // What was opened must be what was looked at, not something put in its place meanwhile.
  if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return;
  }
  for (const std::string& child : namesIn(folder.get())) removeAt(folder.get(), child, depth + 1);
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// The folder at path, opened when it is a real folder this process owns.
int openOwnFolder(const std::string& path) {
  int fd = openFolder(AT_FDCWD, path.c_str());
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string baseOf(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

Error makePrivateDir(const std::string& path, bool) {
  if (::mkdir(path.c_str(), 0700) != 0) return FromErrno("mkdir " + path, errno);
  return Error();
}

Error PreparePackagesDir(const std::string& dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::mkdir(dir.c_str(), 0700) == 0) return Error();
    if (errno != EEXIST) return FromErrno("mkdir " + dir, errno);
    Fd folder(openFolder(AT_FDCWD, dir.c_str()));
    if (!folder.valid()) {
      int err = errno;
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link where the folder belongs: the link goes (unlink never follows it), a real
        // folder comes.
        if (::unlink(dir.c_str()) != 0) return FromErrno("removing " + dir, errno);
        continue;
      }
      return FromErrno("open " + dir, err);
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return FromErrno("stat " + dir, errno);
    if (st.st_uid != ::geteuid()) {
      return Error::New("the update folder " + dir + " belongs to another user; it is not used");
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
      return FromErrno("chmod " + dir, errno);
    }
    return Error();
  }
  return Error::New("the update folder " + dir + " keeps being replaced; it is not used");
}

void removeTree(const std::string& path) {
  Fd parent(openOwnFolder(DirName(path)));
  if (parent.valid()) removeAt(parent.get(), baseOf(path), 0);
}

void removeLeftoversIn(const std::string& dir) {
  Fd folder(openOwnFolder(dir));
  if (!folder.valid()) return;
  for (const std::string& name : namesIn(folder.get())) {
    struct stat st {};
    // Package folders are ours to remove, and links in their place; a file of that name is not.
    if (!name.starts_with(kDirPrefix) ||
        ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISREG(st.st_mode)) {
      continue;
    }
    removeAt(folder.get(), name, 0);
  }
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

Result<std::string> readHeld(intptr_t handle, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FromErrno("read " + path, errno));
    if (n == 0) return out;
    if (static_cast<size_t>(n) > limit - out.size()) {
      return Fail(Error::New("read " + path + ": larger than " + std::to_string(limit) + " bytes"));
    }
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
