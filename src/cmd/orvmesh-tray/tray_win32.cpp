#include "cmd/orvmesh-tray/tray_win32.h"

#include <objbase.h>

#include <cstdio>
#include <mutex>

#include "base/process.h"
#include "base/win32.h"
#include "cmd/orvmesh-tray/app.h"

namespace orv::tray {

static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

std::wstring utf16(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::wstring();
  return Widen(s);
}

void copyUTF16(wchar_t* field, size_t units, std::string_view s) {
  if (units == 0) return;
  std::wstring w = utf16(s);
  size_t n = std::min(w.size(), units - 1);
  if (n > 0 && n < w.size() && IS_HIGH_SURROGATE(w[n - 1])) --n;
  std::copy_n(w.data(), n, field);
  field[n] = L'\0';
}

namespace {

std::mutex boxMu;
std::function<int(HWND, std::string, std::string, UINT)> boxSeam;

}  // namespace

int messageBox(HWND owner, std::string_view text, std::string_view caption, UINT flags) {
  std::function<int(HWND, std::string, std::string, UINT)> seam;
  {
    std::lock_guard lock(boxMu);
    seam = boxSeam;
  }
  if (seam) return seam(owner, std::string(text), std::string(caption), flags | MB_SETFOREGROUND);
  return MessageBoxW(owner, utf16(text).c_str(), utf16(caption).c_str(), flags | MB_SETFOREGROUND);
}

void setMessageBoxSeam(std::function<int(HWND, std::string, std::string, UINT)> seam) {
  std::lock_guard lock(boxMu);
  boxSeam = std::move(seam);
}

HFONT messageFont() {
  // The structure's size without the trailing iPaddedBorderWidth, which older systems reject.
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = 500;
  static_assert(offsetof(NONCLIENTMETRICSW, iPaddedBorderWidth) == 500);
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 500, &metrics, 0)) return nullptr;
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

void setFont(HWND window, HFONT font) {
  if (font) SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font), 1);
}

std::string windowText(HWND window) {
  int n = GetWindowTextLengthW(window);
  if (n <= 0) return "";
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(window, buf.data(), n + 1);
  return Narrow(std::wstring_view(buf.c_str()));
}

void setWindowText(HWND window, std::string_view s) { SetWindowTextW(window, utf16(s).c_str()); }

int textWidth(std::string_view s, HFONT font) {
  auto fallback = [&] {
    int count = 0;
    for (size_t i = 0; i < s.size();) {
      DecodeUtf8(s, i);
      ++count;
    }
    return 8 * count;
  };
  HDC dc = GetDC(nullptr);
  if (!dc) return fallback();
  HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
  std::wstring w = utf16(s);
  SIZE size{};
  int width = GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size)
                  ? static_cast<int>(size.cx)
                  : fallback();
  if (font) SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return width;
}

namespace {

std::mutex shellMu;
std::function<BOOL(SHELLEXECUTEINFOW*)> shellSeam;

BOOL shellExecute(SHELLEXECUTEINFOW* info) {
  std::function<BOOL(SHELLEXECUTEINFOW*)> seam;
  {
    std::lock_guard lock(shellMu);
    seam = shellSeam;
  }
  return seam ? seam(info) : ShellExecuteExW(info);
}

Error shellRun(HWND owner, const std::string& program, const std::string& params, int show,
               bool wait, DWORD* exitCode = nullptr) {
  std::wstring file = utf16(program);
  std::wstring args = utf16(params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No error box of the shell's own: the caller reports the failure in its words, once.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  // The consent prompt belongs in front of the window the user was working in.
  info.hwnd = owner ? owner : app().hwnd;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : args.c_str();
  info.nShow = show;
  // The shell may hand the verb to a COM handler: it wants COM on the calling thread, in a
  // single-threaded apartment with OLE1 DDE off. Only the start needs it, not the wait.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  BOOL ok = shellExecute(&info);
  DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!ok) return FromWin32(err);
  UniqueHandle process(info.hProcess);
  if (wait && process.valid()) WaitForSingleObject(process.get(), INFINITE);
  if (exitCode) {
    if (!process.valid()) return Error::New("the started program could not be followed");
    if (!GetExitCodeProcess(process.get(), exitCode)) return FromWin32(GetLastError());
  }
  return Error();
}

std::mutex logMu;
FILE* logFile = nullptr;

}  // namespace

Error runElevated(const std::string& program, const std::string& params, HWND owner) {
  return shellRun(owner, program, params, SW_HIDE, true);
}

Error runElevatedForExitCode(const std::string& program, const std::string& params, DWORD* exitCode,
                             HWND owner) {
  return shellRun(owner, program, params, SW_HIDE, true, exitCode);
}

Error runElevatedNoWait(const std::string& program, const std::string& params, HWND owner) {
  return shellRun(owner, program, params, SW_SHOW, false);
}

void setShellExecuteSeam(std::function<BOOL(SHELLEXECUTEINFOW*)> seam) {
  std::lock_guard lock(shellMu);
  shellSeam = std::move(seam);
}

void openDebugLog(const std::string& folder) {
  std::string marker = folder + "\\orvmesh-tray.debug";
  if (GetFileAttributesW(utf16(marker).c_str()) == INVALID_FILE_ATTRIBUTES) return;
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return;
  std::wstring path = std::wstring(temp, n) + L"orvmesh-tray.log";
  std::lock_guard lk(logMu);
  if (!logFile) logFile = _wfopen(path.c_str(), L"ab");
}

void debugLog(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::lock_guard lk(logMu);
  if (!logFile) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} {}\n", t.wHour, t.wMinute, t.wSecond,
                                 t.wMilliseconds, format(fmt, args));
  std::fwrite(line.data(), 1, line.size(), logFile);
  std::fflush(logFile);
}

std::string ownExePath() { return ProgramPath().value_or("orvmesh-tray.exe"); }

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

}  // namespace orv::tray
