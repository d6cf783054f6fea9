// Small helpers for the Windows implementation files: wide strings at the call, Win32 error values
// and RAII for handles. Include only from *_windows.cpp.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace orv {

inline std::wstring Widen(std::string_view s) {
  std::u16string u = Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string Narrow(std::wstring_view s) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

// The system's text for a Win32 error code, as an Error carrying the code.
Error FromWin32(unsigned long code);
Error FromWin32(std::string_view context, unsigned long code);
inline Error LastWin32(std::string_view context) { return FromWin32(context, GetLastError()); }

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

class UniqueHKey {
 public:
  UniqueHKey() = default;
  explicit UniqueHKey(HKEY k) : k_(k) {}
  UniqueHKey(UniqueHKey&& o) noexcept : k_(o.k_) { o.k_ = nullptr; }
  UniqueHKey& operator=(UniqueHKey&& o) noexcept {
    if (this != &o) {
      reset();
      k_ = o.k_;
      o.k_ = nullptr;
    }
    return *this;
  }
  UniqueHKey(const UniqueHKey&) = delete;
  UniqueHKey& operator=(const UniqueHKey&) = delete;
  ~UniqueHKey() { reset(); }
  HKEY get() const { return k_; }
  HKEY* put() {
    reset();
    return &k_;
  }
  void reset() {
    if (k_) RegCloseKey(k_);
    k_ = nullptr;
  }

 private:
  HKEY k_ = nullptr;
};

}  // namespace orv
