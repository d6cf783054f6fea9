#include "client/selfupdate/selfupdate.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/text.h"
#include "client/selfupdate/selfupdate_internal.h"
#include "net/crypto/crypto.h"
#include "version/version.h"

namespace orv::selfupdate {

const Error ErrNotSigned = Error::New("the update is not signed");
const Error ErrKeyDamaged = Error::New("the built-in update key is damaged");
const Error ErrSignatureUnreadable = Error::New("the update's signature is not readable");
const Error ErrSignatureMismatch =
    Error::New("the update's signature does not match \u2014 it was not made by the release key");

namespace {

// The file-name part of a path (after the last separator).
std::string_view baseName(std::string_view path) {
  size_t cut = path.find_last_of(kPathSeparator == '\\' ? "\\/" : "/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

Result<std::string> newPackageDir(const std::string& root, bool userMayWrite) {
  Error last;
  // Random names make a clash all but impossible; a few tries cover the rest.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto random = crypto::RandomBytes(8);
    if (!random) return Fail(random.error());
    std::string dir = JoinPath(root, std::string(kDirPrefix) + HexLower(*random));
    last = makePrivateDir(dir, userMayWrite);
    if (!last) return dir;
  }
  return Fail(last);
}

// Stores data as `name` in a new package folder in root; on failure the folder goes again.
Result<std::string> storeNew(const std::string& root, bool userMayWrite, const std::string& name,
                             std::string_view data) {
  auto dir = newPackageDir(root, userMayWrite);
  if (!dir) return Fail(dir.error());
  std::string file = JoinPath(*dir, name);
  if (Error e = writeNewFile(file, data)) {
    removeTree(*dir);
    return Fail(e);
  }
  return file;
}

}  // namespace

net::HttpRequest OfferRequest(std::string_view base, std::string_view platform) {
  net::HttpRequest r;
  r.method = "GET";
  r.url = std::string(base) + "/api/v1/update?platform=" + std::string(platform);
  r.maxBody = 64 * 1024;
  return r;
}

Result<proto::UpdateInfo> DecodeOffer(const net::HttpResponse& resp) {
  if (resp.status != 200) return Fail(Error::New(resp.statusText));
  auto v = json::ParseFirst(resp.body);
  if (!v) return Fail(v.error());
  proto::UpdateInfo info;
  if (Error e = proto::Decode(*v, info)) return Fail(e);
  return info;
}

std::string PackagesDir(std::string_view stateDir) { return JoinPath(stateDir, "updates"); }

std::string UserTempDir() { return systemTempDir(); }

std::string safeVersion(std::string_view version) {
  std::string out;
  for (size_t i = 0; i < version.size();) {
    char32_t c = DecodeUtf8(version, i);
    if ((c >= U'0' && c <= U'9') || c == U'.') out += static_cast<char>(c);
  }
  return out.empty() ? "update" : out;
}

Error verifyWith(std::string_view releaseKey, std::string_view data, std::string_view signature) {
  std::string_view sig = TrimSpace(signature);
  if (sig.empty()) return ErrNotSigned;
  auto key = Base64Decode(releaseKey);
  if (!key || key->size() != 32) return ErrKeyDamaged;
  auto raw = Base64Decode(sig);
  if (!raw) return ErrSignatureUnreadable;
  auto ok = crypto::VerifyEd25519(*key, data, *raw);
  if (!ok) return ok.error();
  if (!*ok) return ErrSignatureMismatch;
  return Error();
}

Error checkReleaseKey(std::string_view releaseKey, std::string_view testKey, bool testKeyAllowed) {
  if (TrimSpace(releaseKey) != TrimSpace(testKey) || testKeyAllowed) return Error();
  return Error::New(
      "the built-in update key is the public test key, which this build does not allow; it "
      "installs no updates");
}

namespace {
Error builtInKeyUsable() {
  return checkReleaseKey(version::kReleaseKey, version::kTestReleaseKey, version::kTestKeyAllowed);
}
}  // namespace

Error Verify(std::string_view data, std::string_view signature) {
  if (Error e = builtInKeyUsable()) return e;
  return verifyWith(version::kReleaseKey, data, signature);
}

Error joinErrors(const Error& first, const Error& second) {
  if (!first) return second;
  if (!second) return first;
  return Error::New(first.Message() + "\n" + second.Message());
}

Result<std::string> download(const Context& ctx, net::HttpClient& client,
                             const proto::UpdateInfo& info, const Place& place) {
  if (TrimSpace(info.Signature).empty()) return Fail(ErrNotSigned);

  net::HttpRequest req;
  req.method = "GET";
  req.url = info.URL;
  req.maxBody = static_cast<size_t>(
      info.Size >= 1 && info.Size <= kUnknownSizeLimit ? info.Size + kSlack : kUnknownSizeLimit);
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Error::New(resp->statusText));
  if (resp->bodyError) return Fail(resp->bodyError);
  const std::string& body = resp->body;
  if (info.Size >= 1 && static_cast<int64_t>(body.size()) != info.Size) {
    return Fail(Error::New(fmt::format("expected {} bytes, received {}", info.Size, body.size())));
  }
  if (Error e = verifyWith(place.releaseKey, body, info.Signature)) return Fail(e);

