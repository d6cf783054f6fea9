#include "base/error.h"

#include <cctype>
#include <cstring>

namespace orv {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, 0}));
}

Error Error::WithCode(std::string message, long code) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, code}));
}

Error Error::Wrapped(std::string message, Error cause) {
  long code = cause.Code();
  return Error(std::make_shared<const Impl>(Impl{std::move(message), cause.impl_, code}));
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

long Error::Code() const { return impl_ ? impl_->code : 0; }

Error Wrap(const Error& err, std::string_view context) {
  if (!err) return Error();
  std::string msg(context);
  msg += ": ";
  msg += err.Message();
  return Error::Wrapped(std::move(msg), err);
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

Error FromErrno(int errnum) {
  char buf[256];
  buf[0] = '\0';
#if defined(_WIN32)
  strerror_s(buf, sizeof buf, errnum);
  const char* text = buf;
#elif (_POSIX_C_SOURCE >= 200112L) && !_GNU_SOURCE
  strerror_r(errnum, buf, sizeof buf);
  const char* text = buf;
#else
  const char* text = strerror_r(errnum, buf, sizeof buf);
#endif
  std::string msg(text);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error::WithCode(std::move(msg), errnum);
}

Error FromErrno(std::string_view context, int errnum) { return Wrap(FromErrno(errnum), context); }

}  // namespace orv
