// The settings file: the memberships of this machine (one per control server and segment, each with
// its own virtual adapter and, once enrolled, its credentials) and a few machine-wide switches.
// Load reads, checks and normalizes it (creating it with defaults when missing); Save normalizes
// and writes it atomically with the credentials sealed. Values are plain data: callers that share a
// Config between threads serialize access themselves (the Agent does, under its lock).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orv::config {

// Returned by Add for a membership that already exists; recognised by identity.
extern const Error ErrAlreadyMember;

struct Membership {
  std::string Server;  // as the user gave it
  std::string Invite;  // credential: sealed on disk
  std::string NodeID;
  std::string NodeToken;  // credential: sealed on disk, never logged or shown
  std::string SegmentID;
  std::string Adapter;
  bool Disabled = false;

  bool Joined() const { return !NodeToken.empty(); }
  bool operator==(const Membership&) const = default;
};

struct Config {
  std::vector<Membership> Memberships;
  // True while the record was made without a membership list (the defaults, or a file without the
  // key or with null there): such a list is written as null, any other empty list as [].
  bool MembershipsNull = true;
  std::string HWID;
  bool EnableDiscovery = true;
  std::optional<bool> AutoUpdate = true;
  bool InsecureTLS = false;
  std::string LogLevel = "info";

  // Adds a membership, or returns the index of the existing one with ErrAlreadyMember.
  std::pair<int, Error> Add(std::string_view server, std::string_view invite,
                            std::string_view segmentID);
  void Remove(int index);
  Membership Primary() const;
  bool Joined() const;
  std::string NextAdapterName() const;
  bool UpdatesAutomatically() const { return !AutoUpdate.has_value() || *AutoUpdate; }
};

Config Defaults();
// %ProgramData%\ORV-Meshway\config.json (Windows, "C:\ProgramData" when unset);
// $ProgramData/ORV-Meshway/config.json or /var/lib/ORV-Meshway/config.json (Linux).
std::string DefaultPath();
std::string StateDir(std::string_view path);

// The record, and the error if any. On a missing file the defaults are written and returned (with
// the write's error, if any); on any other failure the defaults come back with the error.
[[nodiscard]] std::pair<Config, Error> Load(const std::string& path);
[[nodiscard]] Error Save(const std::string& path, const Config& cfg);

// A change returns this (possibly wrapped) to end an Edit without writing and without an error.
extern const Error ErrUnchanged;

// Changes the settings file as one step between every writer, in this process or another: takes
// the lock file beside it (path + ".lock"), reads the file afresh (a missing file counts as the
// defaults), applies `change` and saves the result atomically. A change that returns an error
// saves nothing and Edit returns that error (none for ErrUnchanged). On success *result, when
// given, receives the record as it now stands (normalized, not sealed). Writers change only the
// fields they own, so that no writer undoes what another has stored meanwhile.
[[nodiscard]] Error Edit(const std::string& path, const std::function<Error(Config&)>& change,
                         Config* result = nullptr);

// How long Edit (and a Load that has to write) waits for the settings lock while another holds it
// before failing with the held lock file named (filelock.h's ErrLockHeld): 5 s. Tests shorten it.
void SetSettingsLockWait(std::chrono::milliseconds wait);

// "ORV-Meshway" for 0, "ORV-Meshway <index+1>" after that.
std::string AdapterName(int index);
// The first adapter name not in `used` (exact comparison).
std::string FreeAdapterName(const std::vector<std::string>& used);
// Two server addresses name the same server.
bool SameServer(std::string_view a, std::string_view b);
// The address with surrounding white space and trailing "/" removed.
std::string TrimServer(std::string_view server);

// The exact file text for a record that is already normalized and sealed (no file access).
std::string Encode(const Config& cfg);
// Decodes a settings text onto the defaults, with the legacy form and the server-configuration
// check, but without unsealing or normalizing. `path` only appears in error texts.
[[nodiscard]] Result<Config> Decode(std::string_view text, std::string_view path);
void Normalize(Config& cfg);

}  // namespace orv::config
