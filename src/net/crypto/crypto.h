// Small cryptographic primitives over OpenSSL for modules that must not see OpenSSL themselves:
// secure random bytes, AES-256-GCM sealing with a 12-byte random nonce, and Ed25519 signature
// checks. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::crypto {

[[nodiscard]] Result<std::string> RandomBytes(size_t n);

// nonce || ciphertext || tag. The key must be 32 bytes; aad is authenticated, not stored.
[[nodiscard]] Result<std::string> SealAesGcm(std::string_view key, std::string_view plaintext,
                                             std::string_view aad);
// Fails when the key, the additional data or any byte of the sealed text differs.
[[nodiscard]] Result<std::string> OpenAesGcm(std::string_view key, std::string_view sealed,
                                             std::string_view aad);

// True when sig (64 bytes) is a valid Ed25519 signature of message under the 32-byte public key.
[[nodiscard]] Result<bool> VerifyEd25519(std::string_view publicKey, std::string_view message,
                                         std::string_view sig);

}  // namespace orv::crypto
