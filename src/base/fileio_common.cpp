#include "base/fileio.h"
#include "base/fileio_internal.h"

namespace orv {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrReadOnlyFile = Error::New("the file is read-only");
const Error ErrReplacedKeptAside = Error::New("the replaced file is kept aside");

std::string DirName(std::string_view path) {
  auto isSep = [](char c) { return kPathSeparators.find(c) != std::string_view::npos; };
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  bool drive = kDriveLetters && path.size() >= 2 && path[1] == ':';
  if (i == 0) return drive ? std::string(path.substr(0, 2)) + "." : std::string(".");
  std::string_view dir = path.substr(0, i);
  // Keep a root ("/" or "C:\") but drop other trailing separators.
  size_t keep = (drive && dir.size() >= 3) ? 3 : 1;
  while (dir.size() > keep && isSep(dir.back())) dir.remove_suffix(1);
  return std::string(dir);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (kPathSeparators.find(out.back()) == std::string_view::npos) out += kPathSeparator;
  out += name;
  return out;
}

namespace {
// The new contents in a closed temporary file beside path, on stable storage. The file is removed
// when the result goes unless it was renamed into place.
Result<TempFile> writtenBeside(const std::string& path, std::string_view data, unsigned mode,
                               std::string_view tempPrefix) {
  auto tmp = CreateTempFileIn(DirName(path), tempPrefix, mode);
  if (!tmp) return tmp;
  if (Error e = tmp->Write(data)) return Fail(e);
  if (Error e = tmp->Sync()) return Fail(e);
  if (Error e = tmp->Close()) return Fail(e);
  return tmp;
}
}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                      std::string_view tempPrefix) {
  auto tmp = writtenBeside(path, data, mode, tempPrefix);
  if (!tmp) return tmp.error();
  return tmp->RenameOver(path);
}

Error WriteSystemFile(const std::string& path, std::string_view data, unsigned mode,
                      std::string_view tempPrefix) {
  auto tmp = writtenBeside(path, data, mode, tempPrefix);
  if (!tmp) return tmp.error();
  Error err = tmp->ReplaceKeepingAttributes(path);
  if (!err || Is(err, ErrReadOnlyFile) || Is(err, ErrReplacedKeptAside)) return err;
  // Only the replacement failed, and the new contents are known to fit on the disk.
  return WriteFile(path, data, mode);
}

}  // namespace orv
