// Asio brings winsock2.h, which has to come before windows.h; wincrypt.h last, because it
// defines names (X509_NAME and others) that OpenSSL's headers also use.
#include "net/tls_internal.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/win32.h"

#include <windows.h>
#include <wincrypt.h>

namespace orv::net {

// The machine's "ROOT" certificate store, copied into OpenSSL's store: OpenSSL built for Windows
// does not read the system's trust store by itself.
Error LoadSystemRoots(ssl::context& ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return LastWin32("opening the ROOT certificate store");
  X509_STORE* x509Store = SSL_CTX_get_cert_store(ctx.native_handle());
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    // A certificate present twice is not an error worth reporting.
    if (X509_STORE_add_cert(x509Store, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(store, 0);
  if (added == 0) return Error::New("the ROOT certificate store holds no usable certificate");
  return Error();
}

}  // namespace orv::net
