#include "base/win32.h"

namespace orv {

Error FromWin32(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf) {
    msg = Narrow(std::wstring_view(buf, n));
    while (!msg.empty() && (msg.back() == '\r' || msg.back() == '\n' || msg.back() == ' ')) {
      msg.pop_back();
    }
  }
  if (buf) LocalFree(buf);
  if (msg.empty()) msg = "Windows error " + std::to_string(code);
  return Error::WithCode(std::move(msg), static_cast<long>(code));
}

Error FromWin32(std::string_view context, unsigned long code) { return Wrap(FromWin32(code), context); }

}  // namespace orv
