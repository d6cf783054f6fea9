// The crypto module's own helper (not for other modules): OpenSSL's pending error as an Error.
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

}  // namespace orv::crypto
