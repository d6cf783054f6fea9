#include "net/crypto/sign.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "net/crypto/ssl_error.h"

namespace orv::crypto {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<Pkey> privateKeyFrom(std::string_view privateKey) {
  if (privateKey.size() != 32) return Fail(Error::New("the private key is not 32 bytes"));
  Pkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u(privateKey), privateKey.size()),
      EVP_PKEY_free);
  if (!key) return Fail(sslError("reading the private key"));
  return key;
}

Result<std::string> rawPublic(EVP_PKEY* key) {
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != 32) {
    return Fail(sslError("reading the public key"));
  }
  return pub;
}

}  // namespace

Result<Ed25519KeyPair> GenerateEd25519() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Fail(sslError("generating a key pair"));
  }
  Pkey key(raw, EVP_PKEY_free);
  Ed25519KeyPair pair;
  pair.privateKey.assign(32, '\0');
  size_t len = pair.privateKey.size();
  if (EVP_PKEY_get_raw_private_key(
          key.get(), reinterpret_cast<unsigned char*>(pair.privateKey.data()), &len) != 1 ||
      len != 32) {
    return Fail(sslError("reading the private key"));
  }
  auto pub = rawPublic(key.get());
  if (!pub) return Fail(pub.error());
  pair.publicKey = std::move(*pub);
  return pair;
}

Result<std::string> Ed25519PublicKey(std::string_view privateKey) {
  auto key = privateKeyFrom(privateKey);
  if (!key) return Fail(key.error());
  return rawPublic(key->get());
}

Result<std::string> SignEd25519(std::string_view privateKey, std::string_view message) {
  auto key = privateKeyFrom(privateKey);
  if (!key) return Fail(key.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u(message),
                     message.size()) != 1 ||
      len != 64) {
    return Fail(sslError("signing"));
  }
  return sig;
}

}  // namespace orv::crypto
