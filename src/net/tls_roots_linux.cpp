#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/tls_internal.h"

namespace orv::net {

// OpenSSL's default locations (and SSL_CERT_FILE / SSL_CERT_DIR when set).
Error LoadSystemRoots(ssl::context& ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(ctx.native_handle()) != 1) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = ERR_reason_error_string(e);
    return Error::New(reason ? reason : "cannot use the default certificate paths");
  }
  return Error();
}

}  // namespace orv::net
