// The crypto module's own helpers (not for other modules): OpenSSL's pending error as an Error,
// and bytes as OpenSSL takes them.
#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::crypto {

// "what: <OpenSSL's first queued error>", clearing OpenSSL's error queue.
inline Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(std::string(what) + ": " + buf);
}

inline const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace orv::crypto
