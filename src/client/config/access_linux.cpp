#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileio.h"
#include "client/config/access.h"
#include "client/config/access_internal.h"
#include "client/config/config.h"

namespace orv::config {

namespace {

// Owned by this process's user (root, for the machine's settings) and writable by nobody else.
bool folderOurs(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

Error makeFolder(const std::string& dir) {
  std::string parent = DirName(dir);
  if (parent != dir && parent != ".") {
    if (Error e = MkdirAll(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) return FromErrno("mkdir " + dir, errno);
  // The mode as asked, whatever the umask: through the new folder's own descriptor.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FromErrno("open " + dir, errno);
  Error err;
  if (::fchmod(fd, 0755) != 0) err = FromErrno("chmod " + dir, errno);
  ::close(fd);
  return err;
}

// One entry of a folder of ours: a link, a second name of a file, or an entry someone else owns
// is removed (unlinkat never follows a link); a folder someone else owns is moved out beside the
// settings folder.
Error sweepEntry(int dirfd, const std::string& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : FromErrno("inspecting " + JoinPath(dir, name), errno);
  }
  bool foreign = st.st_uid != ::geteuid();
  if (S_ISDIR(st.st_mode)) {
    if (!foreign) return Error();
    std::string aside = untrustedName(dir + "-" + name);
    if (::renameat(dirfd, name.c_str(), AT_FDCWD, aside.c_str()) != 0) {
      return FromErrno("moving " + JoinPath(dir, name) + " to " + aside, errno);
    }
    return Error();
  }
  if (S_ISLNK(st.st_mode) || foreign || st.st_nlink > 1) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return FromErrno("removing " + JoinPath(dir, name), errno);
    }
  }
  return Error();
}

Error sweepFolder(int dirfd, const std::string& dir) {
  int listfd = ::dup(dirfd);
  if (listfd < 0) return FromErrno("open " + dir, errno);
  DIR* d = ::fdopendir(listfd);
  if (!d) {
    ::close(listfd);
    return FromErrno("open " + dir, errno);
  }
  Error first;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Error err = sweepEntry(dirfd, dir, name);
    if (err && !first) first = err;
  }
  ::closedir(d);
  return first;
}

// The settings folder, checked through its own descriptor: a link where it belongs, a file, or a
// folder that someone else owns or may write to is moved aside (rename moves a link itself, never
// what it leads to) and a fresh folder is made.
Error takeFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) != 0) {
    Error e = FromErrno("inspecting " + dir, errno);
    ::close(fd);
    return e;
  }
  if (fd >= 0 && folderOurs(st)) {
    Error e = sweepFolder(fd, dir);
    ::close(fd);
    return e;
  }
  if (fd >= 0) ::close(fd);
  struct stat lst {};
  if (::lstat(dir.c_str(), &lst) != 0) {
    if (errno == ENOENT) return Wrap(makeFolder(dir), "creating the settings folder");
    return FromErrno("inspecting " + dir, errno);
  }
  std::string why;
  if (S_ISLNK(lst.st_mode)) {
    why = "was a link to another place";
  } else if (!S_ISDIR(lst.st_mode)) {
    why = "was a file, not a folder";
  } else if (lst.st_uid != ::geteuid()) {
    why = "belongs to another user (user id " + std::to_string(lst.st_uid) + ")";
  } else {
    why = "could be changed by other users";
  }
  std::string aside = untrustedName(dir);
  if (::rename(dir.c_str(), aside.c_str()) != 0) {
    return FromErrno("the settings folder " + dir + " " + why + " and could not be moved aside",
                     errno);
  }
  if (Error e = Wrap(makeFolder(dir), "creating the settings folder")) return e;
  tellNotice(movedAsideNotice(dir, why, aside));
  return Error();
}

}  // namespace

Error prepareFolderAs(const std::string& path, bool, bool elevated) {
  std::string dir = StateDir(path);
  if (!elevated || dir == "." || dir.empty()) return Error();
  return Wrap(takeFolder(dir), "securing the settings folder");
}

// The settings file is written with mode 0600 by the atomic writer: nothing more to do here.
Error secureFileAs(const std::string&, bool) { return Error(); }
bool fileNeedsSecuringAs(const std::string&, bool) { return false; }

Error prepareSettingsAs(const std::string& path, bool writing, bool elevated) {
  return prepareFolderAs(path, writing, elevated);
}

namespace {
bool machineFolderAsRoot(const std::string& path) {
  return ::geteuid() == 0 && StateDir(path) == StateDir(DefaultPath());
}
}  // namespace

Error PrepareSettingsFolder(const std::string& path, bool writing) {
  return prepareFolderAs(path, writing, machineFolderAsRoot(path));
}
Error SecureSettingsFile(const std::string&) { return Error(); }
bool SettingsFileNeedsSecuring(const std::string&) { return false; }
bool SettingsLockIsPrivate(const std::string& path) { return machineFolderAsRoot(path); }

}  // namespace orv::config
