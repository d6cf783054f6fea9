/*
 * Implements the release-signing tool: reading and writing key texts, Ed25519 signing and
 * checking, and the command line over them. Keys and signatures are base64 in files and on the
 * command line but raw bytes in the crypto calls, and the functions here convert between the two.
 * Run picks the command from the first argument, reads the files, passes their contents to the
 * parse, sign and verify functions, and turns the first error into a message and an exit code. It
 * keeps no state between calls.
 */
#include "sign/keyfile.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fileio.h"
#include "base/text.h"
#include "net/crypto/crypto.h"
#include "net/crypto/sign.h"

namespace orv::signtool {

namespace {

// Lines are trimmed before the test, so an indented "#" is a comment too. Whatever follows the
// first key line is ignored, and an empty result means there was none.
std::string firstKeyLine(std::string_view text) {
  for (const auto& line : SplitLines(text)) {
    std::string_view t = TrimSpace(line);
    if (!t.empty() && t[0] != '#') return std::string(t);
  }
  return "";
}

// Serves both kinds of key, since an Ed25519 seed and a public key are each 32 bytes, or 44 base64
// characters; what only names the key in the message. A missing key is told apart from a malformed
// one.
Result<std::string> decode32(std::string_view text, const char* what) {
  std::string line = firstKeyLine(text);
  if (line.empty()) return Fail(Error::New(fmt::format("the {} is empty", what)));
  auto raw = Base64Decode(line);
  if (!raw || raw->size() != 32) {
    return Fail(Error::New(fmt::format("the {} is not 32 bytes in standard base64", what)));
  }
  return *raw;
}

}  // namespace

// Each comment must be a single line: only its start gets the "# ", so text after a line feed
// inside it would be read as the key.
std::string FormatPrivateKeyFile(std::string_view seed, const std::vector<std::string>& comments) {
  std::string out;
  for (const auto& c : comments) out += "# " + c + "\n";
  out += Base64Encode(seed) + "\n";
  return out;
}

Result<std::string> ParsePrivateKeyFile(std::string_view text) {
  return decode32(text, "private key");
}

Result<std::string> ParsePublicKey(std::string_view text) { return decode32(text, "public key"); }

Result<std::string> Sign(std::string_view seed, std::string_view data) {
  auto sig = crypto::SignEd25519(seed, data);
  if (!sig) return Fail(sig.error());
  return Base64Encode(*sig);
}

// An error from the crypto call and a signature that does not match are separate outcomes: ok
// holds a result whose value is the verdict, so both levels are tested. The empty Error at the end
// is false and means the signature matched.
Error Verify(std::string_view publicKey, std::string_view data, std::string_view signature) {
  auto sig = Base64Decode(TrimSpace(signature));
  if (!sig) return Error::New("the signature is not standard base64");
  auto ok = crypto::VerifyEd25519(publicKey, data, *sig);
  if (!ok) return ok.error();
  if (!*ok)
    return Error::New("the signature does not match: it was not made by this key over this file");
  return Error();
}

namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  orvmesh-sign keygen PREFIX              new key pair: PREFIX.key (secret) and PREFIX.pub\n"
    "  orvmesh-sign pubkey KEYFILE             the public key of a private key file\n"
    "  orvmesh-sign sign KEYFILE FILE [-o OUT] the signature of FILE (to OUT, or standard output)\n"
    "  orvmesh-sign verify PUBKEY FILE SIG     check a signature; PUBKEY and SIG are texts or "
    "files\n";

// A text given either as itself or as the name of a file holding it.
std::string textOrFile(const std::string& arg) {
  if (FileExists(arg)) {
    if (auto t = ReadFile(arg)) return *t;
  }
  return arg;
}

}  // namespace

