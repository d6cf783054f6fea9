// Ed25519 key generation and signing (RFC 8032, plain variant: no pre-hashing, no context), for
// the release tooling. Keys travel as raw bytes: the private key is the 32-byte seed, the public
// key the 32-byte point that VerifyEd25519 takes. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::crypto {

struct Ed25519KeyPair {
  std::string privateKey;  // 32-byte seed: a secret
  std::string publicKey;   // 32 bytes
};

// A fresh key pair from the system's secure random source.
[[nodiscard]] Result<Ed25519KeyPair> GenerateEd25519();

// The public half of a 32-byte private key.
[[nodiscard]] Result<std::string> Ed25519PublicKey(std::string_view privateKey);

// The 64-byte signature of message under the 32-byte private key.
[[nodiscard]] Result<std::string> SignEd25519(std::string_view privateKey,
                                              std::string_view message);

}  // namespace orv::crypto
