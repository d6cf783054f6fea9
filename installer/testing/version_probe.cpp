// Prints a Windows program's version resource as the system reads it (GetFileVersionInfoW), for
// the setup checks (tests/windows/setup.sh): one "key=value" line each for the fixed product and
// file versions and the texts ProductName, ProductVersion, FileVersion, FileDescription and
// CompanyName of its first table. Exit code 1 when the file has none.
#include <windows.h>
// clang-format off
#include <winver.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fwprintf(stderr, L"usage: version_probe <program>\n");
    return 2;
  }
  DWORD size = GetFileVersionInfoSizeW(argv[1], nullptr);
  if (size == 0) {
    std::fwprintf(stderr, L"no version resource (error %lu)\n", GetLastError());
    return 1;
  }
  std::vector<char> info(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, info.data())) return 1;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed) {
    std::wprintf(L"Fixed.ProductVersion=%lu.%lu.%lu.%lu\n", fixed->dwProductVersionMS >> 16,
                 fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
                 fixed->dwProductVersionLS & 0xFFFF);
    std::wprintf(L"Fixed.FileVersion=%lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16,
                 fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
                 fixed->dwFileVersionLS & 0xFFFF);
  }
  // The texts of the first language and code page the resource lists (programs: English with
  // Unicode, 040904b0; the setup program: English with Windows-1252, 040904e4).
  struct Translation {
    WORD language, codePage;
  }* tr = nullptr;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr),
                      &len) ||
      len < sizeof *tr) {
    return 0;
  }
  for (const wchar_t* key :
       {L"ProductName", L"ProductVersion", L"FileVersion", L"FileDescription", L"CompanyName"}) {
    wchar_t query[128];
    std::swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", tr->language, tr->codePage, key);
    wchar_t* text = nullptr;
    if (VerQueryValueW(info.data(), query, reinterpret_cast<void**>(&text), &len) && text) {
      std::wprintf(L"%ls=%ls\n", key, text);
    }
  }
  return 0;
}