  return storeNew(place.dir, place.userMayWrite,
                  "orvmesh-setup-" + safeVersion(info.Version) + ".exe", body);
}

Result<std::string> Download(const Context& ctx, net::HttpClient& client,
                             const proto::UpdateInfo& info, const Storage& where) {
  if (Error e = builtInKeyUsable()) return Fail(e);
  return download(ctx, client, info, Place{version::kReleaseKey, where.dir, where.userMayWrite});
}

std::string importedName(std::string_view sourcePath) {
  std::string_view name = baseName(sourcePath);
  constexpr std::string_view kHead = "orvmesh-setup-", kTail = ".exe";
  if (name.size() > kHead.size() + kTail.size() && name.starts_with(kHead) &&
      name.ends_with(kTail)) {
    std::string_view middle = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    if (middle.find_first_not_of("0123456789.") == std::string_view::npos) return std::string(name);
  }
  return "orvmesh-setup-update.exe";
}

Result<std::string> Import(const std::string& source, const std::string& packagesDir) {
  auto h = openHeld(source);
  if (!h) return Fail(h.error());
  auto bytes = readHeld(*h, source, static_cast<size_t>(kUnknownSizeLimit + kSlack));
  closeHeld(*h);
  if (!bytes) return Fail(bytes.error());
  return storeNew(packagesDir, false, importedName(source), *bytes);
}

void Cleanup(const std::string& path) {
  std::string dir = DirName(path);
  if (!baseName(dir).starts_with(kDirPrefix)) return;
  removeTree(dir);
}

HeldPackage::~HeldPackage() {
  if (handle_ != -1) closeHeld(handle_);
}

Result<HeldPackage> holdWith(std::string_view releaseKey, const std::string& path,
                             std::string_view signature) {
  auto h = openHeld(path);
  if (!h) return Fail(h.error());
  HeldPackage held(path, *h);
  // What runs is what is checked: the bytes as read through the hold that keeps them unchanged.
  auto bytes = readHeld(*h, path);
  if (!bytes) return Fail(bytes.error());
  if (Error e = verifyWith(releaseKey, *bytes, signature)) return Fail(e);
  if (Error e = checkVerifiedPackage(*bytes)) return Fail(e);
  return held;
}

Result<HeldPackage> Hold(const std::string& path, std::string_view signature) {
  return holdWith(version::kReleaseKey, path, signature);
}

Error checkVerifiedPackage(std::string_view) { return Error(); }

void RemoveLeftovers(const std::string& packagesDir) { removeLeftoversIn(packagesDir); }

std::string InstallerParameters() {
  std::string out;
  for (const char* s : kInstallerSwitches) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace orv::selfupdate
