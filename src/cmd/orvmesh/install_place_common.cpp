#include <filesystem>

#include "base/fileio.h"
#include "client/config/config.h"
#include "cmd/orvmesh/install_place.h"

namespace orvmesh {

namespace {
#ifdef _WIN32
constexpr const char* kAccount = "SYSTEM";
constexpr const char* kOthers = "the administrators";
constexpr const char* kAdvice = "install it from Program Files (the setup package does)";
#else
constexpr const char* kAccount = "root";
constexpr const char* kOthers = "root";
constexpr const char* kAdvice = "install it from /usr/bin (the package does)";
#endif
}  // namespace

std::string writablePlaceRefusal(const WritablePlace& p) {
  return "refusing to install the service: " + p.what + " " + p.path +
         " may be changed by users other than " + kOthers + " (" + p.why +
         "), and the service would run what they put there as " + kAccount + "; " + kAdvice +
         ", or confirm with -allow-writable-install";
}

namespace install_place_internal {
// Platform side: why someone else may change the place, or empty.
std::string judgePlace(const std::string& path, PlaceRole role, unsigned trustedOwner);
}  // namespace install_place_internal

std::optional<WritablePlace> findWritablePlace(const std::string& program,
                                               const std::string& configPath,
                                               unsigned trustedOwner) {
  using install_place_internal::judgePlace;
  // The place, then every folder above it up to the root.
  auto walk = [&](std::string path, PlaceRole role, const std::string& what,
                  const std::string& folderWhat) -> std::optional<WritablePlace> {
    std::string name = what;
    for (;;) {
      if (std::string why = judgePlace(path, role, trustedOwner); !why.empty()) {
        return WritablePlace{name, path, why};
      }
      std::string parent = orv::DirName(path);
      if (parent == path || parent == "." || parent.empty()) return std::nullopt;
      path = parent;
      name = role == PlaceRole::File ? folderWhat : "the folder";
      role = role == PlaceRole::File ? PlaceRole::Folder : PlaceRole::Above;
    }
  };
  if (auto p = walk(program, PlaceRole::File, "the program", "the program's folder")) return p;
  if (configPath.empty() || configPath == orv::config::DefaultPath()) return std::nullopt;
  std::error_code ec;
  std::string dir = orv::config::StateDir(std::filesystem::absolute(configPath, ec).string());
  if (ec) return std::nullopt;
  // A folder still to be made is as safe as the one it will be made in.
  while (!orv::FileExists(dir)) {
    std::string parent = orv::DirName(dir);
    if (parent == dir) return std::nullopt;
    dir = parent;
  }
  return walk(dir, PlaceRole::Folder, "the settings folder", "");
}

}  // namespace orvmesh
