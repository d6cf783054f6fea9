// Error values. An Error is empty on success or holds a message, an optional cause and an
// identity. Wrapping keeps the cause reachable, so Is() recognises a distinguished error through
// any number of wraps. Errors are immutable and cheap to copy; they may be shared between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

class Error {
 public:
  Error() = default;  // success

  // A new error with an identity of its own.
  static Error New(std::string message);
  // An error whose full text is `message` and whose cause is `cause` ("%w" anywhere in a format).
  static Error Wrapped(std::string message, Error cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text; empty on success.
  const std::string& Message() const;
  // The directly wrapped error, empty when there is none.
  Error Cause() const;
  // An optional number the OS gave (errno, Win32 error code); 0 when none.
  long Code() const;

  static Error WithCode(std::string message, long code);

  // Same identity: this very error value (not an equal text).
  bool SameAs(const Error& other) const { return impl_ && impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    long code = 0;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// "context: cause". An empty err gives an empty result.
[[nodiscard]] Error Wrap(const Error& err, std::string_view context);

// True when err or any error it wraps is target.
[[nodiscard]] bool Is(const Error& err, const Error& target);

// The error for the calling thread's errno (or the given value), with the system's text.
[[nodiscard]] Error FromErrno(int errnum);
[[nodiscard]] Error FromErrno(std::string_view context, int errnum);

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace orv
