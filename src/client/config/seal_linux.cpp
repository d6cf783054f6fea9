#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fileio.h"
#include "client/config/seal.h"
#include "client/config/seal_platform.h"
#include "net/crypto/crypto.h"

namespace orv::config {

namespace {
// The machine key lives outside the settings folder, readable by root only, so a copy of the
// settings file alone reveals no credential. ORVMESH_MACHINE_KEY moves it (used by tests).
constexpr const char* kDefaultKeyPath = "/etc/orvmesh/machine.key";
constexpr std::string_view kAad = "orvmesh credential";
constexpr size_t kKeySize = 32;

std::mutex keyMu;
std::string keyPathOverride;

std::string keyPath() {
  std::lock_guard lk(keyMu);
  if (!keyPathOverride.empty()) return keyPathOverride;
  std::string env = Getenv("ORVMESH_MACHINE_KEY");
  return env.empty() ? kDefaultKeyPath : env;
}

Result<std::string> readKey(const std::string& path) {
  auto key = ReadFile(path);
  if (!key) return key;
  if (key->size() != kKeySize) {
    return Fail(Error::New("the machine key " + path + " is damaged (" +
                           std::to_string(key->size()) + " bytes)"));
  }
  return key;
}

// Reads the key, creating it when there is none. Creation writes a complete temporary file and
// links it into place, so two processes racing here agree on one key and nobody reads half a key.
Result<std::string> loadOrCreateKey() {
  std::string path = keyPath();
  auto key = readKey(path);
  if (key || !Is(key.error(), ErrNotExist)) return key;

  std::string dir = DirName(path);
  if (!IsDirectory(dir)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(FromErrno("mkdir " + dir, errno));
    }
  }
  auto fresh = crypto::RandomBytes(kKeySize);
  if (!fresh) return fresh;
  std::string tmp = path + ".new." + std::to_string(::getpid());
  if (Error e = WriteFile(tmp, *fresh, 0600)) return Fail(e);
  ::chmod(tmp.c_str(), 0600);
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return Fail(FromErrno("creating the machine key " + path, err));
  return readKey(path);
}
}  // namespace

void SetMachineKeyPath(std::string path) {
  std::lock_guard lk(keyMu);
  keyPathOverride = std::move(path);
}

Result<std::string> sealBytes(std::string_view plain) {
  auto key = loadOrCreateKey();
  if (!key) return key;
  return crypto::SealAesGcm(*key, plain, kAad);
}

Result<std::string> unsealBytes(std::string_view sealed) {
  auto key = readKey(keyPath());
  if (!key) {
    if (Is(key.error(), ErrNotExist)) return Fail(Error::New("this machine has no key"));
    return key;
  }
  return crypto::OpenAesGcm(*key, sealed, kAad);
}

}  // namespace orv::config
