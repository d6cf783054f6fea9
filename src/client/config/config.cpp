#include "client/config/config.h"

#include <atomic>
#include <optional>
#include <set>

#include "base/fileio.h"
#include "base/filelock.h"
#include "base/json.h"
#include "base/text.h"
#include "client/config/access.h"
#include "client/config/seal.h"

namespace orv::config {

const Error ErrAlreadyMember = Error::New("this machine is already a member of that segment");
const Error ErrUnchanged = Error::New("the settings were left unchanged");

namespace {
constexpr std::string_view kAdapterBase = "ORV-Meshway";

// Keys that only a server's own configuration file has, in the order they are looked for.
constexpr std::string_view kServerKeys[] = {"auth", "relay", "web", "dataDir", "publicUrl"};

std::string normalForm(std::string_view server) {
  std::string trimmed = TrimServer(server);
  std::string_view s = trimmed;
  if (s.size() >= 8 && s.starts_with("https://")) s.remove_prefix(8);
  if (s.size() >= 7 && s.starts_with("http://")) s.remove_prefix(7);
  return std::string(s);
}

Error decodeMembership(const json::Value& v, Membership& m) {
  if (v.is_null()) return Error();
  if (!v.is_object()) {
    return Error::New(std::string("json: cannot read ") + json::TypeName(v) + " into a membership");
  }
  for (auto [key, field] : {std::pair{"server", &m.Server},
                            {"invite", &m.Invite},
                            {"nodeId", &m.NodeID},
                            {"nodeToken", &m.NodeToken},
                            {"segmentId", &m.SegmentID},
                            {"adapter", &m.Adapter}}) {
    if (Error e = json::Get(v, key, *field)) return e;
  }
  return json::Get(v, "disabled", m.Disabled);
}

Error unsealField(std::string& value) {
  if (!IsSealed(value)) return Error();
  auto plain = Unseal(value);
  if (!plain) return plain.error();
  value = std::move(*plain);
  return Error();
}

Error sealField(std::string& value) {
  if (value.empty()) return Error();
  auto sealed = Seal(value);
  if (!sealed) return sealed.error();
  value = std::move(*sealed);
  return Error();
}
}  // namespace

std::string AdapterName(int index) {
  if (index == 0) return std::string(kAdapterBase);
  return std::string(kAdapterBase) + " " + std::to_string(index + 1);
}

std::string FreeAdapterName(const std::vector<std::string>& used) {
  std::set<std::string> in(used.begin(), used.end());
  for (int i = 0;; ++i) {
    std::string name = AdapterName(i);
    if (!in.contains(name)) return name;
  }
}

bool SameServer(std::string_view a, std::string_view b) {
  return EqualFold(normalForm(a), normalForm(b));
}

std::string TrimServer(std::string_view server) {
  // Blanks and slashes in any mix ("h.example/ /"), so that a trimmed address trims to itself.
  std::string_view s = server;
  for (;;) {
    std::string_view t = TrimRight(TrimSpace(s), '/');
    if (t.size() == s.size()) return std::string(t);
    s = t;
  }
}

Config Defaults() { return Config{}; }

std::string StateDir(std::string_view path) { return DirName(path); }

std::pair<int, Error> Config::Add(std::string_view server, std::string_view invite,
                                  std::string_view segmentID) {
  std::string s = TrimServer(server);
  if (s.empty()) return {-1, Error::New("no server address was given")};
  for (size_t i = 0; i < Memberships.size(); ++i) {
    const Membership& m = Memberships[i];
    if (!SameServer(m.Server, s)) continue;
    if (!segmentID.empty() && segmentID == m.SegmentID)
      return {static_cast<int>(i), ErrAlreadyMember};
    if (!invite.empty() && invite == m.Invite) return {static_cast<int>(i), ErrAlreadyMember};
  }
  Membership m;
  m.Server = s;
  m.Invite = std::string(invite);
  m.SegmentID = std::string(segmentID);
  m.Adapter = NextAdapterName();
  Memberships.push_back(std::move(m));
  MembershipsNull = false;
  return {static_cast<int>(Memberships.size()) - 1, Error()};
}

void Config::Remove(int index) {
  if (index < 0 || static_cast<size_t>(index) >= Memberships.size()) return;
  Memberships.erase(Memberships.begin() + index);
  MembershipsNull = false;
}

Membership Config::Primary() const { return Memberships.empty() ? Membership{} : Memberships[0]; }

bool Config::Joined() const {
  for (const auto& m : Memberships) {
    if (m.Joined()) return true;
  }
  return false;
}

std::string Config::NextAdapterName() const {
  std::vector<std::string> used;
  for (const auto& m : Memberships) used.push_back(m.Adapter);
  return FreeAdapterName(used);
}

void Normalize(Config& cfg) {
  std::vector<Membership> kept;
  for (auto& m : cfg.Memberships) {
    m.Server = TrimServer(m.Server);
    m.SegmentID = std::string(TrimSpace(m.SegmentID));
    m.Invite = std::string(TrimSpace(m.Invite));
    if (m.Server.empty() && m.NodeToken.empty() && m.Invite.empty()) continue;
    kept.push_back(std::move(m));
  }
  std::vector<std::string> used;
  for (auto& m : kept) {
    if (m.Adapter.empty() || std::find(used.begin(), used.end(), m.Adapter) != used.end()) {
      m.Adapter = FreeAdapterName(used);
    }
    used.push_back(m.Adapter);
  }
  cfg.Memberships = std::move(kept);
  if (cfg.LogLevel.empty()) cfg.LogLevel = "info";
}

Result<Config> Decode(std::string_view text, std::string_view path) {
  Config cfg = Defaults();
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const json::Value& v = *parsed;
  if (v.is_null()) return cfg;
  if (!v.is_object()) {
    return Fail(
        Error::New(std::string("json: cannot read ") + json::TypeName(v) + " into the settings"));
  }
  if (const json::Value* list = json::Find(v, "memberships")) {
    if (list->is_null()) {
      cfg.Memberships.clear();
      cfg.MembershipsNull = true;
    } else if (!list->is_array()) {
      return Fail(Error::New(std::string("json: cannot read ") + json::TypeName(*list) +
                             " into field \"memberships\" of type list"));
    } else {
      cfg.Memberships.clear();
      cfg.MembershipsNull = false;
      for (const auto& item : *list) {
        Membership m;
        if (Error e = decodeMembership(item, m)) return Fail(e);
        cfg.Memberships.push_back(std::move(m));
      }
    }
  }
  if (Error e = json::Get(v, "hwid", cfg.HWID)) return Fail(e);
  if (Error e = json::Get(v, "enableDiscovery", cfg.EnableDiscovery)) return Fail(e);
  if (Error e = json::Get(v, "autoUpdate", cfg.AutoUpdate)) return Fail(e);
  if (Error e = json::Get(v, "insecureTls", cfg.InsecureTLS)) return Fail(e);
  if (Error e = json::Get(v, "logLevel", cfg.LogLevel)) return Fail(e);

  // The single-membership form of earlier versions.
  Membership legacy;
  for (auto [key, field] : {std::pair{"server", &legacy.Server},
                            {"invite", &legacy.Invite},
                            {"nodeId", &legacy.NodeID},
                            {"nodeToken", &legacy.NodeToken},
                            {"segmentId", &legacy.SegmentID},
                            {"adapterName", &legacy.Adapter}}) {
    if (Error e = json::Get(v, key, *field)) return Fail(e);
  }
  if (cfg.Memberships.empty() && (!legacy.Server.empty() || !legacy.NodeToken.empty())) {
    cfg.Memberships.push_back(std::move(legacy));
    cfg.MembershipsNull = false;
  }

  for (std::string_view key : kServerKeys) {
    if (v.contains(std::string(key))) {
      return Fail(
          Error::New(std::string(path) + " is a server configuration, not a client one (it has a " +
                     Quote(key) + " section); point the client at its own file with -config"));
    }
  }
  return cfg;
}

std::string Encode(const Config& cfg) {
  json::Writer w(true);
  w.BeginObject().Key("memberships");
  if (cfg.Memberships.empty() && cfg.MembershipsNull) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : cfg.Memberships) {
      w.BeginObject().Key("server").String(m.Server);
      if (!m.Invite.empty()) w.Key("invite").String(m.Invite);
      if (!m.NodeID.empty()) w.Key("nodeId").String(m.NodeID);
      if (!m.NodeToken.empty()) w.Key("nodeToken").String(m.NodeToken);
      if (!m.SegmentID.empty()) w.Key("segmentId").String(m.SegmentID);
      w.Key("adapter").String(m.Adapter);
      if (m.Disabled) w.Key("disabled").Bool(true);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!cfg.HWID.empty()) w.Key("hwid").String(cfg.HWID);
  w.Key("enableDiscovery").Bool(cfg.EnableDiscovery);
  if (cfg.AutoUpdate) w.Key("autoUpdate").Bool(*cfg.AutoUpdate);
  if (cfg.InsecureTLS) w.Key("insecureTls").Bool(true);
  w.Key("logLevel").String(cfg.LogLevel);
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

namespace {
std::atomic<std::chrono::milliseconds> settingsLockWait{std::chrono::seconds(5)};
}  // namespace

void SetSettingsLockWait(std::chrono::milliseconds wait) { settingsLockWait = wait; }

namespace {
// The file as it is now: decoded, unsealed and normalized; ErrNotExist (wrapped) when missing.
Result<Config> readNow(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto cfg = Decode(*text, path);
  if (!cfg) return Fail(cfg.error());
  for (auto& m : cfg->Memberships) {
    for (std::string* field : {&m.NodeToken, &m.Invite}) {
      if (Error e = unsealField(*field)) return Fail(e);
    }
  }
  Normalize(*cfg);
  return cfg;
}

// The writers' lock. The file's own rules are put right only while it is held: a writer renames
// a new file over the old one, and rules being set on the old one then fail midway.
Result<FileLock> lockFor(const std::string& path) {
  // The folder is made (or taken back) with its access rules before anything is created in it.
  if (Error e = PrepareSettingsFolder(path, true)) return Fail(e);
  std::string dir = StateDir(path);
  if (dir != ".") {
    if (Error e = MkdirAll(dir)) return Fail(e);
  }
  auto lock = FileLock::Acquire(
      path + ".lock",
      {.wait = settingsLockWait.load(), .administratorsOnly = SettingsLockIsPrivate(path)});
  if (!lock) return lock;
  if (Error e = SecureSettingsFile(path)) return Fail(e);
  return lock;
}
}  // namespace

std::pair<Config, Error> Load(const std::string& path) {
  // A settings folder or file someone else planted or opened up is taken back first.
  if (Error e = PrepareSettingsFolder(path, false)) return {Defaults(), e};
  std::optional<FileLock> lock;
  if (SettingsFileNeedsSecuring(path)) {
    auto locked = lockFor(path);
    if (!locked) return {Defaults(), locked.error()};
    lock.emplace(std::move(*locked));
  }
  auto cfg = readNow(path);
  if (cfg) return {std::move(*cfg), Error()};
  if (!Is(cfg.error(), ErrNotExist)) return {Defaults(), cfg.error()};
  // Created under the writers' lock, so that defaults never replace a file another writer has
  // just made.
  if (!lock) {
    auto locked = lockFor(path);
    if (!locked) return {Defaults(), locked.error()};
    lock.emplace(std::move(*locked));
  }
  cfg = readNow(path);
  if (cfg) return {std::move(*cfg), Error()};
  if (!Is(cfg.error(), ErrNotExist)) return {Defaults(), cfg.error()};
  return {Defaults(), Save(path, Defaults())};
}

Error Edit(const std::string& path, const std::function<Error(Config&)>& change, Config* result) {
  auto lock = lockFor(path);
  if (!lock) return lock.error();
  auto cfg = readNow(path);
  if (!cfg) {
    if (!Is(cfg.error(), ErrNotExist)) return cfg.error();
    cfg = Defaults();
  }
  if (Error e = change(*cfg)) {
    if (Is(e, ErrUnchanged)) {
      if (result) *result = std::move(*cfg);
      return Error();
    }
    return e;
  }
  Normalize(*cfg);
  if (Error e = Save(path, *cfg)) return e;
  if (result) *result = std::move(*cfg);
  return Error();
}

Error Save(const std::string& path, const Config& cfg) {
  if (Error e = PrepareSettingsFolder(path, true)) return e;
  std::string dir = StateDir(path);
  if (dir != ".") {
    if (Error e = MkdirAll(dir)) return e;
  }
  Config out = cfg;
  Normalize(out);
  for (auto& m : out.Memberships) {
    for (std::string* field : {&m.NodeToken, &m.Invite}) {
      if (Error e = sealField(*field)) return e;
    }
  }
  // A temporary file renamed over the old one: a crash or a full disk mid-write never leaves a
  // truncated settings file (the credentials in it cannot be had again without new invitations).
  return WriteFileAtomic(path, Encode(out), 0600);
}

}  // namespace orv::config
