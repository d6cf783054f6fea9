// The release-signing tool's files and operations: the private key file (comment lines, then the
// 32-byte Ed25519 seed in standard base64), the public key (44 characters of standard base64, as
// the client carries it built in), and signatures in standard base64 over a whole file. Pure
// functions over texts and bytes; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::signtool {

// The text of a private key file for the seed, opening with the given comment lines.
std::string FormatPrivateKeyFile(std::string_view seed, const std::vector<std::string>& comments);
// The seed from a private key file: the first line that is neither empty nor a "#" comment.
[[nodiscard]] Result<std::string> ParsePrivateKeyFile(std::string_view text);
// The 32-byte public key from its base64 text, or from a file's text in the private key file's
// layout (comments, then the key).
[[nodiscard]] Result<std::string> ParsePublicKey(std::string_view text);

// The base64 signature of data.
[[nodiscard]] Result<std::string> Sign(std::string_view seed, std::string_view data);
// Empty when the base64 signature (white space around it ignored) is the public key's over data.
[[nodiscard]] Error Verify(std::string_view publicKey, std::string_view data,
                           std::string_view signature);

// The command line: `keygen`, `pubkey`, `sign`, `verify`. Output and error texts go to the
// strings; the exit code is returned (0 success, 1 failure, 2 usage).
int Run(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace orv::signtool
