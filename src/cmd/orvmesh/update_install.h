// The elevated step of the tray's update: `orvmesh update-install -signature <sig> <file>`. The
// tray runs without elevation and keeps the package it downloaded and checked in the user's own
// temporary folder, where the user's other programs may write (a library put beside a setup
// program runs elevated with it). This step copies the package into a fresh folder of its own in
// the package folder under the settings folder, where only SYSTEM and the Administrators may
// write, checks the signature again over the copy held open, and starts the copy from there with
// the installer switches. Runs on the command's thread.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace orvmesh {

// Where the package goes and how it is started (tests stand in for the start).
struct packageInstall {
  std::string packagesDir;
  std::function<orv::Error(const orv::Command&)> start;
};

// Copies the package at `source` into a new folder in how.packagesDir, holds the copy, checks it
// with `signature` (standard base64) against the release key, and starts it without waiting.
// Returns the started copy's path. On any failure nothing is started and the copy is removed.
[[nodiscard]] orv::Result<std::string> installPackage(const std::string& source,
                                                      const std::string& signature,
                                                      const packageInstall& how);

}  // namespace orvmesh
