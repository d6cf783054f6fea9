#include "net/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "net/crypto/ssl_error.h"

namespace orv::crypto {

namespace {
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(sslError("generating random bytes"));
  }
  return out;
}

Result<std::string> SealAesGcm(std::string_view key, std::string_view plaintext,
                               std::string_view aad) {
  if (key.size() != 32) return Fail(Error::New("sealing: the key is not 32 bytes"));
  auto nonce = RandomBytes(kNonce);
  if (!nonce) return nonce;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out = *nonce;
  out.resize(kNonce + plaintext.size() + kTag);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonce;
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(*nonce)) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, u(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, ct + plaintext.size()) != 1) {
    return Fail(sslError("sealing"));
  }
  return out;
}

Result<std::string> OpenAesGcm(std::string_view key, std::string_view sealed,
                               std::string_view aad) {
  if (key.size() != 32) return Fail(Error::New("unsealing: the key is not 32 bytes"));
  if (sealed.size() < kNonce + kTag)
    return Fail(Error::New("unsealing: the sealed value is too short"));
  std::string_view nonce = sealed.substr(0, kNonce);
  std::string_view body = sealed.substr(kNonce, sealed.size() - kNonce - kTag);
  std::string tag(sealed.substr(sealed.size() - kTag));
  std::string out(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), pt, &len, u(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1) {
    return Fail(sslError("unsealing"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), pt + len, &len) != 1) {
    ERR_clear_error();
    return Fail(Error::New("unsealing: the value was not sealed with this machine's key"));
  }
  return out;
}

Result<bool> VerifyEd25519(std::string_view publicKey, std::string_view message,
                           std::string_view sig) {
  if (publicKey.size() != 32) return Fail(Error::New("the public key is not 32 bytes"));
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u(publicKey), publicKey.size()),
      EVP_PKEY_free);
  if (!key) return Fail(sslError("reading the public key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail(sslError("checking the signature"));
  }
  int rc = EVP_DigestVerify(md.get(), u(sig), sig.size(), u(message), message.size());
  ERR_clear_error();
  return rc == 1;
}

}  // namespace orv::crypto
