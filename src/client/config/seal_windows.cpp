// The Windows headers need windows.h before them: the order below is kept as written.
// clang-format off
#include <windows.h>
#include <wincrypt.h>

#include "base/win32.h"
#include "client/config/seal.h"
#include "client/config/seal_platform.h"
// clang-format on

namespace orv::config {

namespace {
Result<std::string> run(std::string_view in, bool protect) {
  DATA_BLOB input{static_cast<DWORD>(in.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{};
  DWORD flags = CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN;
  BOOL ok = protect
                ? CryptProtectData(&input, L"", nullptr, nullptr, nullptr, flags, &output)
                : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, flags, &output);
  if (!ok) return Fail(FromWin32(GetLastError()));
  std::string out(reinterpret_cast<const char*>(output.pbData), output.cbData);
  SecureZeroMemory(output.pbData, output.cbData);
  LocalFree(output.pbData);
  return out;
}
}  // namespace

Result<std::string> sealBytes(std::string_view plain) { return run(plain, true); }
Result<std::string> unsealBytes(std::string_view sealed) { return run(sealed, false); }

void SetMachineKeyPath(std::string) {}

}  // namespace orv::config
