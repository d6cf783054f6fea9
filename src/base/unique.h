// An owned system resource (a descriptor, a handle) released on every way out. Movable, not
// copyable. `Close` is a function object type; `Invalid` is the value that owns nothing.
#pragma once

#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace orv {

template <typename T, T Invalid, typename Close>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(T v) : v_(v) {}
  UniqueResource(UniqueResource&& o) noexcept : v_(o.release()) {}
  UniqueResource& operator=(UniqueResource&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  T get() const { return v_; }
  bool valid() const { return v_ != Invalid; }
  explicit operator bool() const { return valid(); }
  T release() { return std::exchange(v_, Invalid); }
  void reset(T v = Invalid) {
    if (valid()) Close{}(v_);
    v_ = v;
  }

 private:
  T v_ = Invalid;
};

#ifndef _WIN32
struct CloseFd {
  void operator()(int fd) const { ::close(fd); }
};
// A file descriptor; -1 owns nothing.
using UniqueFd = UniqueResource<int, -1, CloseFd>;
#endif

}  // namespace orv
