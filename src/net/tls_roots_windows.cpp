// Asio brings winsock2.h, which has to come before windows.h; wincrypt.h last, because it
// defines names (X509_NAME and others) that OpenSSL's headers also use.
// clang-format off
// The chain parameters' later members (the URL retrieval time limit among them).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include "net/tls_internal.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <vector>

#include "base/win32.h"

#include <windows.h>
#include <wincrypt.h>
#include "net/tls_chain_windows.h"
// clang-format on

namespace orv::net {

ChainCalls& chainCalls() {
  static ChainCalls calls;
  return calls;
}

namespace {

// How long the chain engine may spend on one network fetch (a missing issuer, a root, revocation
// information). The check runs inside the handshake, on the runtime thread that every other
// connection of the client shares: Windows' default, 15 seconds a fetch and several fetches for
// one chain, would hold them all and outlast the handshake's own time limit. A fetch that gives
// up leaves the chain incomplete, and the server is refused as unknown.
constexpr DWORD kUrlRetrievalLimitMs = 3000;

// OpenSSL built for Windows would read its configuration from the folder it was configured with,
// which on Windows names a drive-relative path ("\\var\\cache\\…\\openssl.cnf") that any user
// can create. Initialised before anything else uses it (at program start), it reads none.
const bool kNoConfiguration = [] {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1 &&
         OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}();

// Windows' verdict in the OpenSSL error whose text the handshake error shows, so a refusal reads
// the same whichever side decided it.
int opensslError(DWORD status, bool ipHost) {
  switch (status) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT):
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return ipHost ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return X509_V_ERR_CERT_REVOKED;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return X509_V_ERR_INVALID_PURPOSE;
    case static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST):
      return X509_V_ERR_CERT_REJECTED;
    default:
      return X509_V_ERR_CERT_UNTRUSTED;
  }
}

struct certStore {
  HCERTSTORE h = nullptr;
  ~certStore() {
    if (h) CertCloseStore(h, 0);
  }
};
struct certContext {
  PCCERT_CONTEXT c = nullptr;
  ~certContext() {
    if (c) CertFreeCertificateContext(c);
  }
};
struct chainEngine {
  HCERTCHAINENGINE h = nullptr;
  ~chainEngine() {
    if (h) CertFreeCertificateChainEngine(h);
  }
};
// The policy error a chain's own trust status stands for; 0 when it holds none of the failures
// that decide trust. Unknown or offline revocation is not among them: nothing asked for it.
DWORD chainFailure(DWORD status) {
  if (status & CERT_TRUST_IS_EXPLICIT_DISTRUST)
    return static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST);
  if (status & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CRYPT_E_REVOKED);
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return static_cast<DWORD>(CERT_E_CHAINING);
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  return 0;
}
struct chainContext {
  PCCERT_CHAIN_CONTEXT c = nullptr;
  ~chainContext() {
    if (c) CertFreeCertificateChain(c);
  }
};

std::vector<unsigned char> der(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

// Windows' own decision on the server's chain: the chain engine builds it from the certificates
// the server sent and the system's stores (fetching missing intermediates and roots as Windows
// does, and honouring the Disallowed store), then the SSL policy checks it for a server of this
// name. X509_V_OK or the OpenSSL error that says why not.
int verifyWithWindows(X509* leaf, STACK_OF(X509) * sent, const std::string& host, bool ipHost) {
  certStore extra{CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr)};
  if (!extra.h) return X509_V_ERR_UNSPECIFIED;
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    auto bytes = der(sk_X509_value(sent, i));
    if (bytes.empty()) continue;
    CertAddEncodedCertificateToStore(extra.h, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, bytes.data(),
                                     static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_ALWAYS,
                                     nullptr);
  }
  auto leafBytes = der(leaf);
  certContext cert{CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                leafBytes.data(),
                                                static_cast<DWORD>(leafBytes.size()))};
  if (!cert.c) return X509_V_ERR_UNSPECIFIED;

  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // Revocation is not asked for, but a system policy may add it: then all its fetches together
  // get the one limit.
  para.dwUrlRetrievalTimeout = kUrlRetrievalLimitMs;
  const DWORD flags = CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
  // A chain engine of this check's own reads the system's stores as they are now: a root added
  // or distrusted since the last connection counts at once. Its limit holds for each fetch of a
  // missing issuer or root.
  const ChainCalls& calls = chainCalls();
  chainEngine engine;
  CERT_CHAIN_ENGINE_CONFIG engineConfig{};
  // The structure as it was before the exclusive-root members, which this check does not use:
  // Windows takes both sizes, Wine only this one.
  engineConfig.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);
  engineConfig.dwUrlRetrievalTimeout = kUrlRetrievalLimitMs;
  if (!calls.createEngine(&engineConfig, &engine.h)) return X509_V_ERR_UNSPECIFIED;
  chainContext chain;
  if (!calls.getChain(engine.h, cert.c, nullptr, extra.h, &para, flags, nullptr, &chain.c)) {
    return X509_V_ERR_UNSPECIFIED;
  }

  // Names are checked by Windows; an address is checked below, against the certificate's
  // addresses (the SSL policy matches names only).
  std::wstring wideHost = Widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = ipHost || host.empty() ? nullptr : wideHost.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.c, &policy, &status)) {
    return X509_V_ERR_UNSPECIFIED;
  }
  if (status.dwError != 0) return opensslError(status.dwError, ipHost);
  // The policy's verdict rests on the chain's own: a chain that does not end in a trusted root,
  // or holds a bad signature, a distrusted or revoked certificate or one not for servers, is
  // refused whatever the policy said (not every implementation of the policy looks at all of
  // these).
  if (DWORD bad = chainFailure(chain.c->TrustStatus.dwErrorStatus)) {
    return opensslError(bad, ipHost);
  }
  if (ipHost && X509_check_ip_asc(leaf, host.c_str(), 0) != 1) {
    return X509_V_ERR_IP_ADDRESS_MISMATCH;
  }
  return X509_V_OK;
}

// Stands in for OpenSSL's chain verification on every connection of a context. The stream's own
// verify callback still sees the outcome (it records the reason for the error text).
int windowsVerifyCallback(X509_STORE_CTX* sc, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sc, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(sc);
  if (!ssl || !leaf) return 0;
  // A stream that checks nothing pays nothing.
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::string host;
  bool ipHost = false;
  if (const char* name = X509_VERIFY_PARAM_get0_host(param, 0)) {
    host = name;
  } else if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    host = ip;
    ipHost = true;
    OPENSSL_free(ip);
  }
  int err = verifyWithWindows(leaf, X509_STORE_CTX_get0_untrusted(sc), host, ipHost);
  if (err == X509_V_OK) return 1;
  X509_STORE_CTX_set_error(sc, err);
  X509_STORE_CTX_set_current_cert(sc, leaf);
  if (auto cb = X509_STORE_CTX_get_verify_cb(sc)) return cb(0, sc);
  return 0;
}

}  // namespace

// Windows decides which servers to trust: its chain engine is asked on every handshake instead of
// a copy of the ROOT store taken once, which would hold only part of what Windows trusts and
// nothing of what it distrusts.
Error LoadSystemRoots(ssl::context& ctx) {
  if (!kNoConfiguration) return Error::New("OpenSSL could not be initialised");
  SSL_CTX_set_cert_verify_callback(ctx.native_handle(), windowsVerifyCallback, nullptr);
  return Error();
}

}  // namespace orv::net