// Appends to out and err without clearing them, so the caller passes empty strings to get just
// this run's output.
int Run(const std::vector<std::string>& args, std::string& out, std::string& err) {
  auto usage = [&] {
    err += kUsage;
    return 2;
  };
  auto fail = [&](const Error& e) {
    err += "error: " + e.Message() + "\n";
    return 1;
  };
  // Asking for help is a success and prints to out; giving no arguments is a usage error, with the
  // same text in err and code 2.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    if (!args.empty()) {
      out += kUsage;
      return 0;
    }
    return usage();
  }
  const std::string& cmd = args[0];
  if (cmd == "keygen") {
    if (args.size() != 2) return usage();
    std::string keyPath = args[1] + ".key", pubPath = args[1] + ".pub";
    // Both names are checked before anything is generated or written, so a leftover PREFIX.pub
    // alone also stops the command and leaves the disk unchanged.
    for (const auto& p : {keyPath, pubPath}) {
      if (FileExists(p))
        return fail(Error::New(fmt::format("{} exists already; not replacing it", p)));
    }
    auto pair = crypto::GenerateEd25519();
    if (!pair) return fail(pair.error());
    std::string pub = Base64Encode(pair->publicKey);
    std::string keyText = FormatPrivateKeyFile(
        pair->privateKey,
        {"ORV-Meshway release signing key (Ed25519, base64 of the 32-byte seed).",
         "Secret: whoever holds it can sign client updates.", "Public key: " + pub});
    // The secret is written first, readable by its owner only. If writing the public file then
    // fails, PREFIX.key remains, and the pubkey command can print the public key from it.
    if (Error e = WriteFile(keyPath, keyText, 0600)) return fail(e);
    if (Error e = WriteFile(pubPath, pub + "\n", 0644)) return fail(e);
    out += pub + "\n";
    return 0;
  }
  if (cmd == "pubkey") {
    if (args.size() != 2) return usage();
    auto text = ReadFile(args[1]);
    if (!text) return fail(text.error());
    auto seed = ParsePrivateKeyFile(*text);
    if (!seed) return fail(seed.error());
    auto pub = crypto::Ed25519PublicKey(*seed);
    if (!pub) return fail(pub.error());
    out += Base64Encode(*pub) + "\n";
    return 0;
  }
  if (cmd == "sign") {
    std::string outPath;
    std::vector<std::string> pos;
    // The option may stand before, between or after the two file names, and the last one given
    // counts. An option with no value after it is a usage error, caught by the increment reaching
    // the end.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-o" || args[i] == "--out") {
        if (++i == args.size()) return usage();
        outPath = args[i];
      } else {
        pos.push_back(args[i]);
      }
    }
    if (pos.size() != 2) return usage();
    auto keyText = ReadFile(pos[0]);
    if (!keyText) return fail(keyText.error());
    auto seed = ParsePrivateKeyFile(*keyText);
    if (!seed) return fail(seed.error());
    auto data = ReadFile(pos[1]);
    if (!data) return fail(data.error());
    auto sig = Sign(*seed, *data);
    if (!sig) return fail(sig.error());
    if (outPath.empty()) {
      // The line feed does not disturb a later check, as Verify trims the signature text.
      out += *sig + "\n";
    } else if (Error e = WriteFile(outPath, *sig + "\n", 0644)) {
      return fail(e);
    }
    return 0;
  }
  if (cmd == "verify") {
    if (args.size() != 4) return usage();
    // The key and the signature may be given as text or as a file, but the signed data is always a
    // file name, and its whole content is checked.
    auto pub = ParsePublicKey(textOrFile(args[1]));
    if (!pub) return fail(pub.error());
    auto data = ReadFile(args[2]);
    if (!data) return fail(data.error());
    if (Error e = Verify(*pub, *data, textOrFile(args[3]))) return fail(e);
    out += "good signature\n";
    return 0;
  }
  // The specific error comes before the usage text, and the code is 2, as for other misuse.
  err += fmt::format("error: unknown command {}\n", Quote(cmd));
  return usage();
}

}  // namespace orv::signtool
