#include "base/base64.h"
#include "client/config/seal.h"
#include "client/config/seal_platform.h"

namespace orv::config {

const std::string_view kSealedMarker = "orvsealed:";

bool IsSealed(std::string_view stored) { return stored.starts_with(kSealedMarker); }

Result<std::string> Seal(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto sealed = sealBytes(plain);
  if (!sealed) return Fail(Wrap(sealed.error(), "sealing a credential"));
  return std::string(kSealedMarker) + Base64Encode(*sealed);
}

Result<std::string> Unseal(std::string_view stored) {
  if (!IsSealed(stored)) return std::string(stored);
  auto raw = Base64Decode(stored.substr(kSealedMarker.size()));
  if (!raw)
    return Fail(Error::New("a stored credential cannot be unsealed: it is not valid base64"));
  auto plain = unsealBytes(*raw);
  if (!plain) {
    return Fail(Wrap(plain.error(), "a stored credential cannot be unsealed on this machine"));
  }
  return plain;
}

}  // namespace orv::config
